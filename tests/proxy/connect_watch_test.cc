// Outbound connects that watch the client they serve: an interrupt or a
// hang-up of the client ends the wait for a silent remote, a half-close does
// not; and every server that connects on a client's behalf (SOCKS, HTTP proxy,
// mapped port) can be deactivated while a connect or handshake hangs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mapper/tcp_relay.h"
#include "net/connection.h"
#include "net/socket.h"
#include "net/tcp_client.h"
#include "net/tcp_server.h"
#include "proxy/http_proxy_server.h"
#include "proxy/socks_server.h"
#include "tests/support/silent_remote.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// Every blocking receive and wait of the test peers ends after this long.
constexpr int kTimeoutMs = 10000;
// Deactivation must end far below the connect bounds (30 s and 120 s) of the
// servers: a liveness check, generous for slow sanitizer builds.
constexpr auto kDeactivateBound = std::chrono::seconds(10);

// Owns a descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A listening socket on 127.0.0.1, port picked by the system.
Fd Listen(int backlog) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.get(), backlog) != 0)
    return Fd();
  return fd;
}

// A blocking client with receive and send time-outs; invalid on failure.
Fd Connect(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{kTimeoutMs / 1000, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a = Loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

// Accepts one connection within the time-out; invalid when none came.
Fd AcceptOne(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  if (::poll(&p, 1, kTimeoutMs) != 1) return Fd();
  return Fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
}

bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Exactly n bytes, or fewer on close, error or time-out.
std::string RecvExact(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// Everything until the peer closes (or the time-out).
std::string RecvAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return out;
    out.append(buf, static_cast<size_t>(r));
  }
}

using test::SilentRemote;

// One connected pair on loopback: our side as a Connection (what a server
// would watch) and the client's raw socket.
struct WatchedPair {
  std::unique_ptr<net::Connection> ours;
  Fd peer;
};

WatchedPair MakePair() {
  Fd l = Listen(4);
  WatchedPair p;
  p.peer = Connect(PortOf(l.get()));
  Fd accepted = AcceptOne(l.get());
  if (accepted.get() < 0) return p;
  p.ours = std::make_unique<net::Connection>(net::Socket(accepted.release()));
  return p;
}

// --- ConnectTcp with a watched connection ---

enum class Outcome { Connected, TimedOut, NotConnected, OtherError };

struct WatchCase {
  const char* name;
  bool silent_target;
  std::function<void(WatchedPair&)> act;  // what happens to the watched client
  Outcome expected;
};

TEST(ConnectWatchTest, WatchedConnectionDecidesWhetherTheConnectGoesOn) {
  SilentRemote silent;
  if (!silent.silent()) GTEST_SKIP() << "the kernel completes connects to a full backlog";
  Fd open_target = Listen(8);
  ASSERT_GE(open_target.get(), 0);

  const WatchCase kCases[] = {
      {"half-closed client, open target", false,
       [](WatchedPair& p) { ::shutdown(p.peer.get(), SHUT_WR); }, Outcome::Connected},
      // Only the bound ends it: a client waiting for its answer is no reason.
      {"half-closed client, silent target", true,
       [](WatchedPair& p) { ::shutdown(p.peer.get(), SHUT_WR); }, Outcome::TimedOut},
      {"client sent data, silent target", true,
       [](WatchedPair& p) { SendAll(p.peer.get(), "request"); }, Outcome::TimedOut},
      {"client reset, silent target", true,
       [](WatchedPair& p) {
         linger l{1, 0};
         ::setsockopt(p.peer.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
         p.peer = Fd();
       },
       Outcome::NotConnected},
      {"closed on our side, silent target", true, [](WatchedPair& p) { p.ours->Disconnect(); },
       Outcome::NotConnected},
      {"interrupted before the connect, silent target", true,
       [](WatchedPair& p) { p.ours->Interrupt(); }, Outcome::NotConnected},
  };
  for (const WatchCase& c : kCases) {
    SCOPED_TRACE(c.name);
    WatchedPair pair = MakePair();
    ASSERT_TRUE(pair.ours);
    c.act(pair);
    // The peer's close or reset must have arrived before we look at it.
    if (c.expected == Outcome::NotConnected && pair.peer.get() < 0) {
      pollfd p{pair.ours->fd(), 0, 0};
      ASSERT_EQ(::poll(&p, 1, kTimeoutMs), 1);
    }
    const uint16_t port = c.silent_target ? silent.port() : PortOf(open_target.get());
    Outcome got = Outcome::Connected;
    std::string message;
    try {
      auto conn = net::ConnectTcp("127.0.0.1", port, net::IPVersion::V4,
                                  c.expected == Outcome::TimedOut ? 300 : 20000, pair.ours.get());
    } catch (const net::NotConnected&) {
      got = Outcome::NotConnected;
    } catch (const net::NetError& e) {
      got = e.err() == ETIMEDOUT ? Outcome::TimedOut : Outcome::OtherError;
      message = e.what();
    }
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.expected)) << message;
  }
}

