// Outbound TCP connections and the one-shot listener of SOCKS BIND.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/connection.h"

namespace qv::net {

// Connects to host (an IP text, or a name resolved in the family) and port.
// family nullopt: any family, IPv4 addresses tried first. timeout_ms < 0:
// the system's own connect time-out. Throws NetError. With watch set (the
// client connection on whose behalf we connect), the wait also ends
// (NotConnected) when that connection is interrupted, or errors or hangs up
// in both directions, so a deactivation need not wait out the bound. A client
// that merely half-closed (sent its request, then shut down its sending side)
// does not end it.
std::unique_ptr<Connection> ConnectTcp(const std::string& host, uint16_t port,
                                       std::optional<IPVersion> family, int timeout_ms,
                                       const Connection* watch = nullptr);

// Listens on all local addresses of a family, on a port the system picks,
// for exactly one connection.
class OneShotListener {
 public:
  explicit OneShotListener(IPVersion family);  // throws NetError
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
