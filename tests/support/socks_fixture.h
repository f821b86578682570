// Loopback peers for the SOCKS component tests: a raw client socket with
// time-outs, small servers of the tests' own (echo, HTTP), request builders,
// and a SOCKS server wrapper that records errors and writes to the client.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "net/socket.h"
#include "proxy/socks_server.h"

namespace qv::test::socks {

using Bytes = std::string;

// Every blocking receive and wait in these helpers ends after this long.
constexpr int kTimeoutMs = 10000;

inline const char* LoopbackIP(net::IPVersion f) { return f == net::IPVersion::V6 ? "::1" : "127.0.0.1"; }

// Test name suffix for tests run over both loopback families.
template <class Info>
std::string FamilyName(const Info& info) {
  return info.param == net::IPVersion::V6 ? "IPv6" : "IPv4";
}

// --- raw sockets ---

// Blocking TCP socket with send and receive time-outs; closes on destruction.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(int fd) : fd_(fd) {
    if (fd_ >= 0) {
      timeval tv{kTimeoutMs / 1000, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(RawSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  RawSocket& operator=(RawSocket&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // Connects to ip:port; from_ip, when set, is bound as the source address.
  // valid() is false when that failed.
  static RawSocket Connect(const std::string& ip, uint16_t port, const std::string& from_ip = "") {
    const auto to = net::MakeEndpoint(ip, port);
    if (!to) return RawSocket();
    RawSocket s(::socket(to->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!from_ip.empty()) {
      const auto from = net::MakeEndpoint(from_ip, 0);
      if (!from || ::bind(s.fd_, from->addr(), from->length) != 0) return RawSocket();
    }
    if (::connect(s.fd_, to->addr(), to->length) != 0) return RawSocket();
    return s;
  }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  uint16_t LocalPort() const { return net::LocalEndpoint(fd_).port(); }

  bool Send(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Exactly n bytes, or fewer on close, error or time-out.
  Bytes Recv(size_t n) {
    Bytes out(n, '\0');
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // True when the peer has closed (end of stream or reset) and nothing more
  // arrives first; false on data or time-out.
  bool ClosedByPeer() {
    char c;
    const ssize_t r = ::recv(fd_, &c, 1, 0);
    return r == 0 || (r < 0 && (errno == ECONNRESET || errno == EPIPE));
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
};

// A port on which nothing listens (bound once, then released).
inline uint16_t ClosedPort(net::IPVersion f) {
  RawSocket s(::socket(f == net::IPVersion::V6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
  const auto ep = net::MakeEndpoint(LoopbackIP(f), 0, f);
  if (::bind(s.fd(), ep->addr(), ep->length) != 0) return 0;
  return s.LocalPort();
}

// --- servers of the tests' own ---

// Accepts on ip:0 and runs handler on a thread per connection. The
// destructor stops accepting, shuts every connection down and joins.
class LoopbackServer {
 public:
  using Handler = std::function<void(RawSocket&)>;

  LoopbackServer(const std::string& ip, Handler handler) : handler_(std::move(handler)) {
    const auto ep = net::MakeEndpoint(ip, 0);
    listen_fd_ = ::socket(ep->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listen_fd_, ep->addr(), ep->length) != 0 || ::listen(listen_fd_, 64) != 0) return;
    port_ = net::LocalEndpoint(listen_fd_).port();
    if (::pipe2(wake_, O_CLOEXEC) != 0) return;
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~LoopbackServer() {
    if (accept_thread_.joinable()) {
      char c = 0;
      [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
      accept_thread_.join();
    }
    {
      std::scoped_lock lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    ::close(listen_fd_);
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
      if (p[0].revents == 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::scoped_lock lock(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] {
        RawSocket s(fd);
        handler_(s);
        std::scoped_lock inner(mu_);
        open_.remove(fd);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::list<int> open_;                // guarded by mu_
  std::vector<std::thread> workers_;  // guarded by mu_ until the accept thread ends
};

// Sends back whatever arrives until the peer closes.
inline void Echo(RawSocket& s) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0 || !s.Send(std::string_view(buf, static_cast<size_t>(n)))) return;
  }
}

// Answers one HTTP request (read up to its blank line) with body, then closes.
inline LoopbackServer::Handler HttpResponder(std::string body) {
  return [body = std::move(body)](RawSocket& s) {
    Bytes head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const Bytes part = s.Recv(1);
      if (part.empty() || head.size() > 65536) return;
      head += part;
    }
    s.Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  };
}

// --- request bytes ---

inline Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out += static_cast<char>(x);
  return out;
}
inline Bytes Zeros(size_t n) { return Bytes(n, '\0'); }
inline Bytes Port(uint16_t p) { return B({p >> 8, p & 0xFF}); }
inline Bytes IP4(int a, int b, int c, int d) { return B({a, b, c, d}); }
inline Bytes IP6Loopback() { return Zeros(15) + B({1}); }

// SOCKS 4 request: version, command, port, address, user id, and for 4a the
// domain name after it.
inline Bytes Socks4(int cmd, uint16_t port, const Bytes& ip4, const std::string& user_id,
                    const std::optional<std::string>& domain = std::nullopt) {
  Bytes r = B({4, cmd}) + Port(port) + ip4 + user_id + Zeros(1);
  if (domain) r += *domain + Zeros(1);
  return r;
}
inline Bytes Socks4a(int cmd, uint16_t port, const std::string& user_id, const std::string& domain) {
  return Socks4(cmd, port, IP4(0, 0, 0, 1), user_id, domain);
}
// SOCKS 5 method offer.
inline Bytes Hello(const Bytes& methods) {
  return B({5, static_cast<int>(methods.size())}) + methods;
}
// SOCKS 5 user name and password sub-negotiation.
inline Bytes Credentials(const std::string& user, const std::string& pass) {
  return B({1, static_cast<int>(user.size())}) + user + B({static_cast<int>(pass.size())}) + pass;
}
// SOCKS 5 request; addr is the address type byte and the address.
inline Bytes Socks5(int cmd, const Bytes& addr, uint16_t port) {
  return B({5, cmd, 0}) + addr + Port(port);
}
inline Bytes AtypIPv4(const Bytes& ip4) { return B({1}) + ip4; }
inline Bytes AtypDomain(const std::string& name) {
  return B({3, static_cast<int>(name.size())}) + name;
}
inline Bytes AtypIPv6(const Bytes& ip6) { return B({4}) + ip6; }
inline Bytes AtypFor(net::IPVersion f) {
  return f == net::IPVersion::V6 ? AtypIPv6(IP6Loopback()) : AtypIPv4(IP4(127, 0, 0, 1));
}

inline uint16_t PortAt(const Bytes& b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

// Readable form of bytes for failure messages.
inline std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
    out += ' ';
  }
  return out;
}

// Deterministic pseudo-random payload (xorshift), so a lost, doubled or
// reordered piece shows.
inline Bytes Pattern(size_t n, uint32_t seed) {
  Bytes out(n, '\0');
  uint32_t x = seed | 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

// --- the server under test ---

struct ErrorSeen {
  std::type_index type;
  std::string message;
  bool is_socks;  // an EIdSocksSvrException
  bool is_net;    // a net::NetError
};

// A SOCKS server on 127.0.0.1:0 and [::1]:0 that records the errors that
// end its workers and the size of every write to a client.
class SocksServerUnderTest {
 public:
  TIdSocksServer server;

  SocksServerUnderTest() {
    server.bindings = {{"127.0.0.1", 0, net::IPVersion::V4}, {"::1", 0, net::IPVersion::V6}};
    server.terminate_wait_ms = 2000;
    server.OnConnect = [this](net::ServerContext& ctx) {
      ctx.connection().on_work = [this](net::WorkMode mode, int64_t n) {
        if (mode != net::WorkMode::Write) return;
        std::scoped_lock lock(mu_);
        writes_.push_back(static_cast<size_t>(n));
      };
    };
    server.OnException = [this](net::ServerContext&, const std::exception& e) {
      std::scoped_lock lock(mu_);
      errors_.push_back({std::type_index(typeid(e)), e.what(),
                         dynamic_cast<const EIdSocksSvrException*>(&e) != nullptr,
                         dynamic_cast<const net::NetError*>(&e) != nullptr});
      cv_.notify_all();
    };
  }

  // Workers call back into the recorders below: stop them first.
  ~SocksServerUnderTest() { server.Deactivate(); }
  SocksServerUnderTest(const SocksServerUnderTest&) = delete;
  SocksServerUnderTest& operator=(const SocksServerUnderTest&) = delete;

  void Start() { server.Activate(); }
  uint16_t port(net::IPVersion f) const { return server.BoundPort(f == net::IPVersion::V6 ? 1 : 0); }
  RawSocket Client(net::IPVersion f) const { return RawSocket::Connect(LoopbackIP(f), port(f)); }

  // The error that ended the next worker, in order of arrival.
  std::optional<ErrorSeen> NextError() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(kTimeoutMs),
                      [this] { return taken_ < errors_.size(); }))
      return std::nullopt;
    return errors_[taken_++];
  }
  std::vector<size_t> Writes() {
    std::scoped_lock lock(mu_);
    return writes_;
  }
  void ClearWrites() {
    std::scoped_lock lock(mu_);
    writes_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ErrorSeen> errors_;  // guarded by mu_
  size_t taken_ = 0;               // guarded by mu_
  std::vector<size_t> writes_;     // guarded by mu_
};

// The end of every finished request: the next read from the closed
// connection fails with the platform's error.
inline bool IsConnectionEnd(const std::optional<ErrorSeen>& e) {
  return e && e->is_net &&
         (e->message == "Not Connected" || e->message == "Connection Closed Gracefully.");
}

}  // namespace qv::test::socks