TEST(ConnectWatchTest, InterruptFromAnotherThreadEndsAHangingConnect) {
  SilentRemote silent;
  if (!silent.silent()) GTEST_SKIP() << "the kernel completes connects to a full backlog";
  WatchedPair pair = MakePair();
  ASSERT_TRUE(pair.ours);
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::thread stopper([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
    lock.unlock();
    pair.ours->Interrupt();
  });
  const auto begin = Clock::now();
  {
    std::scoped_lock lock(mu);
    started = true;
  }
  cv.notify_all();
  EXPECT_THROW(net::ConnectTcp("127.0.0.1", silent.port(), net::IPVersion::V4, 20000,
                               pair.ours.get()),
               net::NotConnected);
  EXPECT_LT(Clock::now() - begin, kDeactivateBound);
  stopper.join();
}

// --- servers deactivated while a worker connects on a client's behalf ---

// Set by a server event on the worker just before it starts connecting.
class Signal {
 public:
  void Set() {
    std::scoped_lock lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kTimeoutMs), [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Deactivates the server and checks it came back well before any connect
// bound; the client then sees its connection closed.
void ExpectPromptDeactivation(net::TcpServer& server, int client_fd) {
  const auto begin = Clock::now();
  server.Deactivate();
  EXPECT_LT(Clock::now() - begin, kDeactivateBound);
  char c;
  EXPECT_LE(::recv(client_fd, &c, 1, 0), 0);  // closed, not timed out with data
}

std::string Byte(int b) { return std::string(1, static_cast<char>(b)); }

std::string Socks5Connect(uint16_t port) {
  std::string r = Byte(5) + Byte(1) + Byte(0);                      // no authentication
  r += Byte(5) + Byte(1) + Byte(0) + Byte(1);                       // CONNECT, IPv4
  r += Byte(127) + Byte(0) + Byte(0) + Byte(1);                     // 127.0.0.1
  r += Byte(port >> 8) + Byte(port & 0xFF);
  return r;
}

TEST(ConnectWatchServerTest, SocksDeactivatesWhileConnectingToASilentTarget) {
  SilentRemote silent;
  if (!silent.silent()) GTEST_SKIP() << "the kernel completes connects to a full backlog";
  Signal connecting;
  TIdSocksServer socks;
  socks.bindings = {{"127.0.0.1", 0, net::IPVersion::V4}};
  socks.terminate_wait_ms = 1000;
  socks.OnBeforeSocksConnect = [&](TIdSocksServerContext&, std::string&, uint16_t&, bool&) {
    connecting.Set();
  };
  socks.Activate();
  Fd client = Connect(socks.BoundPort(0));
  ASSERT_GE(client.get(), 0);
  ASSERT_TRUE(SendAll(client.get(), Socks5Connect(silent.port())));
  ASSERT_EQ(RecvExact(client.get(), 2), Byte(5) + Byte(0));  // method chosen
  ASSERT_TRUE(connecting.Wait());
  ExpectPromptDeactivation(socks, client.get());
}

TEST(ConnectWatchServerTest, HttpProxyDeactivatesWhileConnectingToASilentServer) {
  SilentRemote silent;
  if (!silent.silent()) GTEST_SKIP() << "the kernel completes connects to a full backlog";
  const std::string target = "127.0.0.1:" + std::to_string(silent.port());
  const std::string kRequests[] = {
      "GET http://" + target + "/ HTTP/1.0\r\n\r\n",
      "CONNECT " + target + " HTTP/1.0\r\n\r\n",
  };
  for (const std::string& request : kRequests) {
    SCOPED_TRACE(request);
    Signal connecting;
    TIdHTTPProxyServer proxy;
    proxy.bindings = {{"127.0.0.1", 0, net::IPVersion::V4}};
    proxy.terminate_wait_ms = 1000;
    proxy.OnHTTPBeforeCommand = [&](TIdHTTPProxyServerContext&) { connecting.Set(); };
    proxy.Activate();
    Fd client = Connect(proxy.BoundPort(0));
    ASSERT_GE(client.get(), 0);
    ASSERT_TRUE(SendAll(client.get(), request));
    ASSERT_TRUE(connecting.Wait());
    ExpectPromptDeactivation(proxy, client.get());
  }
}

TEST(ConnectWatchServerTest, MappedPortDeactivatesWhileConnectingToASilentRemote) {
  SilentRemote silent;
  if (!silent.silent()) GTEST_SKIP() << "the kernel completes connects to a full backlog";
  Signal connecting;
  TIdMappedPortTCP mapper;
  mapper.bindings = {{"127.0.0.1", 0, net::IPVersion::V4}};
  mapper.terminate_wait_ms = 1000;
  mapper.MappedHost = "127.0.0.1";
  mapper.MappedPort = silent.port();
  mapper.OnConnect = [&](net::ServerContext&) { connecting.Set(); };
  mapper.Activate();
  Fd client = Connect(mapper.BoundPort(0));
  ASSERT_GE(client.get(), 0);
  ASSERT_TRUE(connecting.Wait());
  ExpectPromptDeactivation(mapper, client.get());
}

// The remote takes the connection but never answers the TLS handshake.
TEST(ConnectWatchServerTest, MappedPortDeactivatesDuringAStalledTlsHandshake) {
  Fd remote = Listen(8);  // the kernel completes connects; nobody accepts
  ASSERT_GE(remote.get(), 0);
  TIdMappedPortTCP mapper;
  mapper.bindings = {{"127.0.0.1", 0, net::IPVersion::V4}};
  mapper.terminate_wait_ms = 1000;
  mapper.MappedHost = "127.0.0.1";
  mapper.MappedPort = PortOf(remote.get());
  mapper.TLSVersion = 4;
  mapper.Activate();
  Fd client = Connect(mapper.BoundPort(0));
  ASSERT_GE(client.get(), 0);
  // Queued at the remote: the connect is done and the handshake under way.
  pollfd p{remote.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, kTimeoutMs), 1);
  ExpectPromptDeactivation(mapper, client.get());
}

// --- a half-closed client is still served ---

// Records what one accepted connection sends until it closes.
class RecordingTarget {
 public:
  RecordingTarget() : listener_(Listen(8)) {
    thread_ = std::thread([this] {
      Fd c = AcceptOne(listener_.get());
      if (c.get() < 0) return;
      timeval tv{kTimeoutMs / 1000, 0};
      ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      received_ = RecvAll(c.get());
    });
  }
  ~RecordingTarget() { Join(); }
  uint16_t port() const { return PortOf(listener_.get()); }
  // What arrived; after the connection ended (or the time-out).
  const std::string& Received() {
    Join();
    return received_;
  }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  Fd listener_;
  std::thread thread_;
  std::string received_;
};

TEST(ConnectWatchServerTest, SocksServesAClientThatHalfClosedAfterItsRequest) {
  RecordingTarget target;
  TIdSocksServer socks;
  socks.bindings = {{"127.0.0.1", 0, net::IPVersion::V4}};
  socks.terminate_wait_ms = 1000;
  socks.Activate();
  Fd client = Connect(socks.BoundPort(0));
  ASSERT_GE(client.get(), 0);
  // Everything at once, then the end of the sending side: the server finds
  // the half-close already waiting when it starts connecting.
  ASSERT_TRUE(SendAll(client.get(), Socks5Connect(target.port()) + "payload"));
  ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
  EXPECT_EQ(RecvExact(client.get(), 2), Byte(5) + Byte(0));
  const std::string reply = RecvExact(client.get(), 10);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply.substr(0, 2), Byte(5) + Byte(0)) << "connect refused";
  EXPECT_EQ(target.Received(), "payload");
  socks.Deactivate();
}

