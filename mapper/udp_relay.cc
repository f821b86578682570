// Mapped UDP relay: the sessions' event loop on one thread.
#include "mapper/udp_relay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qv {

namespace {
using Clock = std::chrono::steady_clock;

// Datagrams taken from one socket per wake-up, so that a busy client or
// remote cannot starve the others.
constexpr int kBatch = 64;
constexpr int kMaxEvents = 64;
// How long a send waits for room in a full socket buffer before the datagram
// is dropped; the loop serves everyone, so it must not wait long.
constexpr int kSendWaitMs = 20;
// Bigger socket buffers ride out bursts of many clients; the kernel caps
// the request at its own limit.
constexpr int kSocketBuffer = 1 << 20;

// Identifies a client by address and port.
std::string KeyOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    std::string key(1 + sizeof in.sin_addr + sizeof in.sin_port, '4');
    std::memcpy(&key[1], &in.sin_addr, sizeof in.sin_addr);
    std::memcpy(&key[1 + sizeof in.sin_addr], &in.sin_port, sizeof in.sin_port);
    return key;
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
  std::string key(1 + sizeof in6.sin6_addr + sizeof in6.sin6_port + sizeof in6.sin6_scope_id, '6');
  char* p = &key[1];
  std::memcpy(p, &in6.sin6_addr, sizeof in6.sin6_addr);
  p += sizeof in6.sin6_addr;
  std::memcpy(p, &in6.sin6_port, sizeof in6.sin6_port);
  p += sizeof in6.sin6_port;
  std::memcpy(p, &in6.sin6_scope_id, sizeof in6.sin6_scope_id);
  return key;
}

// A peer's address and port by value: an IPv4 address in its IPv4-mapped
// IPv6 form, so one peer compares equal whichever family carried it.
using PeerValue = std::array<unsigned char, 18>;
PeerValue ValueOf(const sockaddr_storage& a) {
  PeerValue v{};
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    v[10] = v[11] = 0xff;
    std::memcpy(&v[12], &in.sin_addr, sizeof in.sin_addr);
    std::memcpy(&v[16], &in.sin_port, sizeof in.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    std::memcpy(&v[0], &in6.sin6_addr, sizeof in6.sin6_addr);
    std::memcpy(&v[16], &in6.sin6_port, sizeof in6.sin6_port);
  }
  return v;
}

// The local address a client's datagram was sent to, as the control message
// that makes a reply leave from it. On a wildcard binding the kernel would
// otherwise pick the source by route, and a client with a connected socket
// drops a reply from any address but the one it sent to.
struct ReplySource {
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  size_t length = 0;  // 0: none known, the kernel picks

  template <typename Info>
  void Set(int level, int type, const Info& info) {
    auto* c = reinterpret_cast<cmsghdr*>(control);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    length = CMSG_SPACE(sizeof info);
  }
};

// Takes the destination of a received datagram from its IP_PKTINFO or
// IPV6_PKTINFO message; leaves source as it was when there is none.
void ReadDestination(msghdr& msg, ReplySource& source) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo got{};
      std::memcpy(&got, CMSG_DATA(c), sizeof got);
      // ipi_spec_dst is the local address to answer from (for a broadcast,
      // the interface's own); no interface is forced, routing picks it.
      in_pktinfo out{};
      out.ipi_spec_dst = got.ipi_spec_dst;
      source.Set(IPPROTO_IP, IP_PKTINFO, out);
      return;
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo got{};
      std::memcpy(&got, CMSG_DATA(c), sizeof got);
      in6_pktinfo out{};
      out.ipi6_addr = got.ipi6_addr;
      // A link-local address means something only on its own interface.
      if (IN6_IS_ADDR_LINKLOCAL(&got.ipi6_addr)) out.ipi6_ifindex = got.ipi6_ifindex;
      source.Set(IPPROTO_IPV6, IPV6_PKTINFO, out);
      return;
    }
  }
}

