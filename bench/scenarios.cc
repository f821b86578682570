// The measured scenarios. Each runs bounded in count and time, verifies every
// byte it gets back, and reports either "ok <figures>" or "fail <reason>".
#include "bench/scenarios.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "bench/bench_util.h"
#include "bench/idle_tunnels.h"
#include "bench/servers.h"

namespace qv::bench {

namespace {

constexpr size_t kSlice = 256 * 1024;

// First error of a multi-threaded run; the others stop at their next step.
class Failure {
 public:
  void Set(const std::string& why) {
    std::scoped_lock lock(mu_);
    if (!failed_.exchange(true)) why_ = why;
  }
  bool failed() const { return failed_.load(); }
  std::string why() const {
    std::scoped_lock lock(mu_);
    return why_;
  }

 private:
  mutable std::mutex mu_;
  std::atomic<bool> failed_{false};
  std::string why_;
};

void CheckDeadline(Clock::time_point deadline) {
  if (Clock::now() > deadline) throw BenchError("run took longer than its bound");
}

// One thread per client, each returning how many it did: their sum per
// second of the whole run (times `scale`, with `decimals` places), or the
// first failure (which the others see and stop at).
template <typename Client>
std::string RateOverClients(int clients, Failure& failure, Client client, double scale = 1.0,
                            int decimals = 0) {
  std::atomic<uint64_t> done{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      try {
        done += client(i);
      } catch (const std::exception& e) {
        failure.Set(e.what());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double secs = SecondsSince(t0);
  if (failure.failed()) return "fail " + failure.why();
  char out[64];
  std::snprintf(out, sizeof out, "ok %.*f", decimals, static_cast<double>(done.load()) / secs * scale);
  return out;
}

// --- bulk ---

void BulkStream(const Route& route, uint16_t dest, bool download, uint64_t size,
                Clock::time_point deadline) {
  Fd fd = OpenTunnel(route, dest);
  unsigned char cmd[16] = {static_cast<unsigned char>(download ? 'D' : 'U')};
  std::memcpy(cmd + 8, &size, 8);
  SendAll(fd.get(), cmd, sizeof cmd);
  const Pattern& pat = Pattern::Get();
  if (download) {
    std::vector<char> buf(kSlice);
    uint64_t off = 0;
    while (off < size) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kSlice, size - off));
      const ssize_t k = ::recv(fd.get(), buf.data(), want, 0);
      if (k < 0) throw BenchError(std::string("recv: ") + std::strerror(errno));
      if (k == 0) throw BenchError("closed after " + std::to_string(off) + " bytes");
      if (!pat.Matches(off, buf.data(), static_cast<size_t>(k)))
        throw BenchError("corrupted byte near offset " + std::to_string(off));
      off += static_cast<uint64_t>(k);
      CheckDeadline(deadline);
    }
    // The source closes behind the last byte; the relay must pass that on.
    ExpectClose(fd.get());
  } else {
    for (uint64_t off = 0; off < size;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kSlice, size - off));
      SendAll(fd.get(), pat.At(off), n);
      off += n;
      CheckDeadline(deadline);
    }
    uint64_t result = 0;
    RecvExact(fd.get(), &result, sizeof result);
    if (result != size) throw BenchError("sink saw corrupted or missing bytes");
  }
}

std::string RunBulk(const Options& o) {
  const Route route = Route::Parse(o.Get("via"));
  const uint16_t dest = o.Port("dest");
  const bool download = o.Get("dir") == "down";
  const int streams = o.Int("streams", 1);
  const uint64_t total = static_cast<uint64_t>(o.Int("mib", 256)) << 20;
  const uint64_t each = total / static_cast<uint64_t>(streams);
  const auto deadline = Clock::now() + std::chrono::seconds(o.Int("bound", 60));

  Failure failure;
  return RateOverClients(
      streams, failure,
      [&](int) {
        BulkStream(route, dest, download, each, deadline);
        return each;
      },
      1.0 / (1 << 20), 1);
}

// --- connection rate ---

void EchoOneByte(int fd, unsigned char value) {
  SendAll(fd, &value, 1);
  unsigned char back = 0;
  RecvExact(fd, &back, 1);
  if (back != value) throw BenchError("echo returned a different byte");
}

