// Thousands of established tunnels at once through the port mapper and the
// proxy items (plain and over TLS), on loopback, to an echo origin that
// serves them all on one thread: the tunnels share the few event-loop
// threads rather than holding one each, and stopping or dropping an item
// ends every one of them and gives back every thread, descriptor and
// (within allocator noise) the memory they took.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/globals.h"
#include "mapper/port_mapper.h"
#include "net/tcp_server.h"
#include "net/tunnel_loops.h"
#include "proxy/proxy_server.h"
#include "tests/support/net_fixture.h"
#include "tests/support/process_counts.h"

#if defined(__SANITIZE_THREAD__)
#define QV_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_TEST_TSAN 1
#endif
#endif
#ifndef QV_TEST_TSAN
#define QV_TEST_TSAN 0
#endif

#if QV_NET_SANITIZED
// The sanitizers' allocator: live bytes, and a way to hand cached memory
// back (AddressSanitizer's quarantine would otherwise grow RSS on its own).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));
#endif

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// Tunnels per item in every case; fewer over TLS, whose handshakes cost
// far more CPU (and much more under the sanitizers) than the tunnels do.
constexpr size_t kTunnels = 2000;
constexpr size_t kTlsTunnels = 500;
// Every phase (opening, ending, giving back) has this long.
constexpr int kPhaseMs = 60000;
// Each blocking send or receive of a test client.
constexpr int kIoTimeoutMs = 30000;
// Clients opening tunnels side by side.
constexpr size_t kOpeners = 4;
// Threads beyond those before the items started that many open tunnels may
// keep: the loops (one per core), a waiting acceptor per item, and room
// for the runtime's own. A thread per tunnel would be thousands.
constexpr size_t kThreadAllowance = 24;
// Descriptors each open tunnel takes in this process: the client, the
// item's two sockets and the origin's.
constexpr size_t kDescriptorsPerTunnel = 4;
// Open-and-stop cycles per case. The first one warms the caches (the
// allocator's, thread stacks, the origin's table): the memory after the
// second is compared with the memory after the last.
constexpr int kCycles = 4;
constexpr int kWarmUpCycles = 1;
// Growth allowed between those two. Tunnels spend their first quiet moment
// on handshake threads, whose allocator arenas keep some freed memory, and
// how much depends on how many threads the machine's load made: resident
// size is a coarse bound (a leak of over 2 KiB per tunnel exceeds it over
// the two cycles in between); the heap in use below is the exact one.
constexpr long kResidentSlackKiB = 8 * 1024;
// ThreadSanitizer maps shadow memory as memory is touched and keeps what its
// allocator has freed, so resident size moves by several MiB from cycle to
// cycle without a leak; there the heap in use alone is compared.
constexpr bool kResidentSizeTells = !QV_TEST_TSAN;
// Live heap bytes are exact: a quarter of that leak is already too much.
constexpr long kHeapSlackBytes = 1024 * 1024;

// --- the process's own resources ---

using test::Descriptors;
using test::FreePort;
using test::Threads;

// VmRSS in KiB, or -1.
long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Hands freed memory the allocator keeps back to the system, so that what
// is left resident is what is still in use.
void ReleaseFreeMemory() {
#if QV_NET_SANITIZED
  if (&__sanitizer_purge_allocator != nullptr) __sanitizer_purge_allocator();
#else
  ::malloc_trim(0);
#endif
}

// Bytes of the heap in use now.
long HeapInUse() {
#if QV_NET_SANITIZED
  return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<long>(::mallinfo2().uordblks);
#endif
}

// Waits, bounded by a phase, for a state no event announces (counters, /proc).
bool Eventually(const std::function<bool()>& done, int timeout_ms = kPhaseMs) {
  return test::WaitUntil(done, timeout_ms);
}

// --- sockets ---

