// Outbound TCP connections and the one-shot listener of SOCKS BIND.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/connection.h"

namespace qv::net {

// Asked for each address before a connect to it is tried; false skips it.
// The address checked is the address connected: a name is resolved once.
using AddressCheck = std::function<bool(const Endpoint&)>;

// Every address of the host was refused by the AddressCheck; nothing was
// connected.
class TargetDenied : public NetError {
 public:
  TargetDenied() : NetError("Target denied") {}
};

// Connects to host (an IP text, or a name resolved in the family) and port.
// family nullopt: any family, IPv4 addresses tried first. timeout_ms < 0:
// the system's own connect time-out. Throws NetError. With watch set (the
// client connection on whose behalf we connect), the wait also ends
// (NotConnected) when that connection is interrupted, or errors or hangs up
// in both directions, so a deactivation need not wait out the bound. A client
// that merely half-closed (sent its request, then shut down its sending side)
// does not end it. With check set, addresses it refuses are skipped;
// TargetDenied when it refuses them all.
std::unique_ptr<Connection> ConnectTcp(const std::string& host, uint16_t port,
                                       std::optional<IPVersion> family, int timeout_ms,
                                       const Connection* watch = nullptr,
                                       const AddressCheck& check = {});

// The same in steps, for a caller that waits in an event loop of its own:
// BeginConnect starts the connect of one address (throws NetError); once
// its socket reports anything (poll's `revents`, POLLOUT alone when
// connected), EndConnect gives the connection or throws what ConnectTcp
// would; ConnectTimedOut is ConnectTcp's error for a wait that ran out.
Socket BeginConnect(const Endpoint& to);
std::unique_ptr<Connection> EndConnect(Socket socket, const Endpoint& to, short revents);
NetError ConnectTimedOut();

// Listens for exactly one connection, on a port the system picks.
class OneShotListener {
 public:
  // On all local addresses of a family. Throws NetError.
  explicit OneShotListener(IPVersion family);
  // On one local address (its port is ignored). Throws NetError.
  explicit OneShotListener(const Endpoint& address);
  Endpoint local() const;
  // Throws NetError("Accept timed out.") after timeout_ms. With watch set,
  // the wait also ends (NotConnected) when that connection is closed by its
  // peer or interrupted, so a deactivation need not wait out the bound.
  // After a connection is accepted the listener is closed.
  std::unique_ptr<Connection> Accept(int timeout_ms, const Connection* watch = nullptr);

 private:
  Socket socket_;
};

}  // namespace qv::net
