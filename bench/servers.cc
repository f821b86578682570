// The generator's own far ends on 127.0.0.1: an echo server (also over
// TLS), a bulk source and sink, an HTTP origin and a UDP sink. They run
// until the process is signalled.
#include "bench/servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/bench_util.h"

namespace qv::bench {

namespace {

constexpr size_t kSlice = 256 * 1024;

// Bulk and HTTP connections are served by a pool of threads that each
// accept the next connection themselves and serve it, like a threaded web
// server: a thread is started only when the last idle one takes a
// connection, and threads are kept for later connections instead of ending.
// (A thread started per connection cost this origin more CPU per request
// than the proxies under test spend on it.) The process ends by signal.
template <typename Serve>
struct AcceptPool {
  Fd listener;
  Serve serve;
  std::atomic<int> idle{0};

  void Start() {
    idle.fetch_add(1);
    std::thread([this] { Worker(); }).detach();
  }

  void Worker() {
    for (;;) {
      const int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors for a moment: let connections end, then go on.
        if (errno == EMFILE || errno == ENFILE) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        std::perror("accept");
        return;
      }
      if (idle.fetch_sub(1) == 1) Start();  // someone must stay at accept
      const int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SetIoTimeouts(c, kIoTimeoutMs);
      {
        Fd fd(c);
        try {
          serve(fd.get());
        } catch (const BenchError&) {
          // The client side reports failures; the server just drops the connection.
        }
      }
      idle.fetch_add(1);
    }
  }
};

template <typename Serve>
void StartAcceptPool(Fd listener, Serve serve) {
  // Lives as long as the process.
  auto* pool = new AcceptPool<Serve>{std::move(listener), serve};
  pool->Start();
}

// Bulk: a 16-byte command, 'D' (we send) or 'U' (we receive and verify),
// with the byte count in the last eight bytes.
void ServeBulk(int fd) {
  unsigned char cmd[16];
  RecvExact(fd, cmd, sizeof cmd);
  uint64_t size;
  std::memcpy(&size, cmd + 8, 8);
  const Pattern& pat = Pattern::Get();
  if (cmd[0] == 'D') {
    for (uint64_t off = 0; off < size;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kSlice, size - off));
      SendAll(fd, pat.At(off), n);
      off += n;
    }
    ::shutdown(fd, SHUT_WR);
    ExpectClose(fd);
  } else if (cmd[0] == 'U') {
    std::string buf(kSlice, '\0');
    uint64_t off = 0;
    bool good = true;
    while (off < size) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kSlice, size - off));
      const ssize_t k = ::recv(fd, buf.data(), want, 0);
      if (k <= 0) return;
      if (good && !pat.Matches(off, buf.data(), static_cast<size_t>(k))) good = false;
      off += static_cast<uint64_t>(k);
    }
    const uint64_t result = good ? size : UINT64_MAX;
    SendAll(fd, &result, sizeof result);
    ExpectClose(fd);
  }
}

// Echo over TLS, a thread per connection from the accept pool: held
// connections wait without a time-out, as those of the plain echo do.
SSL_CTX* g_tls_echo = nullptr;

void ServeTlsEcho(int fd) {
  SetIoTimeouts(fd, 0);
  SSL* ssl = SSL_new(g_tls_echo);
  if (ssl == nullptr) return;
  char buf[16384];
  if (SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
    for (;;) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0 || SSL_write(ssl, buf, n) != n) break;
    }
  }
  SSL_free(ssl);
}

SSL_CTX* TlsEchoContext(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw BenchError("TLS echo: cannot use " + cert + " and " + key);
  return ctx;
}

// HTTP origin: "GET /<bytes>" answers that many pattern bytes; keeps the
// connection unless the request asks to close it.
void ServeHttp(int fd) {
  std::string in;
  char buf[16384];
  for (;;) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > 16384) return;
      const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
      if (k <= 0) return;  // closed, or idle past the time-out
      in.append(buf, static_cast<size_t>(k));
    }
    const std::string head = in.substr(0, end + 4);
    in.erase(0, end + 4);

    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    const size_t eol = head.find("\r\n");
    if (sp1 == std::string::npos || sp2 == std::string::npos || sp2 > eol) return;
    const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = head.substr(sp2 + 1, eol - sp2 - 1);
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    bool close = lower.find("\r\nconnection: close") != std::string::npos;
    if (version == "HTTP/1.0" && lower.find("\r\nconnection: keep-alive") == std::string::npos)
      close = true;

    // The path may come in absolute form from a proxy that passes it on.
    const size_t slash = path.rfind('/');
    uint64_t size = 0;
    if (slash == std::string::npos || path.size() == slash + 1) return;
    for (size_t i = slash + 1; i < path.size(); ++i) {
      if (path[i] < '0' || path[i] > '9' || size > (1ULL << 40)) return;
      size = size * 10 + static_cast<uint64_t>(path[i] - '0');
    }
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                      std::to_string(size) + (close ? "\r\nConnection: close" : "") + "\r\n\r\n";
    const Pattern& pat = Pattern::Get();
    // Small answers go out in one write, like a real server's.
    if (size <= kSlice) {
      out.append(pat.At(0), static_cast<size_t>(size));
      SendAll(fd, out.data(), out.size());
    } else {
      SendAll(fd, out.data(), out.size());
      for (uint64_t off = 0; off < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kSlice, size - off));
        SendAll(fd, pat.At(off), n);
        off += n;
      }
    }
    if (close) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
  }
}

