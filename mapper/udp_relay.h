// Mapped UDP relay: one session per client address and port, each with its
// own socket connected to the remote, so that replies find their way back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/socket.h"
#include "net/tcp_server.h"

namespace qv {

// One thread serves the listening socket and every session; no session holds
// a thread. A client's first datagram opens its session (a socket connected
// to MappedHost:MappedPort); its datagrams leave through that socket, and
// whatever the remote sends back on it goes to that client from the listening
// socket. Replies never reach the listening socket, and what the remote's own
// address and port send to it is dropped, so nothing that comes back from the
// remote is forwarded to it again. A session ends after idle_ms
// without a datagram either way, by DropSessions, or by Deactivate.
//
// Settings and events are set before Activate and only read while active;
// the events run on the relay's thread, one datagram at a time. BoundPort,
// SessionCount and DropSessions may be called from any thread, Activate and
// Deactivate from one controlling thread.
class TMappedPortUDP {
 public:
  static constexpr int kDefaultIdleMs = 60000;
  static constexpr size_t kDefaultMaxSessions = 4096;
  // No UDP payload is larger (the IPv4 limit; IPv6 jumbograms are not carried).
  static constexpr size_t kMaxDatagram = 65535;

  TMappedPortUDP();
  ~TMappedPortUDP();  // Deactivate()
  TMappedPortUDP(const TMappedPortUDP&) = delete;
  TMappedPortUDP& operator=(const TMappedPortUDP&) = delete;

  net::Binding binding;
  std::string MappedHost;  // an IP address
  uint16_t MappedPort = 0;
  // Longest datagram relayed, either way; a longer one is dropped whole.
  // 0 or above kMaxDatagram: kMaxDatagram.
  size_t max_datagram = kMaxDatagram;
  // Sessions open at once; a new client beyond is refused. 0: the default.
  size_t max_sessions = kDefaultMaxSessions;
  int idle_ms = kDefaultIdleMs;  // 0 or below: the default

  // A client's datagram, before anything else is done with it; false drops
  // it (and opens no session).
  std::function<bool(const net::Endpoint& client)> OnClientDatagram;
  // A new client whose datagram was dropped because no session could be
  // opened for it (the session limit, no descriptor left, or the client is
  // the remote's own address and port).
  std::function<void(const net::Endpoint& client)> OnSessionRefused;
  // A client's datagram of size bytes is about to go to the remote.
  std::function<void(size_t size)> OnForwarded;
  // A reply of size bytes is about to go back to its client.
  std::function<void(size_t size)> OnReplied;
  // A session has ended: after idle_ms without a datagram (idle), or by a
  // drop or the relay's end.
  struct SessionEnd {
    net::Endpoint client;
    std::chrono::steady_clock::time_point opened;
    int64_t up = 0;    // bytes of the client's datagrams passed on
    int64_t down = 0;  // bytes of replies passed back
    bool idle = false;
  };
  std::function<void(const SessionEnd&)> OnSessionEnded;

  // Binds the listening socket and starts the thread. Throws NetError.
  void Activate();
  void Deactivate();
  bool active() const;
  uint16_t BoundPort() const;
  size_t SessionCount() const;
  // Ends every session; returns how many there were.
  size_t DropSessions();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
