// How established tunnels end, for every relay kind (SOCKS 5 CONNECT and
// BIND, HTTP CONNECT, the mapped TCP port) on loopback: an end of data from
// either side carries through while the other direction goes on, and the
// idle time-out closes only quiet tunnels, only when it is set.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "base/globals.h"
#include "mapper/tcp_relay.h"
#include "proxy/http_proxy_server.h"
#include "proxy/socks_server.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIoTimeoutMs = 10000;

// A blocking loopback socket whose every wait has a time-out.
class Peer {
 public:
  Peer() = default;
  explicit Peer(int fd) : fd_(fd) {
    timeval tv{kIoTimeoutMs / 1000, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Peer() { Close(); }
  Peer(Peer&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Peer& operator=(Peer&& o) noexcept {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }

  static Peer Connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return Peer();
    }
    return Peer(fd);
  }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Exactly n bytes, or fewer on close, error or time-out.
  std::string RecvExact(size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // Everything until the peer's end of data; eof tells whether it came
  // (rather than an error or the time-out).
  std::string RecvUntilEnd(bool& eof) {
    std::string out;
    char buf[65536];
    eof = false;
    for (;;) {
      const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r > 0) {
        out.append(buf, static_cast<size_t>(r));
        continue;
      }
      eof = r == 0;
      return out;
    }
  }
  // Reads up to and including an empty line, byte by byte, so nothing
  // behind the head is consumed.
  std::string RecvHead() {
    std::string head;
    char c;
    while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd_, &c, 1, 0) != 1) break;
      head += c;
    }
    return head;
  }
  // True when the peer ends the connection within timeout_ms, bytes it
  // sends first being dropped.
  bool EndsWithin(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0) return true;
    }
  }

 private:
  int fd_ = -1;
};

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  Peer Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) return Peer();
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? Peer() : Peer(fd);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::string Pattern(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Port(uint16_t port) {
  return std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

enum class Kind { SocksConnect, SocksBind, HttpConnect, Mapper };

const char* Name(Kind k) {
  switch (k) {
    case Kind::SocksConnect: return "SOCKS CONNECT";
    case Kind::SocksBind: return "SOCKS BIND";
    case Kind::HttpConnect: return "HTTP CONNECT";
    case Kind::Mapper: return "mapper";
  }
  return "?";
}

// One gateway of each kind on 127.0.0.1, all reaching the one remote
// listener; Open() gives both ends of an established tunnel.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IdleSeconds = 0;
    socks_.bindings = {{"127.0.0.1", 0, net::IPVersion::V4}};
    socks_.terminate_wait_ms = 2000;
    http_.bindings = {{"127.0.0.1", 0, net::IPVersion::V4}};
    http_.terminate_wait_ms = 2000;
    mapper_.bindings = {{"127.0.0.1", 0, net::IPVersion::V4}};
    mapper_.terminate_wait_ms = 2000;
    mapper_.MappedHost = "127.0.0.1";
    mapper_.MappedPort = remote_.port();
    socks_.Activate();
    http_.Activate();
    mapper_.Activate();
  }
  void TearDown() override {
    mapper_.Deactivate();
    http_.Deactivate();
    socks_.Deactivate();
    IdleSeconds = 0;
  }

  // Client and remote ends of a new tunnel; invalid peers on failure.
  std::pair<Peer, Peer> Open(Kind kind) {
    Peer client;
    Peer remote;
    switch (kind) {
      case Kind::SocksConnect: {
        client = Peer::Connect(socks_.BoundPort());
        if (!Greet(client)) break;
        client.SendAll(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + Port(remote_.port()));
        remote = remote_.Accept();
        if (client.RecvExact(10).size() != 10) remote = Peer();
        break;
      }
      case Kind::SocksBind: {
        client = Peer::Connect(socks_.BoundPort());
        if (!Greet(client)) break;
        client.SendAll(std::string("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
        const std::string first = client.RecvExact(10);
        if (first.size() != 10 || first[1] != 0) break;
        const uint16_t port = static_cast<uint16_t>((static_cast<uint8_t>(first[8]) << 8) |
                                                    static_cast<uint8_t>(first[9]));
        remote = Peer::Connect(port);
        if (client.RecvExact(10).size() != 10) remote = Peer();
        break;
      }
      case Kind::HttpConnect: {
        client = Peer::Connect(http_.BoundPort());
        client.SendAll("CONNECT 127.0.0.1:" + std::to_string(remote_.port()) +
                       " HTTP/1.1\r\nHost: x\r\n\r\n");
        remote = remote_.Accept();
        if (client.RecvHead().rfind("HTTP/1.0 200", 0) != 0) remote = Peer();
        break;
      }
      case Kind::Mapper:
        client = Peer::Connect(mapper_.BoundPort());
        remote = remote_.Accept();
        break;
    }
    return {std::move(client), std::move(remote)};
  }

  static bool Greet(Peer& client) {
    return client.SendAll(std::string("\x05\x01\x00", 3)) &&
           client.RecvExact(2) == std::string("\x05\x00", 2);
  }

  Listener remote_;
  TIdSocksServer socks_;
  TIdHTTPProxyServer http_;
  TIdMappedPortTCP mapper_;
};

constexpr Kind kKinds[] = {Kind::SocksConnect, Kind::SocksBind, Kind::HttpConnect, Kind::Mapper};
// Around the relay's chunk and the kernel pipe, and well past both.
constexpr size_t kSizes[] = {1, 65535, 65537, 200000};

// The client sends everything and ends its sending side at once; the
// remote echoes until it reads that end, then closes. The whole echo must
// come back although the client had ended first.
TEST_F(TunnelTest, ClientEndCarriesThroughAndTheAnswerStillArrives) {
  for (const Kind kind : kKinds) {
    for (const size_t size : kSizes) {
      SCOPED_TRACE(std::string(Name(kind)) + ", " + std::to_string(size) + " bytes");
      auto [client, remote] = Open(kind);
      ASSERT_TRUE(client.valid() && remote.valid());
      const std::string data = Pattern(size, static_cast<unsigned>(size));
      std::thread echo([&remote] {
        char buf[65536];
        for (;;) {
          const ssize_t n = ::recv(remote.fd(), buf, sizeof buf, 0);
          if (n <= 0 || !remote.SendAll(std::string_view(buf, static_cast<size_t>(n)))) break;
        }
        remote.Close();
      });
      std::thread writer([&client, &data] {
        client.SendAll(data);
        client.ShutdownWrite();
      });
      bool eof = false;
      const std::string back = client.RecvUntilEnd(eof);
      writer.join();
      echo.join();
      EXPECT_TRUE(eof) << "the tunnel did not end";
      EXPECT_EQ(back.size(), data.size());
      EXPECT_TRUE(back == data) << "the echo differs";
    }
  }
}

// The remote sends everything and ends its sending side; the client reads
// to that end, then answers, and the remote must still get the answer and
// then the client's end.
TEST_F(TunnelTest, RemoteEndCarriesThroughAndTheClientMayStillAnswer) {
  for (const Kind kind : kKinds) {
    for (const size_t size : kSizes) {
      SCOPED_TRACE(std::string(Name(kind)) + ", " + std::to_string(size) + " bytes");
      auto [client, remote] = Open(kind);
      ASSERT_TRUE(client.valid() && remote.valid());
      const std::string data = Pattern(size, static_cast<unsigned>(size) + 1);
      const std::string answer = Pattern(size, static_cast<unsigned>(size) + 2);
      std::string heard;
      bool remote_eof = false;
      std::thread far([&] {
        remote.SendAll(data);
        remote.ShutdownWrite();
        heard = remote.RecvUntilEnd(remote_eof);
      });
      bool eof = false;
      const std::string got = client.RecvUntilEnd(eof);
      EXPECT_TRUE(eof) << "the remote's end did not reach the client";
      EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
      EXPECT_TRUE(client.SendAll(answer));
      client.ShutdownWrite();
      far.join();
      EXPECT_TRUE(remote_eof) << "the client's end did not reach the remote";
      EXPECT_TRUE(heard == answer) << "heard " << heard.size() << " of " << answer.size();
      EXPECT_TRUE(client.EndsWithin(kIoTimeoutMs)) << "the tunnel stayed open";
    }
  }
}

// Echoes what arrives until the end of data; ends the connection after it.
std::thread EchoThread(Peer& remote) {
  return std::thread([&remote] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(remote.fd(), buf, sizeof buf, 0);
      if (n <= 0 || !remote.SendAll(std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    remote.ShutdownWrite();
  });
}

constexpr Kind kIdleKinds[] = {Kind::SocksConnect, Kind::HttpConnect, Kind::Mapper};

TEST_F(TunnelTest, IdleTunnelIsClosedOnlyWhenTheTimeOutIsSet) {
  for (const int idle : {0, 1}) {
    IdleSeconds = idle;
    for (const Kind kind : kIdleKinds) {
      SCOPED_TRACE(std::string(Name(kind)) + ", Idle=" + std::to_string(idle));
      auto [client, remote] = Open(kind);
      ASSERT_TRUE(client.valid() && remote.valid());
      std::thread echo = EchoThread(remote);
      ASSERT_TRUE(client.SendAll("x"));
      EXPECT_EQ(client.RecvExact(1), "x");
      const auto quiet_from = Clock::now();
      if (idle == 0) {
        // Twice as long as the set time-out takes: still open, still working.
        EXPECT_FALSE(client.EndsWithin(2000));
        ASSERT_TRUE(client.SendAll("y"));
        EXPECT_EQ(client.RecvExact(1), "y");
        client.ShutdownWrite();
      } else {
        EXPECT_TRUE(client.EndsWithin(kIoTimeoutMs)) << "the idle tunnel stayed open";
        EXPECT_GE(Clock::now() - quiet_from, std::chrono::milliseconds(idle * 1000 - 50))
            << "closed before the time-out";
      }
      echo.join();
    }
  }
}

TEST_F(TunnelTest, SlowButSteadyTunnelIsNotCut) {
  IdleSeconds = 1;
  for (const Kind kind : kIdleKinds) {
    SCOPED_TRACE(Name(kind));
    auto [client, remote] = Open(kind);
    ASSERT_TRUE(client.valid() && remote.valid());
    std::thread echo = EchoThread(remote);
    // A byte every 400 ms for three times the time-out.
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      const std::string b(1, static_cast<char>('a' + i));
      ASSERT_TRUE(client.SendAll(b));
      ASSERT_EQ(client.RecvExact(1), b) << "cut after " << i << " bytes";
    }
    client.ShutdownWrite();
    bool eof = false;
    EXPECT_EQ(client.RecvUntilEnd(eof), "");
    EXPECT_TRUE(eof);
    echo.join();
  }
}

// A plain HTTP request whose server never answers ends after the idle time.
TEST_F(TunnelTest, RequestWaitingForASilentServerEndsAfterTheIdleTime) {
  IdleSeconds = 1;
  Peer client = Peer::Connect(http_.BoundPort());
  ASSERT_TRUE(client.SendAll("GET http://127.0.0.1:" + std::to_string(remote_.port()) +
                             "/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  Peer server = remote_.Accept();
  ASSERT_TRUE(server.valid());
  EXPECT_NE(server.RecvHead().find("GET / HTTP/1.0"), std::string::npos);
  EXPECT_TRUE(client.EndsWithin(kIoTimeoutMs)) << "the request waited on";
  EXPECT_TRUE(server.EndsWithin(kIoTimeoutMs)) << "the server connection stayed open";
}

}  // namespace
}  // namespace qv
