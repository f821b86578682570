// Outbound TCP connections with a bounded connect, and the one-shot listener.
#include "net/tcp_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

namespace qv::net {

namespace {

using Clock = std::chrono::steady_clock;

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Starts the connect of one address; returns the socket (connected, or
// connecting) or the errno that stopped it.
Socket BeginConnectOne(const sockaddr* to, socklen_t length, int& err) {
  Socket s(::socket(to->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) {
    err = errno;
    return {};
  }
  // Relayed pieces go on at once; waiting for an acknowledgement first would
  // stall every request and answer that is written in two parts.
  int on = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(s.fd(), to, length) == 0 || errno == EINPROGRESS || errno == EINTR) return s;
  err = errno;
  return {};
}

// How a connect that reported `revents` ended: 0 when connected.
int ConnectOutcome(const Socket& s, short revents) {
  // Writable without an error or a hang-up: connected; no need to ask.
  if (revents == POLLOUT) return 0;
  int so = 0;
  socklen_t len = sizeof so;
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &so, &len) != 0) so = errno;
  return so;
}

// Connects one address; returns the socket or the errno that stopped it.
// Throws NotConnected when the watched connection ends during the wait.
Socket ConnectOne(const addrinfo* a, int timeout_ms, Clock::time_point deadline,
                  const Connection* watch, int& err) {
  Socket s = BeginConnectOne(a->ai_addr, a->ai_addrlen, err);
  if (!s.valid()) return s;
  for (;;) {
    int wait = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      wait = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    // The watched descriptor asks for no event: errors and hang-ups are
    // always reported, and readable data or a half-close must not wake us.
    pollfd p[2] = {{s.fd(), POLLOUT, 0}, {watch ? watch->fd() : -1, 0, 0}};
    int r = ::poll(p, watch ? 2 : 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      err = errno;
      return {};
    }
    if (WatchEnded(watch, p[1].revents)) throw NotConnected();
    if (r == 0) {
      err = ETIMEDOUT;
      return {};
    }
    if (p[0].revents == 0) continue;
    if (const int so = ConnectOutcome(s, p[0].revents); so != 0) {
      err = so;
      return {};
    }
    return s;
  }
}

}  // namespace

std::unique_ptr<Connection> ConnectTcp(const std::string& host, uint16_t port,
                                       std::optional<IPVersion> family, int timeout_ms,
                                       const Connection* watch, const AddressCheck& check) {
  // Interrupted before we start: no connection for nobody.
  if (watch != nullptr && watch->Interrupted()) throw NotConnected();
  auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  int err = ECONNREFUSED;

  // An address text of the wanted family needs no resolver.
  std::optional<Endpoint> literal =
      family ? MakeEndpoint(host, port, *family) : MakeEndpoint(host, port);
  if (literal) {
    if (check && !check(*literal)) throw TargetDenied();
    addrinfo one{};
    one.ai_family = literal->addr()->sa_family;
    one.ai_socktype = SOCK_STREAM;
    one.ai_addr = const_cast<sockaddr*>(literal->addr());
    one.ai_addrlen = literal->length;
    Socket s = ConnectOne(&one, timeout_ms, deadline, watch, err);
    if (s.valid()) return std::make_unique<Connection>(std::move(s), *literal);
    if (err == ETIMEDOUT && timeout_ms >= 0) throw ConnectTimedOut();
    ThrowSystemError(err);
  }

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_family = !family ? AF_UNSPEC : (*family == IPVersion::V6 ? AF_INET6 : AF_INET);
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) ThrowSystemError(errno);
    throw NetError(std::string(gai_strerror(rc)) + ": " + host);
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);

  std::vector<const addrinfo*> order;
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next)
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) order.push_back(a);
  // Any family: IPv4 first, each family in the resolver's order.
  std::stable_sort(order.begin(), order.end(), [](const addrinfo* x, const addrinfo* y) {
    return x->ai_family == AF_INET && y->ai_family != AF_INET;
  });
  if (order.empty()) throw NetError("No address for host: " + host);

  // One time-out for the whole attempt, whatever number of addresses.
  deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  bool tried = false;
  for (const addrinfo* a : order) {
    Endpoint peer;
    std::memcpy(&peer.storage, a->ai_addr, a->ai_addrlen);
    peer.length = a->ai_addrlen;
    if (check && !check(peer)) continue;
    tried = true;
    Socket s = ConnectOne(a, timeout_ms, deadline, watch, err);
    if (s.valid()) return std::make_unique<Connection>(std::move(s), peer);
    if (err == ETIMEDOUT && timeout_ms >= 0) break;
  }
  if (!tried) throw TargetDenied();
  if (err == ETIMEDOUT && timeout_ms >= 0) throw ConnectTimedOut();
  ThrowSystemError(err);
}

Socket BeginConnect(const Endpoint& to) {
  int err = 0;
  Socket s = BeginConnectOne(to.addr(), to.length, err);
  if (!s.valid()) ThrowSystemError(err);
  return s;
}

std::unique_ptr<Connection> EndConnect(Socket socket, const Endpoint& to, short revents) {
  if (const int err = ConnectOutcome(socket, revents); err != 0) ThrowSystemError(err);
  return std::make_unique<Connection>(std::move(socket), to);
}

NetError ConnectTimedOut() { return NetError("Connect timed out.", ETIMEDOUT); }

OneShotListener::OneShotListener(IPVersion family)
    : OneShotListener(*MakeEndpoint(family == IPVersion::V6 ? "::" : "0.0.0.0", 0, family)) {}

OneShotListener::OneShotListener(const Endpoint& address) {
  const bool v6 = address.family() == IPVersion::V6;
  Socket s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) ThrowSystemError(errno);
  int on = 1;
  if (v6 && ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
    ThrowSystemError(errno);
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Endpoint bind_to = address;
  if (v6)
    reinterpret_cast<sockaddr_in6*>(&bind_to.storage)->sin6_port = 0;
  else
    reinterpret_cast<sockaddr_in*>(&bind_to.storage)->sin_port = 0;
  if (::bind(s.fd(), bind_to.addr(), bind_to.length) != 0) ThrowSystemError(errno);
  if (::listen(s.fd(), 1) != 0) ThrowSystemError(errno);
  socket_ = std::move(s);
}

Endpoint OneShotListener::local() const { return LocalEndpoint(socket_.fd()); }

std::unique_ptr<Connection> OneShotListener::Accept(int timeout_ms, const Connection* watch) {
  if (!socket_.valid()) throw NotConnected();
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    int wait = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      wait = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    pollfd p[2] = {{socket_.fd(), POLLIN, 0}, {watch ? watch->fd() : -1, POLLRDHUP, 0}};
    int r = ::poll(p, watch ? 2 : 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError(errno);
    }
    if (r == 0) throw NetError("Accept timed out.", ETIMEDOUT);
    if (watch && (p[1].revents != 0 || watch->Interrupted())) throw NotConnected();
    if (p[0].revents == 0) continue;
    int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      ThrowSystemError(errno);
    }
    socket_.Close();  // one connection only
    return std::make_unique<Connection>(Socket(fd));
  }
}

}  // namespace qv::net
