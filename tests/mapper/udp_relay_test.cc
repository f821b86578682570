// The mapped UDP relay on loopback, over IPv4 and IPv6: replies reach their
// own client, nothing loops, sessions are capped, expire and close.
#include "mapper/udp_relay.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mapper_fixture.h"
#include "tests/support/process_counts.h"

namespace qv {
namespace {

using test::Descriptors;
using mappertest::UdpEchoRemote;
using mappertest::UdpPeer;
using mappertest::WaitUntil;

class UdpRelayTest : public ::testing::TestWithParam<const char*> {
 protected:
  std::string ip() const { return GetParam(); }

  // Starts the relay in front of remote; adjust settings through tune.
  TMappedPortUDP& Start(uint16_t remote_port,
                        const std::function<void(TMappedPortUDP&)>& tune = nullptr) {
    relay_ = std::make_unique<TMappedPortUDP>();
    relay_->binding = {ip(), 0, ip() == "::1" ? net::IPVersion::V6 : net::IPVersion::V4};
    relay_->MappedHost = ip();
    relay_->MappedPort = remote_port;
    relay_->OnForwarded = [this](size_t) { ++forwarded_; };
    relay_->OnReplied = [this](size_t) { ++replied_; };
    relay_->OnSessionRefused = [this](const net::Endpoint&) { ++refused_; };
    if (tune) tune(*relay_);
    relay_->Activate();
    port_ = relay_->BoundPort();
    return *relay_;
  }

  void Send(UdpPeer& client, const std::string& data) { client.SendTo(data, ip(), port_); }

  // The next datagram, or "<none>" after the time-out.
  static std::string Next(UdpPeer& client, int timeout_ms = mappertest::kReceiveTimeoutMs) {
    std::string got;
    return client.Recv(got, timeout_ms) ? got : "<none>";
  }

  void TearDown() override { relay_.reset(); }

  std::unique_ptr<TMappedPortUDP> relay_;
  uint16_t port_ = 0;
  std::atomic<int> forwarded_{0};
  std::atomic<int> replied_{0};
  std::atomic<int> refused_{0};
};

TEST_P(UdpRelayTest, EachClientGetsExactlyItsOwnRepliesInOrder) {
  UdpEchoRemote remote(ip(), "re:");
  Start(remote.port());
  constexpr int kClients = 6;
  constexpr int kEach = 20;
  std::vector<std::unique_ptr<UdpPeer>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(std::make_unique<UdpPeer>(ip()));
  // Interleaved, so that every session is busy at the same time.
  for (int i = 0; i < kEach; ++i)
    for (int c = 0; c < kClients; ++c) Send(*clients[c], std::to_string(c) + "-" + std::to_string(i));
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    for (int i = 0; i < kEach; ++i)
      ASSERT_EQ(Next(*clients[c]), "re:" + std::to_string(c) + "-" + std::to_string(i));
    EXPECT_EQ(Next(*clients[c], 50), "<none>");
  }
  EXPECT_EQ(relay_->SessionCount(), static_cast<size_t>(kClients));
  EXPECT_EQ(forwarded_.load(), kClients * kEach);
  EXPECT_EQ(replied_.load(), kClients * kEach);
}

// An echoing remote sends every datagram back; none of it may go out again.
TEST_P(UdpRelayTest, RemoteSeesExactlyTheDatagramsSentEvenWhenItEchoes) {
  UdpEchoRemote remote(ip());
  Start(remote.port());
  UdpPeer client(ip());
  for (int i = 0; i < 10; ++i) {
    Send(client, "d" + std::to_string(i));
    ASSERT_EQ(Next(client), "d" + std::to_string(i));
  }
  // Whatever looped would have reached the remote before this last one.
  Send(client, "last");
  ASSERT_EQ(Next(client), "last");
  ASSERT_TRUE(remote.WaitCount(11));
  const auto seen = remote.seen();
  ASSERT_EQ(seen.size(), 11u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(seen[i].data, "d" + std::to_string(i));
  // All through the one session of this client.
  for (const auto& s : seen) EXPECT_EQ(s.from_port, seen[0].from_port);
  EXPECT_EQ(Next(client, 50), "<none>");
}

TEST_P(UdpRelayTest, DatagramLongerThanTheLimitIsDroppedWhole) {
  UdpEchoRemote remote(ip());
  Start(remote.port(), [](TMappedPortUDP& r) { r.max_datagram = 1024; });
  UdpPeer client(ip());
  const std::string largest(1024, 'a');
  Send(client, largest);
  EXPECT_EQ(Next(client), largest);
  Send(client, std::string(1025, 'b'));
  Send(client, "after");
  EXPECT_EQ(Next(client), "after");
  const auto seen = remote.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].data, "after");
  EXPECT_EQ(forwarded_.load(), 2);
}

