// Owned socket descriptors and address texts. Only net/ and platform/ talk to
// the socket API; the rest of the program sees Socket, Connection and texts.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <cerrno>
#include <string>

namespace qv::net {

enum class IPVersion { V4, V6 };

// A failed network operation. message() is what users see in log lines.
class NetError : public std::runtime_error {
 public:
  explicit NetError(const std::string& message, int err = 0)
      : std::runtime_error(message), err_(err) {}
  int err() const { return err_; }

 private:
  int err_;
};

// The peer closed the connection and everything it sent has been consumed.
class ConnectionClosedGracefully : public NetError {
 public:
  ConnectionClosedGracefully() : NetError("Connection Closed Gracefully.") {}
};

// An operation on a connection that has been closed on our side.
class NotConnected : public NetError {
 public:
  NotConnected() : NetError("Not Connected") {}
};

// A line or a zero-terminated field longer than the allowed maximum.
class LineTooLong : public NetError {
 public:
  LineTooLong() : NetError("Max line length exceeded.") {}
};

// A client took longer than its handshake deadline to complete its request.
class HandshakeTimedOut : public NetError {
 public:
  HandshakeTimedOut() : NetError("Handshake timed out.", ETIMEDOUT) {}
};

// Builds a NetError from errno (strerror text).
[[noreturn]] void ThrowSystemError(int err);

// The usual ends of a connection, made once: most connections end with one
// of them, and passing one on costs no throw. UsualEnd() gives the object
// behind such a pointer (nullptr for any other), for handlers that take
// the error itself.
const std::exception_ptr& ClosedGracefullyError();
const std::exception_ptr& NotConnectedError();
const NetError* UsualEnd(const std::exception_ptr& error);

// Move-only owner of a descriptor; closes it on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : fd_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close();

 private:
  int fd_ = -1;
};

// An IP address and port in socket-API form.
struct Endpoint {
  sockaddr_storage storage{};
  socklen_t length = 0;

  IPVersion family() const;
  std::string ip() const;  // FormatIP
  uint16_t port() const;
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Parses an IP text (no names) in the given family; nullopt when it is not one.
std::optional<Endpoint> MakeEndpoint(const std::string& ip, uint16_t port, IPVersion family);
// Either family, chosen by the text.
std::optional<Endpoint> MakeEndpoint(const std::string& ip, uint16_t port);

// The one text form of addresses used everywhere the program prints or
// compares one: IPv4 dotted decimal; IPv6 as eight groups of four lower-case
// hex digits, leading zeros kept, no "::" shortening.
std::string FormatIP(const sockaddr* addr);
// Brings an IPv6 text in any valid form to that text form; other texts unchanged.
std::string CanonicalIP(const std::string& ip);

Endpoint LocalEndpoint(int fd);
Endpoint PeerEndpoint(int fd);

}  // namespace qv::net
