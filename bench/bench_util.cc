// Shared pieces of the load generator.
#include "bench/bench_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <cstring>
#include <random>

namespace qv::bench {

namespace {

// Takes port and host in host order and does both byte swaps here, so callers pass plain numbers
// such as 0x7F000001.
sockaddr_in LoopbackAddress(uint16_t port, uint32_t host = INADDR_LOOPBACK) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(host);
  return a;
}

// The text comes from errno, so call it directly after the failed system call, before another one
// can overwrite the number.
[[noreturn]] void Fail(const std::string& what) {
  throw BenchError(what + ": " + std::strerror(errno));
}

// Strict: from_chars takes no leading blank or sign, and the ptr test refuses leftovers such as
// "80x". Parsing into a wider type lets 70000 reach the range test instead of wrapping to a wrong
// port. Port 0 is refused too.
uint16_t ParsePort(std::string_view text) {
  unsigned value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value == 0 || value > 65535)
    throw BenchError("bad port: " + std::string(text));
  return static_cast<uint16_t>(value);
}

// Yields at least one part, even for an empty text, which is why Route::Parse may read parts[0]
// unchecked. Empty parts are kept: "a::b" gives three. The views point into the caller's text and
// must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

void Socks5Handshake(int fd, const Route& r, uint16_t dest) {
  const bool login = !r.user.empty();
  // Offers a single method, 2 (user name and password) when the route has a user, else 0 (none),
  // so the server's choice must equal it.
  const unsigned char greeting[3] = {5, 1, static_cast<unsigned char>(login ? 2 : 0)};
  SendAll(fd, greeting, sizeof greeting);
  unsigned char choice[2];
  RecvExact(fd, choice, 2);
  if (choice[0] != 5 || choice[1] != greeting[2]) throw BenchError("SOCKS 5 method refused");
  if (login) {
    // Each length travels in one byte; a longer text would have its length cut by the cast and the
    // message would be misread.
    if (r.user.size() > 255 || r.pass.size() > 255) throw BenchError("login too long");
    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(r.user.size());
    auth += r.user;
    auth += static_cast<char>(r.pass.size());
    auth += r.pass;
    SendAll(fd, auth.data(), auth.size());
    unsigned char status[2];
    RecvExact(fd, status, 2);
    // The login answer carries its own version number, 1 rather than 5.
    if (status[0] != 1 || status[1] != 0) throw BenchError("SOCKS 5 login refused");
  }
  const unsigned char request[10] = {5,   1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(dest >> 8),
                                     static_cast<unsigned char>(dest & 0xff)};
  SendAll(fd, request, sizeof request);
  // Four bytes first, because the last of them names the address type, which decides how many more
  // follow.
  unsigned char reply[4];
  RecvExact(fd, reply, 4);
  if (reply[0] != 5 || reply[1] != 0) throw BenchError("SOCKS 5 CONNECT refused");
  size_t rest = 0;
  if (reply[3] == 1) {
    rest = 4 + 2;
  } else if (reply[3] == 4) {
    rest = 16 + 2;
  } else if (reply[3] == 3) {
    unsigned char len;
    RecvExact(fd, &len, 1);
    rest = len + 2u;
  } else {
    throw BenchError("SOCKS 5 reply with unknown address type");
  }
  char skip[64];
  RecvExact(fd, skip, rest);
}

void HttpConnectHandshake(int fd, uint16_t dest) {
  const std::string target = std::string(kLoopback) + ":" + std::to_string(dest);
  const std::string request =
      "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  SendAll(fd, request.data(), request.size());
  // Tunnel bytes behind the head stay in the socket for the next read. The minor version may be
  // anything, but " 200 " must stand at offset 8 with both blanks, so a status line ending right
  // after the code is refused.
  const std::string head = RecvHead(fd);
  // "HTTP/1.x 200 ..."
  if (head.size() < 12 || head.compare(0, 7, "HTTP/1.") != 0 || head.compare(8, 5, " 200 ") != 0)
    throw BenchError("CONNECT refused: " + head.substr(0, head.find('\r')));
}

}  // namespace