TEST_P(UdpRelayTest, ReplyLongerThanTheLimitIsDroppedWhole) {
  UdpEchoRemote remote(ip(), std::string(100, 'p'));
  Start(remote.port(), [](TMappedPortUDP& r) { r.max_datagram = 1024; });
  UdpPeer client(ip());
  Send(client, std::string(1000, 'x'));  // its echo is 1100 bytes
  ASSERT_TRUE(remote.WaitCount(1));
  Send(client, "short");
  EXPECT_EQ(Next(client), std::string(100, 'p') + "short");
  EXPECT_EQ(replied_.load(), 1);
}

TEST_P(UdpRelayTest, IdleSessionsExpireAndCloseTheirSockets) {
  UdpEchoRemote remote(ip());
  Start(remote.port(), [](TMappedPortUDP& r) { r.idle_ms = 1000; });
  const size_t before = Descriptors();
  UdpPeer client(ip());
  Send(client, "one");
  ASSERT_EQ(Next(client), "one");
  EXPECT_EQ(relay_->SessionCount(), 1u);
  EXPECT_EQ(Descriptors(), before + 2);  // the client and its session
  ASSERT_TRUE(WaitUntil([&] { return relay_->SessionCount() == 0; }));
  EXPECT_EQ(Descriptors(), before + 1);
  // The next datagram opens a new session, through a new socket.
  Send(client, "two");
  ASSERT_EQ(Next(client), "two");
  const auto seen = remote.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].from_port, seen[1].from_port);
}

// A session with traffic in either direction stays; only silence ends it.
TEST_P(UdpRelayTest, RepliesKeepASessionAlive) {
  UdpEchoRemote remote(ip());
  Start(remote.port(), [](TMappedPortUDP& r) { r.idle_ms = 1500; });
  UdpPeer client(ip());
  for (int i = 0; i < 5; ++i) {
    Send(client, "k");
    ASSERT_EQ(Next(client), "k");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const auto seen = remote.seen();
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& s : seen) EXPECT_EQ(s.from_port, seen[0].from_port);
}

TEST_P(UdpRelayTest, FloodOfNewClientPortsStaysWithinTheCap) {
  UdpEchoRemote remote(ip());
  Start(remote.port(), [](TMappedPortUDP& r) { r.max_sessions = 16; });
  const size_t before = Descriptors();
  constexpr int kClients = 64;
  std::vector<std::unique_ptr<UdpPeer>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(std::make_unique<UdpPeer>(ip()));
  for (auto& c : clients) Send(*c, "hello");
  ASSERT_TRUE(WaitUntil([&] { return forwarded_.load() + refused_.load() == kClients; }));
  EXPECT_EQ(forwarded_.load(), 16);
  EXPECT_EQ(refused_.load(), kClients - 16);
  EXPECT_EQ(relay_->SessionCount(), 16u);
  EXPECT_EQ(Descriptors(), before + kClients + 16);
  ASSERT_TRUE(remote.WaitCount(16));
  int answered = 0;
  std::vector<bool> done(kClients, false);
  EXPECT_TRUE(WaitUntil([&] {
    for (int c = 0; c < kClients; ++c) {
      if (!done[c] && Next(*clients[c], 0) == "hello") done[c] = true, ++answered;
    }
    return answered >= 16;
  }));
  for (int c = 0; c < kClients; ++c) {
    if (!done[c]) {
      EXPECT_EQ(Next(*clients[c], 0), "<none>");
    }
  }
  EXPECT_EQ(answered, 16);
  // Dropping frees every place at once.
  EXPECT_EQ(relay_->DropSessions(), 16u);
  EXPECT_EQ(relay_->SessionCount(), 0u);
  EXPECT_EQ(Descriptors(), before + kClients);
  Send(*clients.back(), "again");
  EXPECT_EQ(Next(*clients.back()), "again");
}

TEST_P(UdpRelayTest, RefusedClientGetsNothingAndOpensNoSession) {
  UdpEchoRemote remote(ip());
  UdpPeer refused(ip());
  UdpPeer allowed(ip());
  const uint16_t refused_port = refused.port();
  Start(remote.port(), [&](TMappedPortUDP& r) {
    r.OnClientDatagram = [refused_port](const net::Endpoint& c) { return c.port() != refused_port; };
  });
  Send(refused, "no");
  Send(allowed, "yes");
  EXPECT_EQ(Next(allowed), "yes");
  EXPECT_EQ(Next(refused, 100), "<none>");
  EXPECT_EQ(relay_->SessionCount(), 1u);
  const auto seen = remote.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].data, "yes");
}

