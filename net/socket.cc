// Owned descriptors, endpoints and the program's one text form of addresses.
#include "net/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <system_error>

namespace qv::net {

void ThrowSystemError(int err) {
  // std::system_category gives the strerror text without strerror's
  // shared buffer, so workers may call this concurrently.
  throw NetError(std::system_category().message(err), err);
}

namespace {

// The order of the members matters: each pointer is made from an object declared above it.
// make_exception_ptr() copies that object, so the plain members are what UsualEnd() can hand out
// without a throw.
struct UsualEnds {
  ConnectionClosedGracefully closed;
  NotConnected not_connected;
  std::exception_ptr closed_ptr = std::make_exception_ptr(closed);
  std::exception_ptr not_connected_ptr = std::make_exception_ptr(not_connected);
};

const UsualEnds& Ends() {
  // Never destroyed: connections may still end while the process exits.
  static const UsualEnds* ends = new UsualEnds;
  return *ends;
}

}  // namespace

const std::exception_ptr& ClosedGracefullyError() { return Ends().closed_ptr; }

const std::exception_ptr& NotConnectedError() { return Ends().not_connected_ptr; }

const NetError* UsualEnd(const std::exception_ptr& error) {
  if (!error) return nullptr;
  const UsualEnds& ends = Ends();
  // Equality of exception_ptr means the same exception object, not the same type: a NotConnected
  // thrown elsewhere does not match and gives nullptr.
  if (error == ends.closed_ptr) return &ends.closed;
  if (error == ends.not_connected_ptr) return &ends.not_connected;
  return nullptr;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test, moving a socket onto itself would close its descriptor and leave it empty.
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close() harmless; the old number may by then belong to another open descriptor.
  fd_ = -1;
}

IPVersion Endpoint::family() const {
  // Anything but AF_INET6 reads as V4, including an endpoint that was never filled in, whose ip()
  // is empty and port() 0.
  return storage.ss_family == AF_INET6 ? IPVersion::V6 : IPVersion::V4;
}

std::string Endpoint::ip() const { return FormatIP(addr()); }

uint16_t Endpoint::port() const {
  if (storage.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  if (storage.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  return 0;
}

std::optional<Endpoint> MakeEndpoint(const std::string& ip, uint16_t port, IPVersion family) {
  Endpoint ep;
  if (family == IPVersion::V4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ep.storage);
    // Takes numeric text alone and does no name lookup. The rest of the storage is already zero,
    // so under IPv6 the flow label and scope id stay 0.
    if (inet_pton(AF_INET, ip.c_str(), &sin->sin_addr) != 1) return std::nullopt;
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    ep.length = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ep.storage);
    if (inet_pton(AF_INET6, ip.c_str(), &sin6->sin6_addr) != 1) return std::nullopt;
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    ep.length = sizeof(sockaddr_in6);
  }
  return ep;
}

std::optional<Endpoint> MakeEndpoint(const std::string& ip, uint16_t port) {
  // Trying IPv4 first cannot misread an IPv6 text, since no text is valid in both forms.
  if (auto ep = MakeEndpoint(ip, port, IPVersion::V4)) return ep;
  return MakeEndpoint(ip, port, IPVersion::V6);
}

namespace {

std::string FormatIPv6(const in6_addr& a) {
  // Eight full groups: access rules and resolved addresses are compared as
  // texts, so every IPv6 address must have exactly one spelling.
  char text[40];
  const uint8_t* b = a.s6_addr;
  // Eight groups of four digits and seven colons make 39 characters, which with the terminating
  // zero fill the buffer exactly. "::1" comes out as seven groups of "0000" and a last "0001".
  std::snprintf(text, sizeof text, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                b[13], b[14], b[15]);
  return text;
}

}  // namespace

// A null pointer or a family other than the two IP ones gives an empty text, not an error.
std::string FormatIP(const sockaddr* addr) {
  if (addr == nullptr) return {};
  if (addr->sa_family == AF_INET) {
    char text[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) return {};
    return text;
  }
  if (addr->sa_family == AF_INET6)
    return FormatIPv6(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
  return {};
}

std::string CanonicalIP(const std::string& ip) {
  in6_addr a{};
  // An IPv4 text fails this parse and so comes back as it was, like a host name.
  if (inet_pton(AF_INET6, ip.c_str(), &a) != 1) return ip;
  return FormatIPv6(a);
}

Endpoint LocalEndpoint(int fd) {
  Endpoint ep;
  // The length goes in as the room available and comes back as the size of the address. On failure
  // a fresh Endpoint is returned, with length 0 and an empty ip().
  ep.length = sizeof ep.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ep.storage), &ep.length) != 0) return {};
  return ep;
}

Endpoint PeerEndpoint(int fd) {
  Endpoint ep;
  ep.length = sizeof ep.storage;
  // Also fails on a socket that has no peer, and then gives the same empty Endpoint.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ep.storage), &ep.length) != 0) return {};
  return ep;
}

}  // namespace qv::net