// Sends one datagram (from source when given); waits briefly for room, then
// gives it up. A connected socket may first report an earlier ICMP error,
// which cost no datagram of ours: the send is tried once more.
bool SendDatagram(int fd, const char* data, size_t size, const sockaddr* to, socklen_t to_len,
                  const ReplySource* source = nullptr) {
  iovec iov{const_cast<char*>(data), size};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = to_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (source != nullptr && source->length > 0) {
    msg.msg_control = const_cast<unsigned char*>(source->control);
    msg.msg_controllen = source->length;
  }
  bool retried = false;
  for (;;) {
    if (::sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, kSendWaitMs) <= 0) return false;
      continue;
    }
    if (errno == ECONNREFUSED && !retried) {
      retried = true;
      continue;
    }
    return false;
  }
}

void GrowBuffers(int fd) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
}
}  // namespace

struct TMappedPortUDP::Impl {
  struct Session {
    net::Socket socket;
    net::Endpoint client;
    ReplySource source;  // where the client's latest datagram arrived
    std::string key;
    Clock::time_point opened;
    Clock::time_point last;
    int64_t up = 0;
    int64_t down = 0;
    std::list<Session*>::iterator age;  // place in by_age
  };

  explicit Impl(TMappedPortUDP& owner) : o(owner) {}

  TMappedPortUDP& o;
  net::Socket listener;
  net::Socket wake;  // eventfd: a stop or drop request is waiting
  net::Socket epoll;
  net::Endpoint remote;
  PeerValue remote_value{};
  size_t limit = kMaxDatagram;
  size_t cap = kDefaultMaxSessions;
  std::chrono::milliseconds idle{kDefaultIdleMs};
  std::thread thread;
  std::atomic<bool> active{false};
  std::atomic<bool> stop{false};
  std::atomic<size_t> count{0};

  // Owned by the relay's thread while it runs.
  std::unordered_map<std::string, std::unique_ptr<Session>> sessions;
  std::list<Session*> by_age;  // least recently active first
  std::vector<char> buffer;

  // A drop request and its answer.
  std::mutex mu;
  std::condition_variable cv;
  bool drop_wanted = false;    // guarded by mu
  uint64_t drops_done = 0;     // guarded by mu
  bool ended = false;          // guarded by mu: the loop has returned
  size_t last_dropped = 0;     // guarded by mu

  void Loop();
  void ReadClients();
  void ReadRemote(Session& s);
  Session* OpenSession(const net::Endpoint& client, const std::string& key);
  void Close(Session& s, bool timed_out);
  void CloseAll();
  void Touch(Session& s, Clock::time_point now);
  int NextExpiryMs(Clock::time_point now) const;
  void ExpireIdle(Clock::time_point now);
  void Wake();
};