TEST_P(UdpRelayTest, DeactivateEndsEverySession) {
  UdpEchoRemote remote(ip());
  Start(remote.port());
  const size_t before = Descriptors();
  UdpPeer a(ip());
  UdpPeer b(ip());
  Send(a, "a");
  Send(b, "b");
  ASSERT_EQ(Next(a), "a");
  ASSERT_EQ(Next(b), "b");
  relay_->Deactivate();
  EXPECT_FALSE(relay_->active());
  EXPECT_EQ(relay_->SessionCount(), 0u);
  // Listener, wake-up and epoll descriptors are gone as well.
  EXPECT_EQ(Descriptors(), before + 2 - 3);
}

// A datagram from the remote's own address and port is no client: relaying
// it would send the remote's answers back to the remote, for ever with an
// echoing one. Compared by value, whatever form the remote was given in.
TEST(UdpRelayFromRemoteTest, DatagramFromTheRemoteItselfOpensNoSession) {
  struct Case {
    const char* name;
    const char* ip;          // the mapper's and the remote's
    const char* remote_text;  // MappedHost as configured
  };
  const Case kCases[] = {
      {"IPv4", "127.0.0.1", "127.0.0.1"},
      {"IPv6", "::1", "::1"},
      {"IPv6 in full", "::1", "0:0:0:0:0:0:0:1"},
      {"IPv4 as mapped IPv6", "127.0.0.1", "::ffff:127.0.0.1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UdpPeer remote(c.ip);
    std::atomic<int> refused{0};
    std::atomic<int> forwarded{0};
    TMappedPortUDP relay;
    const bool v6 = std::string(c.ip) == "::1";
    relay.binding = {c.ip, 0, v6 ? net::IPVersion::V6 : net::IPVersion::V4};
    relay.MappedHost = c.remote_text;
    relay.MappedPort = remote.port();
    relay.OnSessionRefused = [&](const net::Endpoint&) { ++refused; };
    relay.OnForwarded = [&](size_t) { ++forwarded; };
    relay.Activate();
    remote.SendTo("one", c.ip, relay.BoundPort());
    // A client after it is relayed as ever, and shows the first was handled.
    UdpPeer client(c.ip);
    client.SendTo("two", c.ip, relay.BoundPort());
    std::string got;
    ASSERT_TRUE(remote.Recv(got));
    EXPECT_EQ(got, "two");
    EXPECT_FALSE(remote.Recv(got, 100)) << got;
    EXPECT_EQ(refused.load(), 1);
    EXPECT_EQ(forwarded.load(), 1);
    EXPECT_EQ(relay.SessionCount(), 1u);
  }
}

// A client whose socket is connected (dig, ntpdate) takes replies only from
// the address it sent to. A mapper on the wildcard must answer from there,
// not from whatever address the route would pick: every 127/8 address
// reaches loopback, and the route's pick is 127.0.0.1.
TEST(UdpRelayWildcardTest, ReplyComesFromTheAddressTheClientSentTo) {
  struct Case {
    const char* name;
    const char* bind_ip;
    const char* remote_ip;
    const char* sent_to;
  };
  const Case kCases[] = {
      {"IPv4 any, second loopback address", "0.0.0.0", "127.0.0.1", "127.0.0.5"},
      {"IPv4 any, first loopback address", "0.0.0.0", "127.0.0.1", "127.0.0.1"},
      {"IPv6 any", "::", "::1", "::1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UdpEchoRemote remote(c.remote_ip, "re:");
    TMappedPortUDP relay;
    const bool v6 = std::string(c.bind_ip) == "::";
    relay.binding = {c.bind_ip, 0, v6 ? net::IPVersion::V6 : net::IPVersion::V4};
    relay.MappedHost = c.remote_ip;
    relay.MappedPort = remote.port();
    relay.Activate();

    const std::optional<net::Endpoint> to = net::MakeEndpoint(c.sent_to, relay.BoundPort());
    ASSERT_TRUE(to);
    mappertest::Fd client(::socket(to->storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client.valid());
    ASSERT_EQ(::connect(client.get(), to->addr(), to->length), 0) << std::strerror(errno);
    for (const std::string data : {"one", "two"}) {
      ASSERT_EQ(::send(client.get(), data.data(), data.size(), 0),
                static_cast<ssize_t>(data.size()));
      pollfd p{client.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, mappertest::kReceiveTimeoutMs), 1) << "no reply to " << data;
      char got[64];
      const ssize_t n = ::recv(client.get(), got, sizeof got, 0);
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::string(got, static_cast<size_t>(n)), "re:" + data);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(IpVersions, UdpRelayTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& param_info) {
                           return std::string(param_info.param) == "::1" ? "IPv6" : "IPv4";
                         });

}  // namespace
}  // namespace qv