// Echo on one epoll thread: thousands of idle tunnels cost it nothing, and
// a client that stops reading only stops its own connection.
void EchoLoop(std::vector<Fd> listeners) {
  Fd ep(::epoll_create1(EPOLL_CLOEXEC));
  struct Conn {
    Fd fd;
    std::string pending;
  };
  std::unordered_map<int, Conn> conns;
  auto is_listener = [&](int fd) {
    for (const Fd& l : listeners)
      if (l.get() == fd) return true;
    return false;
  };
  for (const Fd& l : listeners) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = l.get();
    epoll_ctl(ep.get(), EPOLL_CTL_ADD, l.get(), &ev);
  }
  std::vector<char> buf(65536);
  epoll_event events[256];
  for (;;) {
    const int n = ::epoll_wait(ep.get(), events, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("epoll_wait");
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (is_listener(fd)) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) {
          // Out of descriptors: the connection stays queued; give closing
          // ones a moment instead of spinning on the ready listener.
          if (errno == EMFILE || errno == ENFILE)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        const int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event cev{};
        cev.events = EPOLLIN;
        cev.data.fd = c;
        epoll_ctl(ep.get(), EPOLL_CTL_ADD, c, &cev);
        conns.emplace(c, Conn{Fd(c), {}});
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn& conn = it->second;
      bool drop = false;
      if (conn.pending.empty()) {
        const ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
        if (k > 0) {
          conn.pending.assign(buf.data(), static_cast<size_t>(k));
        } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
          drop = true;
        }
      }
      if (!drop && !conn.pending.empty()) {
        const ssize_t k = ::send(fd, conn.pending.data(), conn.pending.size(), MSG_NOSIGNAL);
        if (k > 0) {
          conn.pending.erase(0, static_cast<size_t>(k));
        } else if (k < 0 && errno != EAGAIN && errno != EINTR) {
          drop = true;
        }
        epoll_event cev{};
        // Stop reading while bytes wait to go back out.
        cev.events = conn.pending.empty() ? EPOLLIN : EPOLLOUT;
        cev.data.fd = fd;
        if (!drop) epoll_ctl(ep.get(), EPOLL_CTL_MOD, fd, &cev);
      }
      if (drop) {
        epoll_ctl(ep.get(), EPOLL_CTL_DEL, fd, nullptr);
        conns.erase(it);
      }
    }
  }
}

// UDP sink: checks order and content of every datagram of a run and answers
// each one to its source, so a forwarder carries requests and replies.
void UdpSinkLoop(Fd sock) {
  const Pattern& pat = Pattern::Get();
  uint64_t run = 0, expected = 0;
  bool bad = false;
  std::vector<char> buf(65536);
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t k = ::recvfrom(sock.get(), buf.data(), buf.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (k < 0) {
      if (errno == EINTR) continue;
      std::perror("recv UDP");
      return;
    }
    if (static_cast<size_t>(k) < sizeof(UdpHeader)) continue;
    UdpHeader h;
    std::memcpy(&h, buf.data(), sizeof h);
    if (h.magic != UdpHeader::kMagic) continue;
    if (h.run != run) {
      run = h.run;
      expected = 0;
      bad = false;
    }
    const size_t body = static_cast<size_t>(k) - sizeof h;
    if (h.seq != expected || body != h.body ||
        !pat.Matches(h.seq * 131, buf.data() + sizeof h, body))
      bad = true;
    expected = h.seq + 1;
    UdpAck ack{run, expected, bad ? 1u : 0u, 0};
    ::sendto(sock.get(), &ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

}  // namespace

namespace {

// Every thread started after this inherits the mask; the main thread alone
// takes the stop signals.
sigset_t BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stop;
}

// Until a stop signal, or the lifetime is over should whoever started the
// process be gone without a word. The loops block in the kernel without an
// end of their own; the process end closes every socket.
[[noreturn]] void WaitForStop(const sigset_t& stop, long lifetime_s) {
  const timespec lifetime{lifetime_s, 0};
  sigtimedwait(&stop, nullptr, &lifetime);
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

void ServeEcho(const std::vector<uint16_t>& ports, long lifetime_s) {
  const sigset_t stop = BlockStopSignals();
  // One descriptor per held connection, as many as the hard limit allows.
  RaiseFileLimit(SIZE_MAX);
  std::vector<Fd> listeners;
  for (uint16_t p : ports) listeners.push_back(ListenTcp(p, 4096));
  std::thread(EchoLoop, std::move(listeners)).detach();
  std::printf("serving echo on %zu ports\n", ports.size());
  std::fflush(stdout);
  WaitForStop(stop, lifetime_s);
}

void Serve(const ServePorts& ports) {
  const sigset_t stop = BlockStopSignals();
  RaiseFileLimit(65536);
  Pattern::Get();

  std::vector<std::thread> loops;
  {
    std::vector<Fd> echo;
    echo.push_back(ListenTcp(ports.echo, 4096));
    loops.emplace_back(EchoLoop, std::move(echo));
  }
  StartAcceptPool(ListenTcp(ports.bulk, 4096), &ServeBulk);
  StartAcceptPool(ListenTcp(ports.http, 4096), &ServeHttp);
  if (ports.tls_echo != 0) {
    g_tls_echo = TlsEchoContext(ports.tls_cert, ports.tls_key);
    StartAcceptPool(ListenTcp(ports.tls_echo, 4096), &ServeTlsEcho);
  }
  Fd udp = BindUdp(ports.udp);
  const int big = 4 << 20;
  setsockopt(udp.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  loops.emplace_back(UdpSinkLoop, std::move(udp));
  std::printf("serving echo %u bulk %u http %u udp %u\n", ports.echo, ports.bulk, ports.http,
              ports.udp);
  std::fflush(stdout);

  WaitForStop(stop, ports.lifetime_s);
}

}  // namespace qv::bench
