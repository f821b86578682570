// Established tunnels without a thread each: a few event-loop threads (one
// per core) move the bytes of every tunnel, plain or TLS, with the same
// rounds, counting, half-close and idle time-out as Relay() on a thread.
#pragma once

#include <cstdint>
#include <functional>

#include "net/connection.h"
#include "net/relay.h"

namespace qv::net {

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

// Work besides tunnels that a loop thread runs for a component: descriptors
// of its own in the loop's epoll set (a listening socket, a connect in
// progress), so that the tunnels it starts (StartTunnel from its calls)
// begin on that same thread, with no other thread to wake. Every call comes
// on the loop's thread.
class LoopGuest {
 public:
  // What the guest's registrations point at (data of its own around it):
  // events of that descriptor come to Ready with it.
  struct Tag {
    LoopGuest* guest = nullptr;
  };
  virtual ~LoopGuest() = default;
  // First: the loop's epoll set, for Watch and Unwatch.
  virtual void Attached(int epoll_fd) = 0;
  virtual void Ready(Tag& tag, uint32_t events) = 0;
  // After every round of events (and once attached). False: the guest is
  // done and has unwatched everything; the loop forgets it, then calls
  // Left(), and never touches the guest again.
  virtual bool AfterRound() = 0;
  // Milliseconds until AfterRound is due without an event; -1: not before one.
  virtual int NextTimeoutMs() const = 0;
  virtual void Left() = 0;

 protected:
  // The guest's registrations in the loop's set (EPOLL_CTL_ADD, _MOD);
  // false with errno set when the system refuses.
  static bool Watch(int epoll_fd, int op, int fd, uint32_t events, Tag& tag);
  static void Unwatch(int epoll_fd, int fd);
};

// Under a TunnelLoopsUser: how many loops there are, and the guest added to
// loop `loop` (below LoopCount()). The guest keeps that loop's thread
// running until it has left. Throws when the thread cannot be started.
size_t LoopCount();
void AddGuest(size_t loop, LoopGuest& guest);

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