// Resetting to -1 makes a second call harmless; otherwise the destructor could close a number the
// kernel has since given to another socket.
void Fd::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// 1500 ms becomes 1 s and 500000 µs. An ms of 0 would mean no time-out at all. An expired one
// shows up as a failed recv or send, which the helpers below turn into BenchError.
void SetIoTimeouts(int fd, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Fd ListenTcp(uint16_t port, int backlog) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) Fail("socket");
  const int one = 1;
  // Lets a new run bind the port while connections of an earlier one still linger in TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = LoopbackAddress(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    Fail("bind TCP " + std::to_string(port));
  if (::listen(fd.get(), backlog) != 0) Fail("listen");
  return fd;
}

Fd BindUdp(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) Fail("socket");
  const sockaddr_in a = LoopbackAddress(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    Fail("bind UDP " + std::to_string(port));
  return fd;
}

Fd ConnectTcp(uint16_t port, uint32_t host) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) Fail("socket");
  const int one = 1;
  // Handshakes and payloads are small writes; with Nagle's algorithm on, they could wait for an
  // acknowledgement and distort the timings.
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SetIoTimeouts(fd.get(), kIoTimeoutMs);
  const sockaddr_in a = LoopbackAddress(port, host);
  // A blocking connect on loopback either completes or is refused at once;
  // SO_SNDTIMEO bounds it should the listen queue be full.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    Fail("connect to " + std::to_string(port));
  return fd;
}

void SendAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // send may take only part of the block, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an EPIPE error instead of a SIGPIPE that would end the process.
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      Fail("send");
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
}

void RecvExact(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      Fail("recv");
    }
    // An orderly close sets no errno, so this case needs its own text instead of Fail.
    if (k == 0) throw BenchError("connection closed early");
    p += k;
    n -= static_cast<size_t>(k);
  }
}

void ExpectClose(int fd) {
  char c;
  for (;;) {
    const ssize_t k = ::recv(fd, &c, 1, 0);
    if (k == 0) return;
    if (k > 0) throw BenchError("bytes after the end");
    if (errno == EINTR) continue;
    // A reset after everything arrived is still an end, but not a clean one.
    Fail("waiting for close");
  }
}

std::string RecvHead(int fd, size_t max) {
  std::string head;
  char buf[1024];
  while (head.size() < max) {
    // Peek, then take exactly up to the end of the head: bytes behind it
    // belong to the tunnel.
    const ssize_t k = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (k < 0) {
      if (errno == EINTR) continue;
      Fail("recv head");
    }
    if (k == 0) throw BenchError("connection closed in head");
    const std::string_view seen(buf, static_cast<size_t>(k));
    // The end mark may be split between two reads, so up to three bytes already taken go in front
    // of the new ones. With a head ending in CR LF CR and "\nX" arriving, the mark is found at 0
    // and take is 0 + 4 - 3 = 1, which leaves X in the socket.
    const size_t tail = head.size() >= 3 ? 3 : head.size();
    std::string window = head.substr(head.size() - tail);
    window.append(seen);
    const size_t end = window.find("\r\n\r\n");
    const size_t take = end == std::string::npos ? seen.size() : end + 4 - tail;
    head.resize(head.size() + take);
    // The peek has shown that these bytes are already there, so this read does not wait.
    RecvExact(fd, head.data() + head.size() - take, take);
    if (end != std::string::npos) return head;
  }
  throw BenchError("head too long");
}