TEST(ConnectWatchServerTest, HttpProxyServesAClientThatHalfClosedAfterItsRequest) {
  Fd origin = Listen(8);
  ASSERT_GE(origin.get(), 0);
  std::string seen;
  std::thread server([&] {
    Fd c = AcceptOne(origin.get());
    if (c.get() < 0) return;
    timeval tv{kTimeoutMs / 1000, 0};
    ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (seen.find("\r\n\r\n") == std::string::npos) {
      const std::string part = RecvExact(c.get(), 1);
      if (part.empty()) return;
      seen += part;
    }
    SendAll(c.get(), "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  });
  TIdHTTPProxyServer proxy;
  proxy.bindings = {{"127.0.0.1", 0, net::IPVersion::V4}};
  proxy.terminate_wait_ms = 1000;
  proxy.Activate();
  Fd client = Connect(proxy.BoundPort(0));
  ASSERT_GE(client.get(), 0);
  ASSERT_TRUE(SendAll(client.get(), "GET http://127.0.0.1:" + std::to_string(PortOf(origin.get())) +
                                        "/x HTTP/1.0\r\n\r\n"));
  ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
  const std::string response = RecvAll(client.get());
  server.join();
  EXPECT_EQ(seen.rfind("GET /x HTTP/1.0\r\n", 0), 0u) << seen;
  EXPECT_EQ(response.rfind("HTTP/1.0 200 OK", 0), 0u) << response;
  EXPECT_NE(response.find("hello"), std::string::npos) << response;
  proxy.Deactivate();
}

}  // namespace
}  // namespace qv