std::string RunConnRate(const Options& o) {
  const Route route = Route::Parse(o.Get("via"));
  const uint16_t dest = o.Port("dest");
  const int clients = o.Int("clients", 1);
  const double seconds = o.Double("seconds", 2.0);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  // The per-connection count bound keeps a runaway loop finite.
  constexpr uint64_t kMaxPerClient = 10'000'000;

  Failure failure;
  return RateOverClients(clients, failure, [&](int i) {
    uint64_t n = 0;
    while (n < kMaxPerClient && !failure.failed() && Clock::now() < end) {
      Fd fd = OpenTunnel(route, dest);
      EchoOneByte(fd.get(), static_cast<unsigned char>(n * 31 + static_cast<uint64_t>(i)));
      ++n;
    }
    return n;
  });
}

// --- latency ---

std::string RunLatency(const Options& o) {
  const Route route = Route::Parse(o.Get("via"));
  const uint16_t dest = o.Port("dest");
  const size_t size = static_cast<size_t>(o.Int("size", 1));
  const int count = o.Int("count", 2000);
  const auto deadline = Clock::now() + std::chrono::seconds(o.Int("bound", 60));
  constexpr int kWarmUp = 200;

  Fd fd = OpenTunnel(route, dest);
  const Pattern& pat = Pattern::Get();
  std::vector<char> back(size);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  for (int i = 0; i < kWarmUp + count; ++i) {
    const uint64_t off = static_cast<uint64_t>(i) * 7;
    const auto t = Clock::now();
    SendAll(fd.get(), pat.At(off), size);
    RecvExact(fd.get(), back.data(), size);
    const double rtt = std::chrono::duration<double, std::micro>(Clock::now() - t).count();
    if (!pat.Matches(off, back.data(), size)) throw BenchError("echo corrupted");
    if (i >= kWarmUp) us.push_back(rtt);
    CheckDeadline(deadline);
  }
  std::sort(us.begin(), us.end());
  const double median = us[us.size() / 2];
  const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  char out[64];
  std::snprintf(out, sizeof out, "ok %.1f %.1f", median, p99);
  return out;
}

// --- memory per idle tunnel ---

std::string RunMemory(const Options& o) {
  const Route route = Route::Parse(o.Get("via"));
  const uint16_t dest = o.Port("dest");
  const int pid = o.Int("pid", 0);
  std::vector<int> steps;
  {
    std::stringstream list(o.Get("tunnels"));
    std::string item;
    while (std::getline(list, item, ',')) steps.push_back(std::stoi(item));
  }
  if (steps.empty() || !std::is_sorted(steps.begin(), steps.end()))
    throw BenchError("tunnels: ascending counts");
  RaiseFileLimit(static_cast<size_t>(steps.back()) + 256);
  const auto deadline = Clock::now() + std::chrono::seconds(o.Int("bound", 180));
  const auto settle = std::chrono::milliseconds(o.Int("settle_ms", 1000));

  std::this_thread::sleep_for(settle);
  const long base = TreeRssKiB(pid);
  std::vector<Fd> open;
  open.reserve(static_cast<size_t>(steps.back()));
  std::string out = "ok";
  const int openers = o.Int("openers", 8);
  for (int step : steps) {
    // Several openers at once: a target that accepts in parallel is not
    // held to the pace of one client.
    Failure failure;
    std::mutex mu;
    std::atomic<int> claimed{static_cast<int>(open.size())};
    std::vector<std::thread> threads;
    for (int t = 0; t < openers; ++t) {
      threads.emplace_back([&] {
        try {
          while (!failure.failed() && claimed.fetch_add(1) < step) {
            Fd fd = OpenTunnel(route, dest);
            // One echoed byte proves the tunnel reaches the far end.
            EchoOneByte(fd.get(), static_cast<unsigned char>(fd.get()));
            std::scoped_lock lock(mu);
            open.push_back(std::move(fd));
            CheckDeadline(deadline);
          }
        } catch (const std::exception& e) {
          failure.Set(e.what());
        }
      });
    }
    for (std::thread& t : threads) t.join();
    if (failure.failed()) throw BenchError(failure.why());
    // Let the target finish what each new connection set in motion.
    std::this_thread::sleep_for(settle);
    const long now = TreeRssKiB(pid);
    char figure[32];
    std::snprintf(figure, sizeof figure, " %.2f",
                  static_cast<double>(now - base) / static_cast<double>(step));
    out += figure;
  }
  // Every tunnel must still work after the count was taken.
  for (size_t i = 0; i < open.size(); ++i) EchoOneByte(open[i].get(), static_cast<unsigned char>(i + 1));
  return out;
}

