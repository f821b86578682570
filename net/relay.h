// The relay of an established tunnel: two connections, bytes moved both
// ways until both directions have ended, and the guard that lets another
// thread's interrupt reach a connection opened on a client's behalf.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "net/connection.h"

namespace qv::net {

// How a tunnel ended.
enum class RelayEnd {
  Closed,   // both sides ended their streams (or one vanished after its end)
  Reset,    // a side reset its connection
  Error,    // another failure of a read or write
  Stopped,  // interrupted from another thread (stop, drop)
  Idle,     // no byte moved for the idle time
  Quiet,    // no byte moved for quiet_ms: the tunnel is whole and may go on elsewhere
};

// One direction of a tunnel.
struct RelayDirection {
  // Called after each block moved this way, with its size.
  std::function<void(size_t)> on_moved;
  // When set, each block read this way passes through it (it may change the
  // bytes) before it is written on; without it bytes go straight on, socket
  // to socket where both sides are plain.
  std::function<void(std::string&)> filter;
};

struct RelayOptions {
  // Most bytes moved each way per round.
  size_t chunk = SIZE_MAX;
  // No byte moved either way for this long ends the tunnel; 0: no limit.
  int idle_ms = 0;
  // When set, a wait for input that finds no byte moved either way for this
  // long returns Quiet (writes that wait do not count): nothing is lost or
  // half-sent, and another relay can take the tunnel on from there.
  int quiet_ms = 0;
  RelayDirection a_to_b;
  RelayDirection b_to_a;
};

struct RelayResult {
  RelayEnd end = RelayEnd::Closed;
  // The failure behind Reset, Error and Stopped (NotConnected for a stop).
  std::exception_ptr error;
  // Which sides ended their streams (an end of data was read from them).
  bool a_ended = false;
  bool b_ended = false;
  // Which side ended its stream first; false when none did.
  bool a_ended_first = false;
  bool b_ended_first = false;

  // Records which side ended first, once one has.
  void NoteFirstEnd() {
    if (a_ended_first || b_ended_first) return;
    a_ended_first = a_ended;
    b_ended_first = b_ended && !a_ended;
  }
};

// The error an Idle end stands for where a component reports the end as an
// error (the relays themselves give Idle without one): a time-out, so the
// session ends as one and counts as an idle time-out.
std::exception_ptr IdleTimedOutError();

// How a failure ends a tunnel: Stopped when a side was interrupted, Idle for
// a time-out, Reset when a peer reset or vanished, else Error. Every relay
// tells them apart alike.
RelayEnd EndForFailure(const NetError& e, bool interrupted);
// True for the failures a write meets when its peer has gone away.
bool PeerGone(const NetError& e);

// Moves bytes between a and b until both directions have ended, on the
// calling thread, with no time limit but idle_ms. An end of data from one
// side is passed on as the end of our sending to the other (close_notify
// first under TLS), and the other direction keeps flowing; every byte read
// before an end reaches the other side. Bytes already buffered in a or b go
// first. A write that fails towards a side whose stream has ended counts as
// that side being gone: the tunnel is Closed, not failed. The connections
// stay open; the caller closes them. Waits nowhere without a descriptor to
// wake it: an Interrupt() of either connection ends it at once.
RelayResult Relay(Connection& a, Connection& b, const RelayOptions& options);

// Lets an interrupt from another thread reach the connection a worker opened
// on its client's behalf (an outbound or a BIND peer). Interrupt() may be
// called from any thread; Watch() only by the worker.
class OutboundGuard {
 public:
  // Interrupts the watched connection, and any watched later.
  void Interrupt();
  // c (or nullptr) is the connection an interrupt must reach from now on;
  // one watched after an interrupt is interrupted at once. The worker stops
  // watching a connection before it frees it.
  void Watch(Connection* c);

  // Watches a connection for one scope.
  class Scope {
   public:
    Scope(OutboundGuard& guard, Connection& c) : guard_(guard) { guard_.Watch(&c); }
    ~Scope() { guard_.Watch(nullptr); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    OutboundGuard& guard_;
  };

 private:
  std::mutex mu_;
  Connection* watched_ = nullptr;  // guarded by mu_
  bool interrupted_ = false;       // guarded by mu_
};

}  // namespace qv::net