// The fixed seed makes separate processes build the same bytes, so one can check what another
// sent.
Pattern::Pattern() : data_(kPeriod + kMaxSlice) {
  std::mt19937_64 gen(0x5175'6f72'7661'6e65ULL);
  for (size_t i = 0; i < kPeriod; i += 8) {
    const uint64_t v = gen();
    // The period is no multiple of 8: the last round starts at 1000000 and copies only 3 bytes.
    std::memcpy(data_.data() + i, &v, std::min<size_t>(8, kPeriod - i));
  }
  // Repeats the beginning behind the end, so that At can hand out a full slice even from the last
  // offset, 1000002, without wrapping.
  std::memcpy(data_.data() + kPeriod, data_.data(), kMaxSlice);
}

const Pattern& Pattern::Get() {
  static const Pattern p;
  return p;
}

// Works in slices because At guarantees only kMaxSlice contiguous bytes; a block of 1 MiB takes
// two comparisons.
bool Pattern::Matches(uint64_t off, const char* p, size_t n) const {
  while (n > 0) {
    const size_t k = std::min(n, kMaxSlice);
    if (std::memcmp(At(off), p, k) != 0) return false;
    off += k;
    p += k;
    n -= k;
  }
  return true;
}

// The colon count selects the form, so a user name or password cannot contain one:
// "socks5:1080:a:b:c" has five parts and is refused.
Route Route::Parse(std::string_view text) {
  const std::vector<std::string_view> parts = Split(text, ':');
  Route r;
  if (parts[0] == "direct" && parts.size() == 1) return r;
  if (parts.size() < 2) throw BenchError("bad route: " + std::string(text));
  if (parts[0] == "tcp" && parts.size() == 3) {
    // Another loopback address: the benchmark's traffic stays on loopback.
    in_addr a{};
    const std::string host(parts[1]);
    if (inet_pton(AF_INET, host.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
      throw BenchError("not a loopback address: " + host);
    // Back to host order, since LoopbackAddress swaps again.
    r.host = ntohl(a.s_addr);
    r.port = ParsePort(parts[2]);
    r.kind = Kind::Forward;
    return r;
  }
  r.port = ParsePort(parts[1]);
  if (parts[0] == "tcp" && parts.size() == 2) {
    r.kind = Kind::Forward;
  } else if (parts[0] == "http" && parts.size() == 2) {
    r.kind = Kind::HttpConnect;
  } else if (parts[0] == "socks5" && (parts.size() == 2 || parts.size() == 4)) {
    r.kind = Kind::Socks5;
    if (parts.size() == 4) {
      r.user = parts[2];
      r.pass = parts[3];
    }
  } else {
    throw BenchError("bad route: " + std::string(text));
  }
  return r;
}

// A Forward route ignores dest: the forwarder itself must already lead there. When a handshake
// throws, the local Fd closes the socket.
Fd OpenTunnel(const Route& route, uint16_t dest) {
  switch (route.kind) {
    case Route::Kind::Direct:
      return ConnectTcp(dest);
    case Route::Kind::Forward:
      return ConnectTcp(route.port, route.host);
    case Route::Kind::Socks5: {
      Fd fd = ConnectTcp(route.port);
      Socks5Handshake(fd.get(), route, dest);
      return fd;
    }
    case Route::Kind::HttpConnect: {
      Fd fd = ConnectTcp(route.port);
      HttpConnectHandshake(fd.get(), dest);
      return fd;
    }
  }
  throw BenchError("unknown route");
}

// Resident kilobytes of a process and all its descendants (forking peers
// hold tunnels in child processes).
long TreeRssKiB(int root) {
  // The parent links of the whole process table are gathered in one pass, then followed down from
  // root. Memory shared between processes is counted once for each of them.
  std::map<int, std::vector<int>> children;
  std::map<int, long> rss;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) {
      // Names that are not numbers, such as "self", give 0 and are skipped.
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream status(std::string("/proc/") + e->d_name + "/status");
      std::string line;
      // These values stay 0 when the process ends before its status is read, or when it has no
      // VmRSS line.
      int ppid = 0;
      long kib = 0;
      while (std::getline(status, line)) {
        if (line.rfind("PPid:", 0) == 0) ppid = std::atoi(line.c_str() + 5);
        if (line.rfind("VmRSS:", 0) == 0) kib = std::atol(line.c_str() + 6);
      }
      children[ppid].push_back(pid);
      rss[pid] = kib;
    }
    ::closedir(d);
  }
  if (!rss.count(root)) throw BenchError("target process " + std::to_string(root) + " is gone");
  long sum = 0;
  std::vector<int> todo{root};
  while (!todo.empty()) {
    const int pid = todo.back();
    todo.pop_back();
    sum += rss[pid];
    for (int c : children[pid]) todo.push_back(c);
  }
  return sum;
}

// Best effort: errors are ignored, and a limit that stays too low shows up later as a failing
// socket call. The current limit is never lowered.
void RaiseFileLimit(size_t n) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  const rlim_t want = std::min<rlim_t>(static_cast<rlim_t>(n), rl.rlim_max);
  if (rl.rlim_cur < want) {
    rl.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace qv::bench