// --- HTTP relay ---

// A kept-alive connection that the server closed before answering: HTTP
// clients send the request again on a new connection.
struct ClosedIdle : BenchError {
  ClosedIdle() : BenchError("closed before a response head") {}
};

// Buffered reading of one client connection's responses.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  std::string Head() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n", pos_)) == std::string::npos) {
      if (buf_.size() - pos_ > 16384) throw BenchError("response head too long");
      if (!Fill()) {
        if (buf_.size() == pos_) throw ClosedIdle();
        throw BenchError("closed inside a response head");
      }
    }
    std::string head = buf_.substr(pos_, end + 4 - pos_);
    pos_ = end + 4;
    return head;
  }
  // Takes up to max body bytes; false once the peer closed with none left.
  bool Take(std::string& out, size_t max) {
    if (pos_ == buf_.size() && !Fill()) return false;
    const size_t n = std::min(max, buf_.size() - pos_);
    out.assign(buf_, pos_, n);
    pos_ += n;
    return true;
  }
  bool Empty() const { return pos_ == buf_.size(); }

 private:
  bool Fill() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char tmp[65536];
    const ssize_t k = ::recv(fd_, tmp, sizeof tmp, 0);
    // A reset counts as a close: between responses it is the server's way of
    // ending a kept-alive connection, inside one the caller sees it cut short.
    if (k < 0 && errno == ECONNRESET) return false;
    if (k < 0) throw BenchError(std::string("recv: ") + std::strerror(errno));
    if (k == 0) return false;
    buf_.append(tmp, static_cast<size_t>(k));
    return true;
  }
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// One request and its verified response; false when the connection must not
// be used again.
bool HttpExchange(int fd, Reader& r, const std::string& request, uint64_t size, bool reused) {
  try {
    SendAll(fd, request.data(), request.size());
  } catch (const BenchError&) {
    if (reused) throw ClosedIdle();
    throw;
  }
  const std::string head = Lower(r.Head());
  if (head.compare(0, 7, "http/1.") != 0 || head.compare(8, 5, " 200 ") != 0)
    throw BenchError("status: " + head.substr(0, head.find('\r')));
  const size_t cl = head.find("\r\ncontent-length:");
  const bool keep = head.find("\r\nconnection: close") == std::string::npos &&
                    head.find("\r\nproxy-connection: close") == std::string::npos &&
                    (head.compare(0, 8, "http/1.1") == 0 ||
                     head.find("connection: keep-alive") != std::string::npos) &&
                    cl != std::string::npos;
  const Pattern& pat = Pattern::Get();
  uint64_t got = 0;
  std::string piece;
  while (cl == std::string::npos || got < size) {
    if (!r.Take(piece, static_cast<size_t>(std::min<uint64_t>(kSlice, size - got + 1)))) break;
    if (got + piece.size() > size) throw BenchError("body longer than the object");
    if (!pat.Matches(got, piece.data(), piece.size())) throw BenchError("body corrupted");
    got += piece.size();
  }
  if (got != size) throw BenchError("body cut short");
  if (cl != std::string::npos && std::strtoull(head.c_str() + cl + 17, nullptr, 10) != size)
    throw BenchError("wrong Content-Length");
  return keep && r.Empty();
}

std::string RunHttp(const Options& o) {
  const std::string via = o.Get("via");
  const Route route = Route::Parse(via);
  if (route.kind != Route::Kind::Direct && route.kind != Route::Kind::HttpConnect)
    throw BenchError("http needs an http or direct route");
  const uint16_t dest = o.Port("dest");
  const uint64_t size = static_cast<uint64_t>(o.Int("bytes", 1024));
  const int clients = o.Int("clients", 8);
  const double seconds = o.Double("seconds", 2.0);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  const auto deadline = end + std::chrono::seconds(30);
  const std::string hostPort = std::string(kLoopback) + ":" + std::to_string(dest);
  // A proxy gets the absolute URI, the origin the path alone.
  const std::string target = (route.kind == Route::Kind::Direct ? "" : "http://" + hostPort) +
                             "/" + std::to_string(size);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + hostPort +
                              "\r\nUser-Agent: qv_bench\r\nAccept: */*\r\n\r\n";
  const uint16_t connectPort = route.kind == Route::Kind::Direct ? dest : route.port;

  Failure failure;
  return RateOverClients(clients, failure, [&](int) {
    uint64_t n = 0;
    while (!failure.failed() && Clock::now() < end) {
      Fd fd = ConnectTcp(connectPort);
      Reader r(fd.get());
      bool keep = true;
      bool reused = false;
      while (keep && !failure.failed() && Clock::now() < end) {
        try {
          keep = HttpExchange(fd.get(), r, request, size, reused);
        } catch (const ClosedIdle&) {
          // Only a reused connection may be closed that way; a fresh
          // one that closes unanswered is a failure.
          if (!reused) throw;
          break;
        }
        reused = true;
        ++n;
        CheckDeadline(deadline);
      }
    }
    return n;
  });
}