// A descriptor, with the TLS session over it for a client of a TLS port.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)), ssl_(std::exchange(o.ssl_, nullptr)) {}
  Fd& operator=(Fd&& o) noexcept {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
    ssl_ = std::exchange(o.ssl_, nullptr);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (ssl_ != nullptr) SSL_free(std::exchange(ssl_, nullptr));
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // A client handshake on the connected socket, without verification (the
  // item's certificate is one it made itself); false when it fails.
  bool StartTls() {
    static const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(
        SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    ssl_ = SSL_new(ctx.get());
    return ssl_ != nullptr && SSL_set_fd(ssl_, fd_) == 1 && SSL_connect(ssl_) == 1;
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One send or receive of a client, through its TLS session when it has
// one: how much moved; 0 on close, below 0 on failure or time-out.
ssize_t SendSome(const Fd& fd, const char* data, size_t n) {
  if (fd.ssl() == nullptr) return ::send(fd.get(), data, n, MSG_NOSIGNAL);
  const int r = SSL_write(fd.ssl(), data, static_cast<int>(std::min<size_t>(n, INT_MAX)));
  return r > 0 ? r : -1;
}

ssize_t RecvSome(const Fd& fd, char* data, size_t n) {
  if (fd.ssl() == nullptr) return ::recv(fd.get(), data, n, 0);
  const int r = SSL_read(fd.ssl(), data, static_cast<int>(std::min<size_t>(n, INT_MAX)));
  if (r > 0) return r;
  return SSL_get_error(fd.ssl(), r) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

bool SendAll(const Fd& fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = SendSome(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Exactly n bytes, or fewer on close, error or time-out.
std::string RecvExact(const Fd& fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = RecvSome(fd, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// An HTTP head up to its empty line, byte by byte so that nothing behind
// it is taken.
std::string RecvHead(const Fd& fd) {
  std::string head;
  char c;
  while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
    if (RecvSome(fd, &c, 1) != 1) break;
    head += c;
  }
  return head;
}

// The echo origin: one thread and one epoll set for every connection, so
// that thousands of them cost no threads. Sends back whatever arrives and
// closes its side when the other side ends.
class EchoOrigin {
 public:
  EchoOrigin() {
    listen_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_.get(), 4096) != 0 ||
        ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_.valid() || !wake_.valid()) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_.get();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listen_.get(), &ev);
    ev.data.fd = wake_.get();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoOrigin() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      if (::write(wake_.get(), &one, sizeof one) != sizeof one) std::abort();
      thread_.join();
    }
    for (auto& [fd, pending] : conns_) ::close(fd);
  }
  EchoOrigin(const EchoOrigin&) = delete;
  EchoOrigin& operator=(const EchoOrigin&) = delete;

  bool ok() const { return thread_.joinable(); }
  uint16_t port() const { return port_; }
  // Connections accepted and not yet closed.
  size_t open() const { return open_.load(); }
  // Accepts that failed for want of descriptors.
  size_t refused() const { return refused_.load(); }

 private:
  void Run() {
    std::vector<epoll_event> events(256);
    char buf[16384];
    for (;;) {
      const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_.get()) return;
        if (fd == listen_.get()) {
          AcceptAll();
          continue;
        }
        auto it = conns_.find(fd);
        if (it == conns_.end()) continue;
        if ((events[i].events & EPOLLOUT) && !Flush(fd, it->second)) {
          Drop(it);
          continue;
        }
        if (!it->second.empty() || !(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (r <= 0) {
          Drop(it);
          continue;
        }
        it->second.assign(buf, static_cast<size_t>(r));
        if (!Flush(fd, it->second)) Drop(it);
      }
    }
  }

  void AcceptAll() {
    for (;;) {
      const int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // Out of descriptors: the connection waits in the queue; count it
        // so that the test can tell, and take a breath instead of spinning.
        if (errno == EMFILE || errno == ENFILE) {
          refused_.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
      conns_.emplace(fd, std::string());
      open_.fetch_add(1);
    }
  }

  // Sends what the socket takes of pending; waits for room (and reads
  // nothing more) while some is left. False when the peer is gone.
  bool Flush(int fd, std::string& pending) {
    while (!pending.empty()) {
      const ssize_t w = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) break;
      if (w <= 0) return false;
      pending.erase(0, static_cast<size_t>(w));
    }
    epoll_event ev{};
    ev.events = pending.empty() ? EPOLLIN : EPOLLOUT;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
    return true;
  }

  void Drop(std::unordered_map<int, std::string>::iterator it) {
    ::close(it->first);  // also leaves the epoll set
    conns_.erase(it);
    open_.fetch_sub(1);
  }

  Fd listen_;
  Fd epoll_;
  Fd wake_;
  uint16_t port_ = 0;
  std::unordered_map<int, std::string> conns_;  // the serving thread's own
  std::atomic<size_t> open_{0};
  std::atomic<size_t> refused_{0};
  std::thread thread_;
};

// Sends standard output (thousands of log lines) to a file while alive.
// Test failures printed meanwhile land there too: Restore() gives them back.
class QuietStdout {
 public:
  explicit QuietStdout(std::string file) : file_(std::move(file)) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~QuietStdout() { Restore(false); }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

  // Back to the real standard output; with failed, the test's own lines
  // (everything but the time-stamped log lines) and the log's end follow.
  void Restore(bool failed) {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(std::exchange(saved_, -1));
    if (!failed) return;
    std::ifstream in(file_);
    std::string line;
    std::vector<std::string> log;
    while (std::getline(in, line)) {
      if (line.size() > 1 && line[0] == '[' && std::isdigit(static_cast<unsigned char>(line[1]))) {
        log.push_back(line);
        if (log.size() > 30) log.erase(log.begin());
      } else {
        std::printf("%s\n", line.c_str());
      }
    }
    std::printf("--- end of the gateway log ---\n");
    for (const std::string& l : log) std::printf("%s\n", l.c_str());
    std::fflush(stdout);
  }

 private:
  std::string file_;
  int saved_ = -1;
};

// --- the items ---

enum class Kind { Mapper, Socks, SocksOverTls, HttpConnect };

const char* Name(Kind k) {
  switch (k) {
    case Kind::Mapper: return "mapper";
    case Kind::Socks: return "SOCKS 5";
    case Kind::SocksOverTls: return "SOCKS 5 over TLS";
    case Kind::HttpConnect: return "HTTP CONNECT";
  }
  return "?";
}

size_t TunnelsOf(Kind k) { return k == Kind::SocksOverTls ? kTlsTunnels : kTunnels; }

// One item of a kind on 127.0.0.1 whose tunnels reach the origin.
class Gateway {
 public:
  Gateway(Kind kind, uint16_t origin_port) : kind_(kind), origin_port_(origin_port) {}
  ~Gateway() { Stop(); }

  // True when listening.
  bool Start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (kind_ == Kind::Mapper) {
        mapper_ = std::make_unique<TPortMapper>();
        TPortMapper& m = *mapper_;
        m.Name().Set("mapper");
        m.OwnHost().Set("127.0.0.1");
        m.OwnPort().Set(0);
        m.MapHost().Set("127.0.0.1");
        m.MapPort().Set(origin_port_);
        m.Queue().Set(1024);
        m.Limit().Set(0);
        m.Wait().Set(5);
        m.Buffer().Set(64);
        m.Secure().Set(0);
        m.IsTCP().Set(true);
        m.IsUDP().Set(false);
        m.IsEnable().Set(true);
        if (m.DoStart() && m.BoundTCPPort() != 0) {
          port_ = m.BoundTCPPort();
          return true;
        }
      } else {
        proxy_ = std::make_unique<TProxyServer>();
        TProxyServer& p = *proxy_;
        const uint16_t port = FreePort();
        p.Name().Set(kind_ == Kind::HttpConnect ? "web" : "socks");
        p.Host().Set("127.0.0.1");
        p.Port().Set(port);
        p.Queue().Set(1024);
        p.Limit().Set(0);
        p.Wait().Set(5);
        p.Buffer().Set(64);
        // Plain and TLS clients alike on a TLS port; these speak TLS.
        p.Secure().Set(kind_ == Kind::SocksOverTls ? 3 : 0);
        p.IsEnable().Set(true);
        p.IsFive().Set(true);
        p.IsFour().Set(false);
        p.IsHTTP().Set(kind_ == Kind::HttpConnect);
        p.User().Set("");
        p.Pass().Set("");
        // A port taken since FreePort looked: another one.
        if (p.DoStart() && p.Running().Get()) {
          port_ = port;
          return true;
        }
      }
    }
    return false;
  }
  void Stop() {
    if (mapper_) mapper_->DoStop();
    if (proxy_) proxy_->DoStop();
  }
  void Drop() {
    if (mapper_) mapper_->DoDrop();
    if (proxy_) proxy_->DoDrop();
  }
  int64_t OnNow() { return mapper_ ? mapper_->OnNow().Get() : proxy_->OnNow().Get(); }
  int64_t DropTot() { return mapper_ ? mapper_->DropTot().Get() : proxy_->DropTot().Get(); }
  bool Running() { return mapper_ ? mapper_->Running().Get() : proxy_->Running().Get(); }

  // A new established tunnel whose echo came back, or an invalid Fd and
  // why in error.
  Fd Open(size_t index, std::string& error) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      error = std::string("socket: ") + std::strerror(errno);
      return Fd();
    }
    timeval tv{kIoTimeoutMs / 1000, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a = Loopback(port_);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error = std::string("connect: ") + std::strerror(errno);
      return Fd();
    }
    if (kind_ == Kind::SocksOverTls && !fd.StartTls()) {
      error = "no TLS handshake";
      return Fd();
    }
    switch (kind_) {
      case Kind::Mapper:
        break;
      case Kind::Socks:
      case Kind::SocksOverTls: {
        if (!SendAll(fd, std::string_view("\x05\x01\x00", 3)) ||
            RecvExact(fd, 2) != std::string_view("\x05\x00", 2)) {
          error = "no SOCKS 5 greeting";
          return Fd();
        }
        const std::string request = std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) +
                                    static_cast<char>(origin_port_ >> 8) +
                                    static_cast<char>(origin_port_ & 0xff);
        const std::string reply = SendAll(fd, request) ? RecvExact(fd, 10) : "";
        if (reply.size() != 10 || reply[1] != 0) {
          error = "SOCKS 5 CONNECT refused or unanswered";
          return Fd();
        }
        break;
      }
      case Kind::HttpConnect: {
        const std::string request =
            "CONNECT 127.0.0.1:" + std::to_string(origin_port_) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        const std::string head = SendAll(fd, request) ? RecvHead(fd) : "";
        if (head.rfind("HTTP/1.0 200", 0) != 0 && head.rfind("HTTP/1.1 200", 0) != 0) {
          error = "CONNECT answered \"" + head.substr(0, head.find('\r')) + "\"";
          return Fd();
        }
        break;
      }
    }
    if (!Echoes(fd, index, 0)) {
      error = "the first bytes did not come back";
      return Fd();
    }
    return fd;
  }

  // Opens count tunnels from a few client threads; "" when all are open,
  // else the first failure (the rest is then not tried).
  std::string OpenMany(size_t count, std::vector<Fd>& out) {
    out.clear();
    out.resize(count);
    std::mutex mu;
    std::string first_error;
    std::atomic<bool> failed{false};
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPhaseMs);
    std::vector<std::thread> openers;
    for (size_t t = 0; t < kOpeners; ++t) {
      openers.emplace_back([&, t] {
        for (size_t i = t; i < count && !failed.load(); i += kOpeners) {
          std::string error;
          out[i] = Open(i, error);
          if (out[i].valid() && Clock::now() > deadline) error = "took longer than the phase's time";
          if (!error.empty()) {
            std::scoped_lock lock(mu);
            if (!failed.exchange(true))
              first_error = std::string(Name(kind_)) + " tunnel " + std::to_string(i) + ": " + error;
          }
        }
      });
    }
    for (std::thread& t : openers) t.join();
    return first_error;
  }

  // Sends a line naming the tunnel and round through it, and reads the same
  // line back: bytes go both ways, and on no other tunnel.
  static bool Echoes(const Fd& fd, size_t index, int round) {
    const std::string line =
        "tunnel " + std::to_string(index) + " round " + std::to_string(round) + "\n";
    return SendAll(fd, line) && RecvExact(fd, line.size()) == line;
  }

 private:
  Kind kind_;
  uint16_t origin_port_;
  uint16_t port_ = 0;
  std::unique_ptr<TPortMapper> mapper_;
  std::unique_ptr<TProxyServer> proxy_;
};

