// Established tunnels without a thread each: a few event-loop threads (one
// per core) move the bytes of every plain tunnel, with the same rounds,
// counting, half-close and idle time-out as Relay() on a thread.
#pragma once

#include <functional>

#include "net/connection.h"
#include "net/relay.h"

namespace qv::net {

// True when a tunnel between a and b can run on the event loops: both are
// plain sockets. TLS tunnels keep their thread and Relay().
bool CanRunOnLoops(const Connection& a, const Connection& b);

// Hands the tunnel between a and b to one of the event-loop threads and
// returns at once. Only under a TunnelLoopsUser. Bytes already buffered in a
// or b go first. A tunnel that was relayed elsewhere until it went quiet
// (RelayEnd::Quiet) goes on from there: so_far tells which sides had ended
// their streams, quiet_ms how long nothing has moved (it counts towards the
// idle time-out). When the tunnel ends, `done` runs on that loop thread
// with the result Relay() would have given; until then a and b (and
// whatever the options and `done` refer to) must stay alive, and only
// Interrupt() may touch them from elsewhere, which ends the tunnel as
// Stopped. The connections are left open for `done`. When no loop thread
// can be started, `done` runs at once with an Error.
void StartTunnel(Connection& a, Connection& b, const RelayOptions& options,
                 std::function<void(const RelayResult&)> done,
                 const RelayResult& so_far = RelayResult{}, int quiet_ms = 0);

// Work besides tunnels that a loop thread runs: a component's own epoll set
// (its descriptor is readable while any of its events is), driven by the
// loop's thread, so that the tunnels it starts (StartTunnel from inside
// Run) begin on that same thread without a wake-up of another.
class LoopGuest {
 public:
  virtual ~LoopGuest() = default;
  // On the loop's thread, when the guest's descriptor is readable or its
  // time-out came. False: the guest is done; the loop forgets it, then
  // calls Left(), and never touches the guest again.
  virtual bool Run() = 0;
  // Milliseconds until Run() is due without an event; -1: not before one.
  virtual int NextTimeoutMs() const = 0;
  virtual void Left() = 0;
};

// Under a TunnelLoopsUser: how many loops there are, and the guest with
// epoll descriptor `fd` added to loop `loop` (below LoopCount()). The guest
// keeps that loop's thread running until it has left. Throws when the
// thread cannot be started.
size_t LoopCount();
void AddGuest(size_t loop, int fd, LoopGuest& guest);

// Keeps the event loops available while alive (a server holds one while
// active); when the last one goes, their threads end and their descriptors
// close. Every tunnel started under a user must have ended by then.
class TunnelLoopsUser {
 public:
  TunnelLoopsUser();
  ~TunnelLoopsUser();
  TunnelLoopsUser(const TunnelLoopsUser&) = delete;
  TunnelLoopsUser& operator=(const TunnelLoopsUser&) = delete;
};

// Event loops started (0 before the first tunnel and after the last user):
// the most loop threads there can be; each runs its thread only while it
// has tunnels. For tests.
size_t TunnelLoopThreads();
// Tunnels on the event loops right now.
size_t TunnelsOnLoops();

}  // namespace qv::net