// --- UDP ---

std::string RunUdp(const Options& o) {
  // "direct" or "udp:PORT" (a forwarder that sends on to the sink).
  const std::string via = o.Get("via");
  const uint16_t dest = o.Port("dest");
  uint16_t sendPort = dest;
  if (via != "direct") {
    if (via.rfind("udp:", 0) != 0) throw BenchError("udp needs a udp:PORT or direct route");
    sendPort = static_cast<uint16_t>(std::stoi(via.substr(4)));
  }
  const uint64_t count = static_cast<uint64_t>(o.Int("count", 100000));
  const size_t body = static_cast<size_t>(o.Int("size", 256));
  const uint64_t window = static_cast<uint64_t>(o.Int("window", 64));
  if (body + sizeof(UdpHeader) > 65000) throw BenchError("datagram too large");
  const auto deadline = Clock::now() + std::chrono::seconds(o.Int("bound", 60));

  // Replies come back on the sending socket, from the forwarder (or the sink).
  Fd out(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(sendPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(out.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    throw BenchError("connect UDP");

  UdpHeader h{};
  h.magic = UdpHeader::kMagic;
  h.body = static_cast<uint16_t>(body);
  h.run = std::random_device{}() | (static_cast<uint64_t>(std::random_device{}()) << 32);
  h.total = count;
  const Pattern& pat = Pattern::Get();
  std::vector<char> dgram(sizeof h + body);

  uint64_t sent = 0, acked = 0;
  const auto t0 = Clock::now();
  while (acked < count) {
    // Keep at most `window` datagrams unacknowledged: a forwarder is measured
    // at the rate it delivers, not at the rate its queue overflows.
    while (sent < count && sent - acked < window) {
      h.seq = sent;
      std::memcpy(dgram.data(), &h, sizeof h);
      std::memcpy(dgram.data() + sizeof h, pat.At(sent * 131), body);
      if (::send(out.get(), dgram.data(), dgram.size(), 0) < 0)
        throw BenchError(std::string("send UDP: ") + std::strerror(errno));
      ++sent;
    }
    pollfd p{out.get(), POLLIN, 0};
    // A datagram lost on the way stalls the window: that is a failed run.
    if (::poll(&p, 1, 2000) <= 0) throw BenchError("no acknowledgement within 2 s");
    UdpAck a;
    while (::recv(out.get(), &a, sizeof a, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof a)) {
      if (a.run != h.run) continue;
      if (a.bad) throw BenchError("datagram lost, reordered or corrupted");
      acked = std::max(acked, a.next);
    }
    CheckDeadline(deadline);
  }
  const double secs = SecondsSince(t0);
  char text[64];
  std::snprintf(text, sizeof text, "ok %.0f", static_cast<double>(count) / secs);
  return text;
}

// --- login flood ---

// Ticks of CPU (user + system) a process has used so far.
long ProcessCpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which sits in parentheses and may hold blanks.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) throw BenchError("no /proc stat for pid " + std::to_string(pid));
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state ... cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

// A TCP connection to the proxy from a chosen loopback source address.
Fd ConnectFrom(const std::string& from, uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw BenchError("socket failed");
  SetIoTimeouts(fd.get(), kIoTimeoutMs);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw BenchError("bind " + from + ": " + std::strerror(errno));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, kLoopback, &to.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    throw BenchError(std::string("connect: ") + std::strerror(errno));
  return fd;
}

// One SOCKS 5 login attempt; true when accepted.
bool Socks5Login(int fd, const std::string& user, const std::string& pass) {
  std::string hello("\x05\x01\x02", 3);
  hello += '\x01';
  hello += static_cast<char>(user.size());
  hello += user;
  hello += static_cast<char>(pass.size());
  hello += pass;
  SendAll(fd, hello.data(), hello.size());
  unsigned char reply[4];
  RecvExact(fd, reply, 2);
  if (reply[0] != 5 || reply[1] != 2) throw BenchError("no password method offered");
  RecvExact(fd, reply + 2, 2);
  return reply[3] == 0;
}

// Peer addresses 127.0.0.10 and up send wrong passwords as fast as they can;
// meanwhile an honest first login comes from 127.0.0.200. Reports the cores
// the gateway used on average and the honest login's time in milliseconds.
std::string RunLoginFlood(const Options& o) {
  const Route route = Route::Parse(o.Get("via"));
  if (route.kind != Route::Kind::Socks5 || route.user.empty())
    throw BenchError("login flood needs a socks5:PORT:user:pass route");
  const int pid = o.Int("pid", 0);
  if (pid <= 0) throw BenchError("login flood needs --pid");
  const int attackers = o.Int("attackers", 8);
  const double seconds = o.Double("seconds", 10.0);
  const double honest_after = o.Double("honest-after", seconds / 2);
  constexpr uint64_t kMaxPerAttacker = 10'000'000;

  Failure failure;
  std::atomic<bool> stop{false};
  const long ticks0 = ProcessCpuTicks(pid);
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < attackers; ++i) {
    threads.emplace_back([&, i] {
      const std::string from = "127.0.0." + std::to_string(10 + i);
      try {
        for (uint64_t n = 0; n < kMaxPerAttacker && !stop.load() && !failure.failed(); ++n) {
          Fd fd = ConnectFrom(from, route.port);
          if (Socks5Login(fd.get(), route.user, route.pass + "-wrong"))
            throw BenchError("a wrong password was accepted");
        }
      } catch (const std::exception& e) {
        failure.Set(e.what());
      }
    });
  }
  double honest_ms = -1;
  try {
    std::this_thread::sleep_for(std::chrono::duration<double>(honest_after));
    const auto h0 = Clock::now();
    Fd fd = ConnectFrom("127.0.0.200", route.port);
    if (!Socks5Login(fd.get(), route.user, route.pass)) throw BenchError("the honest login was refused");
    honest_ms = SecondsSince(h0) * 1000;
    const auto left = std::chrono::duration<double>(seconds) - (Clock::now() - t0);
    if (left.count() > 0) std::this_thread::sleep_for(left);
  } catch (const std::exception& e) {
    failure.Set(e.what());
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  const double secs = SecondsSince(t0);
  const long ticks = ProcessCpuTicks(pid) - ticks0;
  if (failure.failed()) return "fail " + failure.why();
  char out[64];
  std::snprintf(out, sizeof out, "ok %.2f %.1f",
                static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / secs,
                honest_ms);
  return out;
}

}  // namespace

std::string Options::Get(const std::string& key) const {
  const auto it = values.find(key);
  if (it == values.end()) throw BenchError("missing --" + key);
  return it->second;
}

int Options::Int(const std::string& key, int fallback) const {
  const auto it = values.find(key);
  return it == values.end() ? fallback : std::stoi(it->second);
}

double Options::Double(const std::string& key, double fallback) const {
  const auto it = values.find(key);
  return it == values.end() ? fallback : std::stod(it->second);
}

uint16_t Options::Port(const std::string& key) const {
  const int p = std::stoi(Get(key));
  if (p <= 0 || p > 65535) throw BenchError("bad port in --" + key);
  return static_cast<uint16_t>(p);
}

std::string RunScenario(const std::string& name, const Options& o) {
  try {
    if (name == "bulk") return RunBulk(o);
    if (name == "connrate") return RunConnRate(o);
    if (name == "latency") return RunLatency(o);
    if (name == "memory") return RunMemory(o);
    if (name == "http") return RunHttp(o);
    if (name == "udp") return RunUdp(o);
    if (name == "loginflood") return RunLoginFlood(o);
    if (name == "idle") return RunIdleTunnels(o);
    return "fail unknown scenario " + name;
  } catch (const std::exception& e) {
    return std::string("fail ") + e.what();
  }
}

}  // namespace qv::bench
