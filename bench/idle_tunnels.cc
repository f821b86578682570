// Idle tunnels held at scale. One epoll thread drives every handshake with a
// bounded number in flight, so the client costs a few bytes per tunnel and
// the target's own limits are what the run finds.
#include "bench/idle_tunnels.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/bench_util.h"

#ifndef IP_BIND_ADDRESS_NO_PORT
// Linux's value for the option, for C library headers that do not define it.
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace qv::bench {

namespace {

std::vector<uint16_t> PortList(const std::string& text) {
  std::vector<uint16_t> ports;
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ',')) {
    const int p = std::stoi(item);
    if (p <= 0 || p > 65535) throw BenchError("bad port " + item);
    ports.push_back(static_cast<uint16_t>(p));
  }
  // A list is never empty, so the index arithmetic modulo its size cannot divide by zero.
  if (ports.empty()) throw BenchError("empty port list");
  return ports;
}

// Gives 0 when the process is gone, and that 0 then appears in the result line.
int ThreadCount(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The order matters: Open treats the stages strictly between Idle and Open as in flight, and Open
// and Failed as final. A new handshake stage belongs before Open.
enum class Stage : uint8_t { Idle, Connecting, Greeting, Reply, Echo, Open, Failed };

// An awaited answer must fit buf; the longest is a SOCKS 5 reply with an IPv6 address, 4 + 16 + 2
// = 22 bytes.
struct Tunnel {
  Fd fd;
  Stage stage = Stage::Idle;
  uint8_t got = 0;   // bytes of the awaited answer so far
  uint8_t want = 0;  // its length, as far as known
  unsigned char buf[24];
  Clock::time_point started;
};

// Differs between neighbouring tunnels and between passes, so a crossed or stale byte is noticed:
// tunnel 0 sends 1 and later 18, tunnel 1 starts with 132. Values repeat after 256 tunnels.
unsigned char EchoValue(size_t i, int pass) {
  return static_cast<unsigned char>(i * 131 + static_cast<size_t>(pass) * 17 + 1);
}

// A single-threaded state machine per tunnel. SOCKS 5 goes from Connecting through Greeting, Reply
// and Echo to Open; forwarding skips Greeting and Reply. inflight_ counts a tunnel from Start
// until it opens or is dropped. The first failure fills why_, which stops new starts while
// handshakes under way may finish. Carry works on the tunnels that Open has left open, so it comes
// second.
class Opener {
 public:
  Opener(const Options& o)
      : socks_(o.Get("kind") == "socks5"),
        ports_(PortList(o.Get("ports"))),
        dests_(PortList(o.Get("dests"))),
        n_(static_cast<size_t>(o.Int("tunnels", 100000))),
        inflight_max_(static_cast<size_t>(std::max(1, o.Int("inflight", 256)))),
        handshake_(std::chrono::seconds(o.Int("handshake", 10))),
        tunnels_(n_) {
    if (!socks_ && o.Get("kind") != "forward") throw BenchError("--kind forward or socks5");
    if (!socks_ && ports_.size() != dests_.size())
      throw BenchError("forwarding needs one port per origin");
    // Connections to one target port need distinct pairs of source address and port, so the local
    // port range bounds the tunnels per source. 100000 tunnels get 100000 / 16000 + 2 = 8 sources.
    const int sources = o.Int("sources", static_cast<int>(n_ / 16000 + 2));
    if (sources < 1 || sources > 250) throw BenchError("--sources 1..250");
    for (int s = 1; s <= sources; ++s) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl((127u << 24) | (2u << 8) | static_cast<unsigned>(s));
      sources_.push_back(a);
    }
    ep_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!ep_.valid()) throw BenchError(Errno("epoll_create1"));
  }

  // Opens tunnels until all are open, one fails, or the deadline passes.
  void Open(Clock::time_point deadline) {
    std::vector<epoll_event> events(512);
    for (;;) {
      while (why_.empty() && inflight_ < inflight_max_ && next_ < n_) Start(next_++);
      // Nothing in flight after the refill means that all tunnels were started and settled, or
      // that a failure stopped the starts and the rest has finished.
      if (inflight_ == 0) return;
      const auto now = Clock::now();
      if (now >= deadline) {
        Stop("the scenario's time bound ran out");
        // pending_ may still hold tunnels that opened behind a slower one; the stage test spares
        // them and keeps inflight_ from being counted down twice.
        for (size_t i : pending_)
          if (tunnels_[i].stage < Stage::Open && tunnels_[i].stage > Stage::Idle) Drop(i);
        return;
      }
      // Handshakes start in order and share one time-out: the oldest one
      // still pending is the next to run out.
      while (!pending_.empty() && tunnels_[pending_.front()].stage >= Stage::Open) pending_.pop_front();
      auto wake = deadline;
      if (!pending_.empty()) {
        const size_t i = pending_.front();
        if (tunnels_[i].started + handshake_ <= now) {
          Fail(i, "handshake not done within " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(handshake_).count()) +
                      " s");
          // Back to the top, since the next oldest may have run out as well, and after the last
          // one the loop must end rather than wait.
          continue;
        }
        wake = std::min(wake, tunnels_[i].started + handshake_);
      }
      // The cast rounds down, so without the added 1 a remaining 0.4 ms would become 0 and the
      // loop would spin until the time is reached.
      const int ms = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1);
      const int k = ::epoll_wait(ep_.get(), events.data(), static_cast<int>(events.size()), ms);
      if (k < 0) {
        if (errno == EINTR) continue;
        throw BenchError(Errno("epoll_wait"));
      }
      for (int e = 0; e < k; ++e) Advance(static_cast<size_t>(events[e].data.u64), events[e].events);
    }
  }

  // Sends one byte on every open tunnel and counts those whose byte comes
  // back within the bound; the first problem seen is kept in note.
  size_t Carry(Clock::time_point deadline, std::string& note) {
    // All bytes go out before any is collected, so the tunnels carry their traffic together. Each
    // socket joins the epoll set again here, having left it on opening; readiness is
    // level-triggered, so a byte that is back before then is still reported.
    size_t waiting = 0, carried = 0;
    for (size_t i = 0; i < n_; ++i) {
      Tunnel& t = tunnels_[i];
      if (t.stage != Stage::Open) continue;
      const unsigned char b = EchoValue(i, 1);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      if (::send(t.fd.get(), &b, 1, MSG_NOSIGNAL) != 1 ||
          epoll_ctl(ep_.get(), EPOLL_CTL_ADD, t.fd.get(), &ev) != 0) {
        if (note.empty()) note = Errno("send");
        continue;
      }
      ++waiting;
    }
    std::vector<epoll_event> events(1024);
    while (waiting > 0) {
      const auto now = Clock::now();
      if (now >= deadline) {
        if (note.empty()) note = std::to_string(waiting) + " bytes did not come back in time";
        break;
      }
      const int ms = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
      const int k = ::epoll_wait(ep_.get(), events.data(), static_cast<int>(events.size()), ms);
      if (k < 0) {
        if (errno == EINTR) continue;
        throw BenchError(Errno("epoll_wait"));
      }
      for (int e = 0; e < k; ++e) {
        const size_t i = static_cast<size_t>(events[e].data.u64);
        Tunnel& t = tunnels_[i];
        unsigned char b = 0;
        const ssize_t r = ::recv(t.fd.get(), &b, 1, 0);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // One result settles a tunnel, good or bad. A closed socket left in the set would be
        // reported again and waiting counted down twice.
        epoll_ctl(ep_.get(), EPOLL_CTL_DEL, t.fd.get(), nullptr);
        --waiting;
        if (r == 1 && b == EchoValue(i, 1)) {
          ++carried;
        } else if (note.empty()) {
          note = r == 1 ? "a different byte came back" : r == 0 ? "closed by the far side" : Errno("recv");
        }
      }
    }
    return carried;
  }

  size_t open() const { return open_; }
  const std::string& why() const { return why_; }

 private:
  // Keeps only the first reason, with the open count of that moment. A filled why_ is also what
  // tells Open to start no more.
  void Stop(const std::string& why) {
    if (why_.empty())
      why_ = why + " after " + std::to_string(open_) + " tunnels were open";
  }

  // Only for a tunnel counted in inflight_, and once. The removal from epoll may fail harmlessly
  // when the socket never got that far, as after a failed bind.
  void Drop(size_t i) {
    Tunnel& t = tunnels_[i];
    if (t.fd.valid()) epoll_ctl(ep_.get(), EPOLL_CTL_DEL, t.fd.get(), nullptr);
    t.fd.Close();
    t.stage = Stage::Failed;
    --inflight_;
  }

  void Fail(size_t i, const std::string& why) {
    Stop(why);
    Drop(i);
  }

  // An error here throws out of Open and ends the run, unlike Fail, which lets the other
  // handshakes finish.
  void Watch(size_t i, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = i;
    if (epoll_ctl(ep_.get(), op, tunnels_[i].fd.get(), &ev) != 0) throw BenchError(Errno("epoll_ctl"));
  }

  // On false the tunnel is already dropped, so callers call Await only after true; otherwise a
  // failed tunnel would get a live stage again.
  bool Send(size_t i, const void* data, size_t len) {
    // A few bytes into a fresh socket's empty buffer go at once or not at all.
    if (::send(tunnels_[i].fd.get(), data, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len)) return true;
    Fail(i, Errno("send"));
    return false;
  }

  void Await(size_t i, Stage stage, uint8_t want) {
    Tunnel& t = tunnels_[i];
    t.stage = stage;
    t.got = 0;
    t.want = want;
  }

  void Start(size_t i) {
    Tunnel& t = tunnels_[i];
    t.fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!t.fd.valid()) {
      // No Drop here: inflight_ has not been raised yet, and counting it down from 0 would wrap.
      Stop("the client could not make a socket (" + Errno("socket") + ")");
      t.stage = Stage::Failed;
      return;
    }
    t.stage = Stage::Connecting;
    ++inflight_;
    t.started = Clock::now();
    pending_.push_back(i);
    const int one = 1;
    // Puts off the choice of the local port from bind to connect, when the destination is known,
    // so one port can serve several destinations. Without it bind would reserve a port for each
    // socket.
    setsockopt(t.fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    setsockopt(t.fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in& from = sources_[i % sources_.size()];
    if (::bind(t.fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
      return Fail(i, Errno("bind"));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // SOCKS 5 uses the first port only and names the origin in its request; forwarding takes the
    // ports in turn, paired with dests by position.
    to.sin_port = htons(socks_ ? ports_[0] : ports_[i % ports_.size()]);
    // EINPROGRESS is the normal answer of a non-blocking connect. An immediate success takes the
    // same path, as the socket is then writable at once.
    if (::connect(t.fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
        errno != EINPROGRESS)
      return Fail(i, Errno("connect"));
    Watch(i, EPOLLOUT, EPOLL_CTL_ADD);
  }

  void Advance(size_t i, uint32_t events) {
    Tunnel& t = tunnels_[i];
    if (t.stage == Stage::Connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      // A failed connect wakes epoll too, so the outcome must be read from SO_ERROR.
      getsockopt(t.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return Fail(i, std::string("connect: ") + std::strerror(err));
      if (!(events & EPOLLOUT)) return;
      // Writability is dropped from here on: an idle socket is writable nearly all the time and
      // would make epoll_wait return without pause.
      Watch(i, EPOLLIN, EPOLL_CTL_MOD);
      if (socks_) {
        const unsigned char greeting[3] = {5, 1, 0};
        if (Send(i, greeting, sizeof greeting)) Await(i, Stage::Greeting, 2);
      } else {
        const unsigned char b = EchoValue(i, 0);
        if (Send(i, &b, 1)) Await(i, Stage::Echo, 1);
      }
      return;
    }
    if (t.stage != Stage::Greeting && t.stage != Stage::Reply && t.stage != Stage::Echo) return;
    // Asks only for the missing bytes, so it cannot run past the answer; a partial one stays in
    // buf until the next event.
    const ssize_t k = ::recv(t.fd.get(), t.buf + t.got, t.want - t.got, 0);
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (k < 0) return Fail(i, Errno("recv in the handshake"));
    if (k == 0) return Fail(i, "the target closed a tunnel in its handshake");
    t.got = static_cast<uint8_t>(t.got + k);
    if (t.got < t.want) return;
    switch (t.stage) {
      case Stage::Greeting: {
        if (t.buf[0] != 5 || t.buf[1] != 0) return Fail(i, "SOCKS 5 method refused");
        const uint16_t dest = dests_[i % dests_.size()];
        const unsigned char request[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(dest >> 8),
                                           static_cast<unsigned char>(dest & 0xff)};
        // Five bytes are enough to see the status and the address type, and fewer than the
        // shortest reply accepted here.
        if (Send(i, request, sizeof request)) Await(i, Stage::Reply, 5);
        return;
      }
      case Stage::Reply: {
        if (t.want == 5) {
          if (t.buf[0] != 5 || t.buf[1] != 0)
            return Fail(i, "SOCKS 5 CONNECT refused (reply " + std::to_string(t.buf[1]) + ")");
          // Address type 1 or 4; the rest of the address and the port follow.
          const size_t total = t.buf[3] == 1 ? 10 : t.buf[3] == 4 ? 22 : 0;
          if (total == 0) return Fail(i, "SOCKS 5 reply with an unexpected address type");
          // got stays at 5, so for an IPv4 reply the next recv asks for 10 - 5 = 5 bytes. A want
          // other than 5 marks this second round.
          t.want = static_cast<uint8_t>(total);
          return;
        }
        const unsigned char b = EchoValue(i, 0);
        if (Send(i, &b, 1)) Await(i, Stage::Echo, 1);
        return;
      }
      case Stage::Echo:
        if (t.buf[0] != EchoValue(i, 0)) return Fail(i, "a different byte came back");
        // An open tunnel leaves the epoll set and causes no more events, so a close by the far
        // side during the idle time is noticed only in Carry.
        epoll_ctl(ep_.get(), EPOLL_CTL_DEL, t.fd.get(), nullptr);
        t.stage = Stage::Open;
        --inflight_;
        ++open_;
        return;
      default:
        return;
    }
  }

  const bool socks_;
  const std::vector<uint16_t> ports_, dests_;
  const size_t n_, inflight_max_;
  const Clock::duration handshake_;
  std::vector<sockaddr_in> sources_;
  std::vector<Tunnel> tunnels_;
  std::deque<size_t> pending_;  // started, in order
  Fd ep_;
  size_t next_ = 0, inflight_ = 0, open_ = 0;
  std::string why_;
};

}  // namespace

// The line begins with "ok" even when fewer tunnels opened than asked for; the shortfall shows in
// the held count and in the reason at the end.
std::string RunIdleTunnels(const Options& o) {
  const int pid = o.Int("pid", 0);
  if (pid <= 0) throw BenchError("missing --pid");
  const size_t n = static_cast<size_t>(o.Int("tunnels", 100000));
  const auto t0 = Clock::now();
  const auto deadline = t0 + std::chrono::seconds(o.Int("bound", 300));
  const auto settle = std::chrono::milliseconds(o.Int("settle_ms", 1000));
  // Leaves 1024 descriptors beyond the tunnels for the client's other files.
  RaiseFileLimit(n + 1024);
  Opener opener(o);
  std::this_thread::sleep_for(settle);
  // Taken after the pause and before the first tunnel, so that the later difference is growth
  // under load. A target already gone throws here, whereas after opening it is only noted.
  const long base = TreeRssKiB(pid);

  const auto open_start = Clock::now();
  opener.Open(deadline);
  const double open_s = SecondsSince(open_start);
  const size_t held = opener.open();
  // Let the target finish what each new connection set in motion.
  std::this_thread::sleep_for(settle);
  std::string why = opener.why();
  // Stays 0 when the target has ended, and the cost per tunnel is then printed as 0.0 instead of a
  // negative number.
  long rss = 0;
  try {
    rss = TreeRssKiB(pid);
  } catch (const BenchError&) {
    // A target that ended under the load has held what it held until then.
    why += (why.empty() ? "" : "; ") + std::string("the target process ended");
  }
  const int threads = ThreadCount(pid);

  std::string carry_note;
  // Has its own time bound, so tunnels are still tested when opening has used up the first one.
  const size_t carried = opener.Carry(Clock::now() + std::chrono::seconds(o.Int("carry_bound", 120)),
                                      carry_note);
  if (!carry_note.empty()) why += (why.empty() ? "" : "; ") + ("afterwards: " + carry_note);
  // The reason must stay within one line and free of characters that could pass for column
  // separators.
  for (char& c : why)
    if (c == '\t' || c == '\n' || c == '|') c = ' ';
  char out[160];
  // Target memory is in MiB, cost per tunnel in KiB: growth from 100000 to 900000 KiB over 100000
  // tunnels prints 8.00. The reason is appended outside this buffer, so its length does not
  // matter.
  std::snprintf(out, sizeof out, "ok %zu %.2f %.1f %.2f %zu %d ", held, open_s,
                static_cast<double>(rss) / 1024,
                held && rss ? static_cast<double>(rss - base) / static_cast<double>(held) : 0.0,
                carried, threads);
  return out + why;
}

}  // namespace qv::bench
