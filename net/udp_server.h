// One UDP binding with its own receiving thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "net/socket.h"
#include "net/tcp_server.h"

namespace qv::net {

// Settings and the event are set before Activate. OnUDPRead runs on the
// receiving thread; SendTo may be called from it or from any thread while
// the server is active. A datagram longer than buffer_size is dropped whole
// (never passed on cut short); buffer_size 0 means no limit of our own.
class UdpServer {
 public:
  // Runs on the receiving thread, once per datagram.
  using ReadEvent = std::function<void(UdpServer&, const char* data, size_t size,
                                       const std::string& peer_ip, uint16_t peer_port)>;

  UdpServer();
  ~UdpServer();  // Deactivate()
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  Binding binding;
  size_t buffer_size = 8192;  // largest datagram received whole
  ReadEvent OnUDPRead;

  void Activate();  // throws NetError
  void Deactivate();
  bool active() const;
  uint16_t BoundPort() const;

  // Sends from the binding's socket. Throws NetError.
  void SendTo(const char* data, size_t size, const std::string& ip, uint16_t port);

 private:
  void ReceiveLoop();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::net