// Tunnels of clients whose bytes no longer come back; those not tried by
// the end of the phase count too.
size_t SilentTunnels(const std::vector<Fd>& clients, int round) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kPhaseMs);
  size_t silent = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    if (Clock::now() > deadline) return silent + (clients.size() - i);
    if (!Gateway::Echoes(clients[i], i, round)) ++silent;
  }
  return silent;
}

// Waits until every client has read an end of data or a reset; returns
// how many had not by the end of the phase.
size_t ClientsStillOpen(const std::vector<Fd>& clients) {
  std::vector<pollfd> waiting;
  for (const Fd& c : clients) waiting.push_back(pollfd{c.get(), POLLIN, 0});
  const auto deadline = Clock::now() + std::chrono::milliseconds(kPhaseMs);
  char buf[4096];
  while (!waiting.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    const int n = ::poll(waiting.data(), waiting.size(), static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (size_t i = 0; i < waiting.size();) {
      bool ended = false;
      if (waiting[i].revents != 0) {
        for (;;) {
          const ssize_t r = ::recv(waiting[i].fd, buf, sizeof buf, MSG_DONTWAIT);
          if (r > 0) continue;  // left-overs before the end
          ended = r == 0 || (errno != EAGAIN && errno != EINTR);
          break;
        }
      }
      if (ended) {
        waiting[i] = waiting.back();
        waiting.pop_back();
      } else {
        waiting[i].revents = 0;
        ++i;
      }
    }
  }
  return waiting.size();
}

// Descriptors and threads of the process, taken before items start.
struct Resources {
  size_t descriptors = 0;
  size_t threads = 0;
  static Resources Now() { return Resources{Descriptors(), Threads()}; }
};

class ManyTunnelsTest : public ::testing::Test {
 protected:
  // Raises the soft descriptor limit to the hard one; skips the test when
  // even that cannot hold tunnels tunnels (plus the test's own).
  void SetUpFor(size_t tunnels) {
    rlimit rl{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    const rlim_t needed = tunnels * kDescriptorsPerTunnel + 512;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < needed)
      GTEST_SKIP() << tunnels << " tunnels need " << needed
                   << " descriptors, but the hard limit (ulimit -Hn) is " << rl.rlim_max;
    rl.rlim_cur = rl.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0) << std::strerror(errno);
    // Writing to a client the item has just dropped must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    ResetGlobalSettings();
    UpdateCheckEnabled = false;
    DnsServer = "127.0.0.1";  // no resolver items; nothing leaves loopback
    WorkingFolder = dir_.path();
    LogToFile = false;
    quiet_ = std::make_unique<QuietStdout>(dir_.File("stdout.log"));
  }
  void TearDown() override {
    if (quiet_) quiet_->Restore(HasFailure());
    quiet_.reset();
    ResetGlobalSettings();
  }

  test::TempDir dir_;
  std::unique_ptr<QuietStdout> quiet_;
};

