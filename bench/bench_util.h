// Shared pieces of the load generator: owned descriptors, loopback sockets
// with time-outs, the verification pattern and the tunnel handshakes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::bench {

// Every failure of a run is one of these; the run then counts as failed.
struct BenchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Move-only owner of one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close();

 private:
  int fd_ = -1;
};

using Clock = std::chrono::steady_clock;
inline double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Only loopback is ever used: 127.0.0.1, and other addresses of 127.0.0.0/8
// where a forwarder must not share the client's address.
constexpr const char* kLoopback = "127.0.0.1";
// Bound for every blocking read and write of the generator and its servers.
constexpr int kIoTimeoutMs = 10000;

Fd ListenTcp(uint16_t port, int backlog);
Fd BindUdp(uint16_t port);
// Connected TCP socket with TCP_NODELAY and the I/O time-outs set; host is
// a loopback address in host order.
Fd ConnectTcp(uint16_t port, uint32_t host = 0x7F000001);
void SetIoTimeouts(int fd, int ms);

// Whole writes and exact reads; throw BenchError on error, time-out or close.
void SendAll(int fd, const void* data, size_t n);
void RecvExact(int fd, void* data, size_t n);
// Reads until a close of the peer; throws when bytes or a time-out come instead.
void ExpectClose(int fd);
// Bytes up to and including CR LF CR LF, read in pieces that never go past it
// when the peer sends nothing more (at most max bytes).
std::string RecvHead(int fd, size_t max = 16384);

// A fixed pseudo-random byte sequence that repeats with a prime period, so
// that a lost, doubled or shifted block shows up in the comparison.
class Pattern {
 public:
  static constexpr size_t kPeriod = 1000003;
  static constexpr size_t kMaxSlice = 512 * 1024;  // below the period
  static const Pattern& Get();
  // kMaxSlice bytes or fewer, contiguous, starting at stream offset off.
  const char* At(uint64_t off) const { return data_.data() + off % kPeriod; }
  bool Matches(uint64_t off, const char* p, size_t n) const;

 private:
  Pattern();
  std::vector<char> data_;
};

// How the generator reaches a destination port.
struct Route {
  enum class Kind { Direct, Forward, Socks5, HttpConnect } kind = Kind::Direct;
  uint16_t port = 0;  // proxy or forwarder port; unused for Direct
  // The forwarder's address (host order): 127.0.0.1 unless the route names
  // another loopback address, so that the client is not on the forwarder's
  // own address.
  uint32_t host = 0x7F000001;
  std::string user, pass;
  // "direct", "tcp:PORT", "tcp:127.x.y.z:PORT", "socks5:PORT[:user:pass]",
  // "http:PORT".
  static Route Parse(std::string_view text);
};

// Opens a tunnel to 127.0.0.1:dest over the route, handshake included.
Fd OpenTunnel(const Route& route, uint16_t dest);

// Resident kilobytes of a process and all its descendants (forking peers
// hold tunnels in child processes); throws when the process is gone.
long TreeRssKiB(int root);

// Raises RLIMIT_NOFILE towards n (up to the hard limit).
void RaiseFileLimit(size_t n);

}  // namespace qv::bench
