// The far side of the soak test: loopback servers of the test's own that
// play well-behaved and faulty remotes, a datagram sink, and the raw socket
// helpers the clients use. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace qv::soak {

using Clock = std::chrono::steady_clock;

// Every single wait of a client or a test server ends after this long; the
// load is light enough that a healthy gateway answers far sooner.
constexpr int kIoTimeoutMs = 30000;

inline int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

inline std::string Digest(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

inline std::string RandomBytes(std::mt19937_64& rng, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(rng() & 0xFF);
  return out;
}

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // Closes with a reset instead of an orderly end.
  void Reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

 private:
  int fd_ = -1;
};

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A TCP connection to 127.0.0.1:port with send and receive time-outs;
// invalid when the connect failed. from (host order), when not 0, is the
// source address: another loopback address is another peer to the gateway.
inline Fd ConnectLoopback(uint16_t port, uint32_t from = 0) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{kIoTimeoutMs / 1000, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (from != 0) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(from);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) return Fd();
  }
  const sockaddr_in a = Loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Exactly n bytes appended to out; false on close, error or time-out.
inline bool RecvExact(int fd, size_t n, std::string& out) {
  char buf[65536];
  while (n > 0) {
    const ssize_t r = ::recv(fd, buf, std::min(n, sizeof buf), 0);
    if (r <= 0) return false;
    out.append(buf, static_cast<size_t>(r));
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads until the peer closes, resets or deadline passes; data discarded.
// True when it closed.
inline bool WaitClosed(int fd, Clock::time_point deadline) {
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(deadline)) <= 0) return false;
    const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0) return true;
    if (r < 0 && errno != EAGAIN && errno != EINTR) return true;
  }
}

// Sends data while reading back at the same time (so neither side's buffers
// can fill up and wedge both), until expect bytes have come back. why says
// what went wrong.
inline bool Transfer(int fd, std::string_view data, size_t expect, std::string& back,
                     std::string& why, Clock::time_point deadline) {
  size_t sent = 0;
  char buf[65536];
  while (back.size() < expect) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < data.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, MsLeft(deadline)) <= 0) {
      why = "timed out after " + std::to_string(sent) + " sent, " + std::to_string(back.size()) +
            " back";
      return false;
    }
    if (p.revents & POLLOUT) {
      const ssize_t n = ::send(fd, data.data() + sent, std::min<size_t>(data.size() - sent, 65536),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        why = std::string("send: ") + std::strerror(errno);
        return false;
      }
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) {
        why = "closed after " + std::to_string(back.size()) + " of " + std::to_string(expect);
        return false;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        why = std::string("recv: ") + std::strerror(errno);
        return false;
      }
      if (n > 0) back.append(buf, static_cast<size_t>(n));
    }
  }
  return true;
}

// Accepts on 127.0.0.1 (port 0, or the given one) and serves each
// connection on a thread of its own. The destructor stops accepting, shuts
// every open connection down and joins every thread.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd)>;

  explicit LoopbackServer(Handler handler, uint16_t port = 0) : handler_(std::move(handler)) {
    listen_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = Loopback(port);
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_.get(), 256) != 0) {
      listen_.Close();
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    wake_read_ = Fd(p[0]);
    wake_write_ = Fd(p[1]);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~LoopbackServer() {
    if (accept_thread_.joinable()) {
      char c = 0;
      [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &c, 1);
      accept_thread_.join();
    }
    {
      std::scoped_lock lock(mu_);
      for (Conn& c : conns_)
        if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
    }
    for (Conn& c : conns_) c.thread.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  bool ok() const { return accept_thread_.joinable(); }

 private:
  struct Conn {
    int fd = -1;
    bool done = false;  // guarded by mu_
    std::thread thread;
  };

  void AcceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      const int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Reap();
      std::scoped_lock lock(mu_);
      conns_.emplace_back();
      Conn& c = conns_.back();
      c.fd = fd;
      c.thread = std::thread([this, &c] {
        handler_(c.fd);
        std::scoped_lock l(mu_);
        ::close(c.fd);
        c.done = true;
      });
    }
  }
  // Joins the threads of finished connections, so they do not pile up.
  void Reap() {
    std::list<Conn> finished;
    {
      std::scoped_lock lock(mu_);
      for (auto it = conns_.begin(); it != conns_.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), conns_, it);
        it = next;
      }
    }
    for (Conn& c : finished) c.thread.join();
  }

  Handler handler_;
  Fd listen_;
  Fd wake_read_;
  Fd wake_write_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::list<Conn> conns_;  // guarded by mu_ (threads joined outside it)
  std::thread accept_thread_;
};

// Receives datagrams on 127.0.0.1:port; each carries the SHA-256 digest of
// its remaining bytes in front, so the sink can tell an intact one. Every
// datagram goes back to its sender as it came, as an echo service does.
class DatagramSink {
 public:
  explicit DatagramSink(uint16_t port) {
    fd_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(port);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    wake_read_ = Fd(p[0]);
    wake_write_ = Fd(p[1]);
    thread_ = std::thread([this] { Loop(); });
  }
  ~DatagramSink() {
    if (thread_.joinable()) {
      char c = 0;
      [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &c, 1);
      thread_.join();
    }
  }
  DatagramSink(const DatagramSink&) = delete;
  DatagramSink& operator=(const DatagramSink&) = delete;
  bool ok() const { return thread_.joinable(); }

  static std::string Make(std::mt19937_64& rng) {
    const std::string body = RandomBytes(rng, 1 + rng() % 1200);
    return Digest(body) + body;
  }

  std::atomic<int64_t> intact{0};
  std::atomic<int64_t> damaged{0};

 private:
  void Loop() {
    std::string buf(65536, '\0');
    for (;;) {
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) continue;
      ::sendto(fd_.get(), buf.data(), static_cast<size_t>(n), MSG_DONTWAIT,
               reinterpret_cast<sockaddr*>(&from), from_len);
      const std::string_view d(buf.data(), static_cast<size_t>(n));
      if (d.size() > 32 && Digest(d.substr(32)) == d.substr(0, 32))
        intact.fetch_add(1);
      else
        damaged.fetch_add(1);
    }
  }

  Fd fd_;
  Fd wake_read_;
  Fd wake_write_;
  std::thread thread_;
};

}  // namespace qv::soak