// Every kind of tunnel at once, every one established and echoing: once
// the handshake threads have gone back to waiting and ended, the process
// keeps a few dozen threads, not one per tunnel, and every tunnel (those
// over TLS too) is on the loops and still carries bytes.
TEST_F(ManyTunnelsTest, ThousandsOfTunnelsShareAFewThreads) {
  const size_t total = 2 * kTunnels + kTlsTunnels;
  SetUpFor(total);
  if (IsSkipped() || HasFatalFailure()) return;
  EchoOrigin origin;
  ASSERT_TRUE(origin.ok());
  const Resources before = Resources::Now();
  {
    Gateway mapper(Kind::Mapper, origin.port());
    Gateway socks(Kind::Socks, origin.port());
    Gateway socks_tls(Kind::SocksOverTls, origin.port());
    ASSERT_TRUE(mapper.Start());
    ASSERT_TRUE(socks.Start());
    ASSERT_TRUE(socks_tls.Start());
    std::vector<Fd> via_mapper, via_socks, via_tls;
    ASSERT_EQ(mapper.OpenMany(kTunnels, via_mapper), "");
    ASSERT_EQ(socks.OpenMany(kTunnels, via_socks), "");
    ASSERT_EQ(socks_tls.OpenMany(kTlsTunnels, via_tls), "");
    EXPECT_EQ(origin.open(), total);

    // A tunnel leaves its handshake thread for the loops once it is quiet.
    EXPECT_TRUE(Eventually([&] { return net::TunnelsOnLoops() == total; }))
        << net::TunnelsOnLoops() << " of " << total << " tunnels on the loops";
    const size_t bound = before.threads + kThreadAllowance;
    EXPECT_TRUE(Eventually([&] { return Threads() <= bound; }))
        << Threads() << " threads with " << total << " tunnels open, " << before.threads
        << " before the items started";
    std::fprintf(stderr, "%zu threads with %zu tunnels open (%zu before the items started)\n",
                 Threads(), total, before.threads);
    const size_t loops = net::TunnelLoopThreads();
    EXPECT_GE(loops, 1u);
    EXPECT_LE(loops, std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(net::TunnelsOnLoops(), total);
    EXPECT_EQ(mapper.OnNow(), static_cast<int64_t>(kTunnels));
    EXPECT_EQ(socks.OnNow(), static_cast<int64_t>(kTunnels));
    EXPECT_EQ(socks_tls.OnNow(), static_cast<int64_t>(kTlsTunnels));

    // With the handshake threads gone, every tunnel still works.
    EXPECT_EQ(SilentTunnels(via_mapper, 1), 0u);
    EXPECT_EQ(SilentTunnels(via_socks, 1), 0u);
    EXPECT_EQ(SilentTunnels(via_tls, 1), 0u);
    EXPECT_LE(Threads(), bound);

    // The clients leave: each tunnel's end runs on its loop.
    via_mapper.clear();
    via_socks.clear();
    via_tls.clear();
    EXPECT_TRUE(Eventually([&] {
      return net::TunnelsOnLoops() == 0 && mapper.OnNow() == 0 && socks.OnNow() == 0 &&
             socks_tls.OnNow() == 0 && origin.open() == 0;
    })) << net::TunnelsOnLoops() << " tunnels on the loops, OnNow " << mapper.OnNow() << ", "
        << socks.OnNow() << " and " << socks_tls.OnNow() << ", " << origin.open()
        << " origin connections";
  }
  EXPECT_TRUE(Eventually([&] {
    return Descriptors() <= before.descriptors && Threads() <= before.threads;
  })) << Descriptors() << " descriptors and " << Threads() << " threads after stopping, "
      << before.descriptors << " and " << before.threads << " before";
  EXPECT_EQ(net::TunnelLoopThreads(), 0u);
  EXPECT_EQ(origin.refused(), 0u);
}

struct StopCase {
  const char* name;
  Kind kind;
  bool drop_first;  // DoDrop ends the tunnels, then DoStop stops the item
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopWithThousandsOpenTest : public ManyTunnelsTest,
                                  public ::testing::WithParamInterface<StopCase> {};

// Cycle after cycle: an item with thousands of open tunnels is stopped (or
// its connections dropped, then it is stopped). Every client sees its
// tunnel end, the counters go to 0, and the process is back to its
// descriptors and threads from before the item; the last cycle leaves no
// more memory in use than the one after the warm-up.
TEST_P(StopWithThousandsOpenTest, EveryTunnelEndsAndEverythingIsGivenBack) {
  const StopCase& c = GetParam();
  const size_t tunnels = TunnelsOf(c.kind);
  SetUpFor(tunnels);
  if (IsSkipped() || HasFatalFailure()) return;
  EchoOrigin origin;
  ASSERT_TRUE(origin.ok());
  const Resources before = Resources::Now();
  long resident[kCycles] = {};
  long heap[kCycles] = {};
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(std::string(c.name) + ", cycle " + std::to_string(cycle + 1));
    {
      Gateway gateway(c.kind, origin.port());
      ASSERT_TRUE(gateway.Start());
      std::vector<Fd> clients;
      ASSERT_EQ(gateway.OpenMany(tunnels, clients), "");
      // Quiet tunnels leave their handshake threads for the loops.
      ASSERT_TRUE(Eventually([&] { return net::TunnelsOnLoops() == tunnels; }))
          << net::TunnelsOnLoops() << " of " << tunnels << " tunnels on the loops";
      EXPECT_EQ(gateway.OnNow(), static_cast<int64_t>(tunnels));

      if (c.drop_first) {
        gateway.Drop();
        EXPECT_EQ(ClientsStillOpen(clients), 0u) << "tunnels left open by the drop";
        EXPECT_TRUE(Eventually([&] { return gateway.OnNow() == 0 && net::TunnelsOnLoops() == 0; }))
            << "OnNow " << gateway.OnNow() << ", " << net::TunnelsOnLoops()
            << " tunnels on the loops";
        EXPECT_EQ(gateway.DropTot(), static_cast<int64_t>(tunnels));
        // A drop is not a stop: the item still opens tunnels.
        EXPECT_TRUE(gateway.Running());
        std::string error;
        Fd again = gateway.Open(tunnels, error);
        EXPECT_TRUE(again.valid()) << "after the drop: " << error;
        gateway.Stop();
        if (again.valid()) {
          std::vector<Fd> last;
          last.push_back(std::move(again));
          EXPECT_EQ(ClientsStillOpen(last), 0u) << "the tunnel after the drop outlived the stop";
        }
      } else {
        gateway.Stop();
        // The item's tunnels have ended by the time it is stopped, and with
        // the last active server the loops are gone.
        EXPECT_EQ(net::TunnelsOnLoops(), 0u);
        EXPECT_EQ(net::TunnelLoopThreads(), 0u);
        EXPECT_EQ(ClientsStillOpen(clients), 0u) << "tunnels left open by the stop";
      }
      EXPECT_EQ(gateway.OnNow(), 0);
      EXPECT_FALSE(gateway.Running());
    }
    // Clients closed, item gone: the origin sees every connection end, and
    // the process is back where it was.
    EXPECT_TRUE(Eventually([&] {
      return origin.open() == 0 && Descriptors() <= before.descriptors &&
             Threads() <= before.threads;
    })) << origin.open() << " origin connections, " << Descriptors() << " descriptors and "
        << Threads() << " threads after stopping; " << before.descriptors << " and "
        << before.threads << " before";
    EXPECT_EQ(net::TunnelLoopThreads(), 0u);
    ReleaseFreeMemory();
    resident[cycle] = ResidentKiB();
    heap[cycle] = HeapInUse();
    std::fprintf(stderr, "%s, cycle %d: VmRSS %ld KiB, heap in use %ld bytes\n", c.name,
                 cycle + 1, resident[cycle], heap[cycle]);
    if (HasFailure()) return;  // one broken cycle tells it all, and quicker
  }
  EXPECT_EQ(origin.refused(), 0u);
  const int from = kWarmUpCycles, to = kCycles - 1;
  EXPECT_GT(resident[from], 0);
  if (kResidentSizeTells) {
    EXPECT_LE(resident[to], resident[from] + kResidentSlackKiB)
        << "resident memory grew from " << resident[from] << " KiB after cycle " << from + 1
        << " to " << resident[to] << " KiB after cycle " << to + 1;
  }
  EXPECT_LE(heap[to], heap[from] + kHeapSlackBytes)
      << "heap in use grew from " << heap[from] << " bytes after cycle " << from + 1 << " to "
      << heap[to] << " after cycle " << to + 1;
}

const StopCase kStopCases[] = {
    {"mapper stopped", Kind::Mapper, false},
    {"mapper dropped", Kind::Mapper, true},
    {"SOCKS 5 stopped", Kind::Socks, false},
    {"SOCKS 5 dropped", Kind::Socks, true},
    {"HTTP CONNECT stopped", Kind::HttpConnect, false},
    {"HTTP CONNECT dropped", Kind::HttpConnect, true},
    {"SOCKS 5 over TLS stopped", Kind::SocksOverTls, false},
    {"SOCKS 5 over TLS dropped", Kind::SocksOverTls, true},
};

INSTANTIATE_TEST_SUITE_P(ManyTunnels, StopWithThousandsOpenTest, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& row) {
                           // "SOCKS 5 dropped" -> "SOCKS5Dropped"
                           std::string name;
                           bool word_start = true;
                           for (const char* p = row.param.name; *p; ++p) {
                             const auto ch = static_cast<unsigned char>(*p);
                             if (!std::isalnum(ch)) {
                               word_start = true;
                               continue;
                             }
                             name += word_start ? static_cast<char>(std::toupper(ch)) : *p;
                             word_start = false;
                           }
                           return name;
                         });

}  // namespace
}  // namespace qv
