// One UDP binding with its receiving thread.
#include "net/udp_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace qv::net {

namespace {
// No UDP payload is larger (the IPv4 limit; IPv6 jumbograms are not carried).
constexpr size_t kMaxDatagram = 65535;
}  // namespace

struct UdpServer::Impl {
  Socket socket;
  Socket stop_event;  // readable once deactivation starts
  std::thread thread;
  std::atomic<bool> active{false};
};

UdpServer::UdpServer() : impl_(std::make_unique<Impl>()) {}

UdpServer::~UdpServer() { Deactivate(); }

bool UdpServer::active() const { return impl_->active.load(); }

uint16_t UdpServer::BoundPort() const {
  return impl_->socket.valid() ? LocalEndpoint(impl_->socket.fd()).port() : 0;
}

void UdpServer::Activate() {
  if (impl_->active.load()) return;
  const bool v6 = binding.family == IPVersion::V6;
  std::optional<Endpoint> ep =
      binding.ip.empty() ? MakeEndpoint(v6 ? "::" : "0.0.0.0", binding.port, binding.family)
                         : MakeEndpoint(binding.ip, binding.port, binding.family);
  if (!ep) throw NetError("Invalid IP address: " + binding.ip, EINVAL);
  Socket s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) ThrowSystemError(errno);
  int on = 1;
  if (v6 && ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
    ThrowSystemError(errno);
  // No SO_REUSEADDR: on UDP it would let two bindings share a port silently.
  if (::bind(s.fd(), ep->addr(), ep->length) != 0) ThrowSystemError(errno);
  Socket stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.valid()) ThrowSystemError(errno);
  impl_->socket = std::move(s);
  impl_->stop_event = std::move(stop);
  impl_->active = true;
  impl_->thread = std::thread([this] { ReceiveLoop(); });
}

void UdpServer::Deactivate() {
  if (!impl_->active.load()) return;
  uint64_t one = 1;
  while (::write(impl_->stop_event.fd(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->socket.Close();
  impl_->stop_event.Close();
  impl_->active = false;
}

void UdpServer::ReceiveLoop() {
  const size_t limit = buffer_size == 0 ? kMaxDatagram : std::min(buffer_size, kMaxDatagram);
  std::vector<char> buf(limit);
  const int fd = impl_->socket.fd();
  for (;;) {
    pollfd p[2] = {{impl_->stop_event.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents != 0) return;
    if (p[1].revents == 0) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC makes recvfrom report the datagram's real length, so an
    // over-long one is recognised and dropped rather than passed on cut.
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) continue;  // a lost datagram (or an ICMP report); keep receiving
    if (static_cast<size_t>(n) > buf.size()) continue;
    if (!OnUDPRead) continue;
    Endpoint peer;
    peer.storage = from;
    peer.length = from_len;
    try {
      OnUDPRead(*this, buf.data(), static_cast<size_t>(n), peer.ip(), peer.port());
    } catch (...) {
      // A failing handler loses its datagram, never the receiving thread.
    }
  }
}

void UdpServer::SendTo(const char* data, size_t size, const std::string& ip, uint16_t port) {
  if (!impl_->socket.valid()) throw NotConnected();
  std::optional<Endpoint> ep = MakeEndpoint(ip, port);
  if (!ep) throw NetError("Invalid IP address: " + ip, EINVAL);
  for (;;) {
    ssize_t n = ::sendto(impl_->socket.fd(), data, size, MSG_NOSIGNAL, ep->addr(), ep->length);
    if (n >= 0) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Send buffer full: wait for room rather than lose the datagram here.
      pollfd p{impl_->socket.fd(), POLLOUT, 0};
      if (::poll(&p, 1, 1000) == 0) throw NetError("Send timed out.", ETIMEDOUT);
      continue;
    }
    ThrowSystemError(errno);
  }
}

}  // namespace qv::net