void TMappedPortUDP::Impl::Wake() {
  uint64_t one = 1;
  while (::write(wake.fd(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void TMappedPortUDP::Impl::Touch(Session& s, Clock::time_point now) {
  s.last = now;
  by_age.splice(by_age.end(), by_age, s.age);
}

int TMappedPortUDP::Impl::NextExpiryMs(Clock::time_point now) const {
  if (by_age.empty()) return -1;
  const auto due = by_age.front()->last + idle;
  if (due <= now) return 0;
  // Rounded up, so the wake-up never comes a little early and spins.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
  return static_cast<int>(std::min<int64_t>(ms, 24 * 3600 * 1000));
}

void TMappedPortUDP::Impl::ExpireIdle(Clock::time_point now) {
  while (!by_age.empty() && now - by_age.front()->last >= idle) Close(*by_age.front(), true);
}

void TMappedPortUDP::Impl::Close(Session& s, bool timed_out) {
  if (o.OnSessionEnded) {
    try {
      o.OnSessionEnded({s.client, s.opened, s.up, s.down, timed_out});
    } catch (...) {
      // A line that cannot be written does not keep the session open.
    }
  }
  ::epoll_ctl(epoll.fd(), EPOLL_CTL_DEL, s.socket.fd(), nullptr);
  by_age.erase(s.age);
  const std::string key = s.key;  // s goes with the erase
  sessions.erase(key);            // closes the socket
  count.store(sessions.size());
}

void TMappedPortUDP::Impl::CloseAll() {
  while (!by_age.empty()) Close(*by_age.front(), false);
}

TMappedPortUDP::Impl::Session* TMappedPortUDP::Impl::OpenSession(const net::Endpoint& client,
                                                                  const std::string& key) {
  if (sessions.size() >= cap) return nullptr;
  const int family = remote.storage.ss_family;
  net::Socket s(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return nullptr;
  // Connected: the kernel hands this socket only what the remote sends.
  if (::connect(s.fd(), remote.addr(), remote.length) != 0) return nullptr;
  GrowBuffers(s.fd());
  auto session = std::make_unique<Session>();
  Session* raw = session.get();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = raw;
  if (::epoll_ctl(epoll.fd(), EPOLL_CTL_ADD, s.fd(), &ev) != 0) return nullptr;
  raw->socket = std::move(s);
  raw->client = client;
  raw->key = key;
  raw->opened = Clock::now();
  raw->age = by_age.insert(by_age.end(), raw);
  sessions.emplace(key, std::move(session));
  count.store(sessions.size());
  return raw;
}

void TMappedPortUDP::Impl::ReadClients() {
  for (int i = 0; i < kBatch; ++i) {
    net::Endpoint from;
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo)) + 64];
    msghdr msg{};
    msg.msg_name = &from.storage;
    msg.msg_namelen = sizeof from.storage;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_TRUNC reports the datagram's real length, so an over-long one is
    // recognised and dropped rather than passed on cut.
    const ssize_t n = ::recvmsg(listener.fd(), &msg, MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // drained (or an error report that cost nothing)
    }
    from.length = msg.msg_namelen;
    const auto size = static_cast<size_t>(n);
    if (size > limit) continue;
    // The remote itself is no client: its datagrams would come back here as
    // replies, and an echoing remote would keep them circling for ever.
    if (ValueOf(from.storage) == remote_value) {
      if (o.OnSessionRefused) o.OnSessionRefused(from);
      continue;
    }
    if (o.OnClientDatagram && !o.OnClientDatagram(from)) continue;

    const std::string key = KeyOf(from.storage);
    auto it = sessions.find(key);
    Session* s = it != sessions.end() ? it->second.get() : OpenSession(from, key);
    if (s == nullptr) {
      if (o.OnSessionRefused) o.OnSessionRefused(from);
      continue;
    }
    Touch(*s, Clock::now());
    ReadDestination(msg, s->source);
    // Counted before it leaves, so that whoever sees it arrive sees it counted.
    if (o.OnForwarded) o.OnForwarded(size);
    s->up += static_cast<int64_t>(size);
    SendDatagram(s->socket.fd(), buffer.data(), size, nullptr, 0);
  }
}

void TMappedPortUDP::Impl::ReadRemote(Session& s) {
  for (int i = 0; i < kBatch; ++i) {
    const ssize_t n = ::recv(s.socket.fd(), buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Drained, or the remote's port was closed (ICMP): the session stays,
      // the remote may come back.
      return;
    }
    const auto size = static_cast<size_t>(n);
    if (size > limit) continue;
    Touch(s, Clock::now());
    if (o.OnReplied) o.OnReplied(size);
    s.down += static_cast<int64_t>(size);
    SendDatagram(listener.fd(), buffer.data(), size, s.client.addr(), s.client.length, &s.source);
  }
}

void TMappedPortUDP::Impl::Loop() {
  epoll_event events[kMaxEvents];
  for (;;) {
    const int n = ::epoll_wait(epoll.fd(), events, kMaxEvents, NextExpiryMs(Clock::now()));
    if (n < 0 && errno != EINTR) break;
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      // The events may throw (a log write failing); that loses the datagram
      // at hand, never the relay.
      try {
        if (tag == &wake) {
          woken = true;
        } else if (tag == &listener) {
          ReadClients();
        } else {
          ReadRemote(*static_cast<Session*>(tag));
        }
      } catch (...) {
      }
    }
    // Sessions end only here, after the batch, whose events may name them.
    ExpireIdle(Clock::now());
    if (!woken) continue;
    uint64_t value;
    while (::read(wake.fd(), &value, sizeof value) < 0 && errno == EINTR) {
    }
    if (stop.load()) break;
    std::scoped_lock lock(mu);
    if (drop_wanted) {
      last_dropped = sessions.size();
      CloseAll();
      drop_wanted = false;
      ++drops_done;
      cv.notify_all();
    }
  }
  CloseAll();
  std::scoped_lock lock(mu);
  ended = true;
  cv.notify_all();
}

TMappedPortUDP::TMappedPortUDP() : impl_(std::make_unique<Impl>(*this)) {}

TMappedPortUDP::~TMappedPortUDP() { Deactivate(); }

bool TMappedPortUDP::active() const { return impl_->active.load(); }

uint16_t TMappedPortUDP::BoundPort() const {
  return active() ? net::LocalEndpoint(impl_->listener.fd()).port() : 0;
}

size_t TMappedPortUDP::SessionCount() const { return impl_->count.load(); }

void TMappedPortUDP::Activate() {
  Impl& m = *impl_;
  if (m.active.load()) return;
  std::optional<net::Endpoint> remote = net::MakeEndpoint(MappedHost, MappedPort);
  if (!remote) throw net::NetError("Invalid IP address: " + MappedHost, EINVAL);
  const bool v6 = binding.family == net::IPVersion::V6;
  std::optional<net::Endpoint> own =
      net::MakeEndpoint(binding.ip.empty() ? (v6 ? "::" : "0.0.0.0") : binding.ip, binding.port,
                        binding.family);
  if (!own) throw net::NetError("Invalid IP address: " + binding.ip, EINVAL);

  net::Socket s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) net::ThrowSystemError(errno);
  int on = 1;
  if (v6 && ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
    net::ThrowSystemError(errno);
  // Each client datagram's destination, so that its replies leave from there.
  if (v6 ? ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0
         : ::setsockopt(s.fd(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
    net::ThrowSystemError(errno);
  // No SO_REUSEADDR: on UDP it would let two bindings share a port silently.
  if (::bind(s.fd(), own->addr(), own->length) != 0) net::ThrowSystemError(errno);
  GrowBuffers(s.fd());
  net::Socket wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) net::ThrowSystemError(errno);
  net::Socket ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep.valid()) net::ThrowSystemError(errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &m.listener;
  if (::epoll_ctl(ep.fd(), EPOLL_CTL_ADD, s.fd(), &ev) != 0) net::ThrowSystemError(errno);
  ev.data.ptr = &m.wake;
  if (::epoll_ctl(ep.fd(), EPOLL_CTL_ADD, wake.fd(), &ev) != 0) net::ThrowSystemError(errno);

  m.remote = *remote;
  m.remote_value = ValueOf(remote->storage);
  m.limit = (max_datagram == 0 || max_datagram > kMaxDatagram) ? kMaxDatagram : max_datagram;
  m.cap = max_sessions == 0 ? kDefaultMaxSessions : max_sessions;
  m.idle = std::chrono::milliseconds(idle_ms > 0 ? idle_ms : kDefaultIdleMs);
  // One byte more than the largest datagram taken, to tell a longer one.
  m.buffer.assign(m.limit + 1, 0);
  m.listener = std::move(s);
  m.wake = std::move(wake);
  m.epoll = std::move(ep);
  m.stop = false;
  {
    std::scoped_lock lock(m.mu);
    m.ended = false;
    m.drop_wanted = false;
  }
  m.active = true;
  m.thread = std::thread([&m] { m.Loop(); });
}

void TMappedPortUDP::Deactivate() {
  Impl& m = *impl_;
  if (!m.active.load()) return;
  m.stop = true;
  m.Wake();
  if (m.thread.joinable()) m.thread.join();
  m.listener.Close();
  m.wake.Close();
  m.epoll.Close();
  m.buffer = {};
  m.active = false;
}

size_t TMappedPortUDP::DropSessions() {
  Impl& m = *impl_;
  if (!m.active.load()) return 0;
  std::unique_lock lock(m.mu);
  const uint64_t target = m.drops_done + 1;
  m.drop_wanted = true;
  m.Wake();
  // The loop answers after the batch it is in; it never waits for us.
  m.cv.wait(lock, [&] { return m.drops_done >= target || m.ended; });
  return m.last_dropped;
}

}  // namespace qv
