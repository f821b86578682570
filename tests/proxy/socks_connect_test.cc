// SOCKS 4, 4a and 5 CONNECT on loopback: replies, data relayed both ways to
// an echo server, logins, large transfers and the end of every connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/socks_fixture.h"

namespace qv {
namespace {

using namespace qv::test::socks;
using net::IPVersion;

class SocksConnectTest : public ::testing::TestWithParam<IPVersion> {
 protected:
  IPVersion family() const { return GetParam(); }
  uint16_t echo_port(IPVersion f) const { return f == IPVersion::V6 ? echo6_.port() : echo4_.port(); }

  // Sends a line and expects it back through the relay.
  static void ExpectEcho(RawSocket& client, const std::string& text) {
    ASSERT_TRUE(client.Send(text));
    EXPECT_EQ(client.Recv(text.size()), text);
  }

  LoopbackServer echo4_{"127.0.0.1", Echo};
  LoopbackServer echo6_{"::1", Echo};
};

struct ConnectCase {
  const char* name;
  std::optional<IPVersion> only_from;  // client family, when the case needs one
  std::function<void(TIdSocksServer&)> setup;
  // Request bytes for the echo servers' ports (v4, v6).
  std::function<Bytes(uint16_t, uint16_t)> request;
  Bytes reply_head;       // bytes before the reply's port and address
  size_t reply_size;      // whole answer: method and login replies included
  size_t port_at;         // offset of the outbound local port in the answer
  Bytes reply_address;    // the outbound local address, as sent
};

void NoSetup(TIdSocksServer&) {}

const std::string kLongUser = std::string(254, 'u') + "\xE9";  // above 127: read as "?"
const std::string kLongPass(255, 'p');

const ConnectCase kCases[] = {
    {"SOCKS 4, empty user id", std::nullopt, NoSetup,
     [](uint16_t p4, uint16_t) { return Socks4(1, p4, IP4(127, 0, 0, 1), ""); }, B({0, 90}), 8, 2,
     IP4(127, 0, 0, 1)},
    {"SOCKS 4 with a user id, no login asked", std::nullopt, NoSetup,
     [](uint16_t p4, uint16_t) { return Socks4(1, p4, IP4(127, 0, 0, 1), "someone"); }, B({0, 90}),
     8, 2, IP4(127, 0, 0, 1)},
    {"SOCKS 4a, localhost over IPv4", IPVersion::V4, NoSetup,
     [](uint16_t p4, uint16_t) { return Socks4a(1, p4, "me", "localhost"); }, B({0, 90}), 8, 2,
     IP4(127, 0, 0, 1)},
    // The name is resolved in the client connection's family; a SOCKS 4
    // reply cannot carry the IPv6 local address, so it is zero.
    {"SOCKS 4a, name resolved as IPv6", IPVersion::V6, NoSetup,
     [](uint16_t, uint16_t p6) { return Socks4a(1, p6, "me", "::1"); }, B({0, 90}), 8, 2, Zeros(4)},
    {"SOCKS 5, IPv4", std::nullopt, NoSetup,
     [](uint16_t p4, uint16_t) { return Hello(B({0})) + Socks5(1, AtypIPv4(IP4(127, 0, 0, 1)), p4); },
     B({5, 0, 5, 0, 0, 1}), 12, 6 + 4, IP4(127, 0, 0, 1)},
    {"SOCKS 5, domain localhost", IPVersion::V4, NoSetup,
     [](uint16_t p4, uint16_t) { return Hello(B({0})) + Socks5(1, AtypDomain("localhost"), p4); },
     B({5, 0, 5, 0, 0, 1}), 12, 6 + 4, IP4(127, 0, 0, 1)},
    {"SOCKS 5, domain in the IPv6 family", IPVersion::V6, NoSetup,
     [](uint16_t, uint16_t p6) { return Hello(B({0})) + Socks5(1, AtypDomain("::1"), p6); },
     B({5, 0, 5, 0, 0, 4}), 24, 6 + 16, IP6Loopback()},
    {"SOCKS 5, IPv6", std::nullopt, NoSetup,
     [](uint16_t, uint16_t p6) { return Hello(B({0})) + Socks5(1, AtypIPv6(IP6Loopback()), p6); },
     B({5, 0, 5, 0, 0, 4}), 24, 6 + 16, IP6Loopback()},
    {"SOCKS 5 offering only 0x02 with no login asked", std::nullopt, NoSetup,
     [](uint16_t p4, uint16_t) { return Hello(B({2})) + Socks5(1, AtypIPv4(IP4(127, 0, 0, 1)), p4); },
     B({5, 0, 5, 0, 0, 1}), 12, 6 + 4, IP4(127, 0, 0, 1)},
    {"SOCKS 5 login with 255-byte user name and password", std::nullopt,
     [](TIdSocksServer& s) {
       s.NeedsAuthentication = true;
       s.OnAuthenticate = [](TIdSocksServerContext& ctx, bool& ok) {
         ok = ctx.Username() == std::string(254, 'u') + "?" && ctx.Password() == kLongPass;
       };
     },
     [](uint16_t p4, uint16_t) {
       return Hello(B({0, 1, 2})) + Credentials(kLongUser, kLongPass) +
              Socks5(1, AtypIPv4(IP4(127, 0, 0, 1)), p4);
     },
     B({5, 2, 1, 0, 5, 0, 0, 1}), 14, 8 + 4, IP4(127, 0, 0, 1)},
    {"SOCKS 4 user id accepted by the handler", std::nullopt,
     [](TIdSocksServer& s) {
       s.NeedsAuthentication = true;
       s.OnAuthenticate = [](TIdSocksServerContext& ctx, bool& ok) {
         ok = ctx.SocksVersion() == 4 && ctx.Username() == "alice" && ctx.Password().empty();
       };
     },
     [](uint16_t p4, uint16_t) { return Socks4(1, p4, IP4(127, 0, 0, 1), "alice"); }, B({0, 90}), 8,
     2, IP4(127, 0, 0, 1)},
    {"CONNECT redirected by its event", IPVersion::V4,
     [](TIdSocksServer& s) {
       s.OnBeforeSocksConnect = [](TIdSocksServerContext&, std::string& host, uint16_t& port, bool&) {
         host = "127.0.0.1";
         port = static_cast<uint16_t>(port - 1);  // the request names echo port + 1
       };
     },
     [](uint16_t p4, uint16_t) {
       return Hello(B({0})) + Socks5(1, AtypDomain("nowhere.invalid"), static_cast<uint16_t>(p4 + 1));
     },
     B({5, 0, 5, 0, 0, 1}), 12, 6 + 4, IP4(127, 0, 0, 1)},
};

TEST_P(SocksConnectTest, RepliesThenRelaysBothWays) {
  for (const ConnectCase& c : kCases) {
    if (c.only_from && *c.only_from != family()) continue;
    SCOPED_TRACE(c.name);
    SocksServerUnderTest s;
    c.setup(s.server);
    s.Start();

    RawSocket client = s.Client(family());
    ASSERT_TRUE(client.valid());
    // The whole request at once: bytes after it wait in the input buffer.
    ASSERT_TRUE(client.Send(c.request(echo_port(IPVersion::V4), echo_port(IPVersion::V6))));
    const Bytes reply = client.Recv(c.reply_size);
    ASSERT_EQ(reply.size(), c.reply_size) << Hex(reply);
    const size_t head = c.reply_head.size();
    EXPECT_EQ(Hex(reply.substr(0, head)), Hex(c.reply_head));
    const size_t addr_at = c.port_at == head ? head + 2 : head;
    EXPECT_NE(PortAt(reply, c.port_at), 0);
    EXPECT_EQ(Hex(reply.substr(addr_at, c.reply_address.size())), Hex(c.reply_address));

    ExpectEcho(client, "hello through the proxy");
    ExpectEcho(client, std::string(1, '\0') + "\r\n\x80 binary");

    // Client closes: the relay ends, the next read fails with the platform error.
    client.ShutdownWrite();
    EXPECT_TRUE(client.ClosedByPeer());
    EXPECT_TRUE(IsConnectionEnd(s.NextError()));
  }
}

TEST_P(SocksConnectTest, BytesSentWithTheRequestAreRelayed) {
  SocksServerUnderTest s;
  s.Start();
  RawSocket client = s.Client(family());
  const Bytes request = Hello(B({0})) + Socks5(1, AtypFor(family()), echo_port(family()));
  ASSERT_TRUE(client.Send(request + "early bytes"));
  const size_t reply_size = family() == IPVersion::V6 ? 24 : 12;
  EXPECT_EQ(client.Recv(reply_size).size(), reply_size);
  EXPECT_EQ(client.Recv(11), "early bytes");
}

TEST_P(SocksConnectTest, EveryWriteToTheClientIsCounted) {
  SocksServerUnderTest s;
  s.Start();
  RawSocket client = s.Client(family());
  ASSERT_TRUE(client.Send(Hello(B({0})) + Socks5(1, AtypFor(family()), echo_port(family()))));
  const size_t reply_size = family() == IPVersion::V6 ? 22 : 10;
  EXPECT_EQ(client.Recv(2 + reply_size).size(), 2 + reply_size);
  ExpectEcho(client, "12345");
  client.ShutdownWrite();
  EXPECT_TRUE(client.ClosedByPeer());
  EXPECT_TRUE(IsConnectionEnd(s.NextError()));

  const std::vector<size_t> writes = s.Writes();
  EXPECT_EQ(writes, (std::vector<size_t>{2, reply_size, 5}));
}

// A name the resolver would read only up to its NUL byte is not looked up
// at all: it is answered as a host that cannot be reached.
TEST_P(SocksConnectTest, NameWithNulByteIsNotResolved) {
  SocksServerUnderTest s;
  s.Start();
  RawSocket client = s.Client(family());
  const std::string name = std::string(LoopbackIP(family())) + std::string("\0.blocked.example", 17);
  const int accepted = echo4_.accepted() + echo6_.accepted();
  ASSERT_TRUE(client.Send(Hello(B({0})) + Socks5(1, AtypDomain(name), echo_port(family()))));
  const Bytes reply = family() == IPVersion::V6 ? B({5, 4, 0, 4}) + Zeros(18) : B({5, 4, 0, 1}) + Zeros(6);
  EXPECT_EQ(Hex(client.Recv(2 + reply.size())), Hex(B({5, 0}) + reply));
  EXPECT_TRUE(client.ClosedByPeer());
  const std::optional<ErrorSeen> e = s.NextError();
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->is_net && !e->is_socks) << e->message;
  EXPECT_EQ(echo4_.accepted() + echo6_.accepted(), accepted);
}

// Several MiB each way, sent and read at the same time, arrive intact.
void LargeTransfer(SocksServerUnderTest& s, IPVersion f, uint16_t echo, size_t size) {
  RawSocket client = s.Client(f);
  ASSERT_TRUE(client.Send(Hello(B({0})) + Socks5(1, AtypFor(f), echo)));
  const size_t reply_size = f == IPVersion::V6 ? 24 : 12;
  ASSERT_EQ(client.Recv(reply_size).size(), reply_size);

  const Bytes data = Pattern(size, 7);
  bool sent = false;
  std::thread sender([&] { sent = client.Send(data); });
  const Bytes back = client.Recv(size);
  sender.join();
  EXPECT_TRUE(sent);
  ASSERT_EQ(back.size(), size);
  EXPECT_TRUE(back == data) << "relayed bytes differ";
}

TEST_P(SocksConnectTest, LargeTransferArrivesIntact) {
  SocksServerUnderTest s;
  s.Start();
  LargeTransfer(s, family(), echo_port(family()), 8u << 20);
}

INSTANTIATE_TEST_SUITE_P(Loopback, SocksConnectTest, ::testing::Values(IPVersion::V4, IPVersion::V6),
                         FamilyName<::testing::TestParamInfo<IPVersion>>);

// Relay size: BufferSize bounded to 4096..4194304.
TEST(SocksRelaySize, BoundsBufferSize) {
  const std::pair<int, size_t> kSizes[] = {
      {-1, 4096},        {0, 4096},           {1, 4096},          {4095, 4096},
      {4096, 4096},      {4097, 4097},        {65536, 65536},     {4194304, 4194304},
      {4194305, 4194304}, {64 << 20, 4194304}, {0x7FFFFFFF, 4194304},
  };
  for (const auto& [buffer, relay] : kSizes) {
    EXPECT_EQ(TIdCustomSocksServer::RelaySize(buffer), relay) << buffer;
  }
}

// Sizes of the relayed writes to the client (after the two replies).
std::vector<size_t> RelayedPieces(SocksServerUnderTest& s) {
  std::vector<size_t> w = s.Writes();
  return w.size() > 2 ? std::vector<size_t>(w.begin() + 2, w.end()) : std::vector<size_t>{};
}

TEST(SocksRelaySize, BufferSizeZeroRelaysIn4096BytePieces) {
  LoopbackServer echo("127.0.0.1", Echo);
  SocksServerUnderTest s;
  s.server.BufferSize = 0;
  s.Start();
  LargeTransfer(s, IPVersion::V4, echo.port(), 1u << 20);
  const std::vector<size_t> pieces = RelayedPieces(s);
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(*std::max_element(pieces.begin(), pieces.end()), 4096u);
}

TEST(SocksRelaySize, HugeBufferSizeIsCapped) {
  LoopbackServer echo("127.0.0.1", Echo);
  SocksServerUnderTest s;
  s.server.BufferSize = 64 << 20;
  s.Start();
  LargeTransfer(s, IPVersion::V4, echo.port(), 8u << 20);
  const std::vector<size_t> pieces = RelayedPieces(s);
  ASSERT_FALSE(pieces.empty());
  const size_t largest = *std::max_element(pieces.begin(), pieces.end());
  EXPECT_LE(largest, 4194304u);
  EXPECT_GT(largest, 4096u);  // not bounded down to the minimum
}

// Stopping the server ends a relay in progress.
TEST(SocksStop, DeactivateEndsRelays) {
  LoopbackServer echo("127.0.0.1", Echo);
  SocksServerUnderTest s;
  s.Start();
  RawSocket client = s.Client(IPVersion::V4);
  ASSERT_TRUE(client.Send(Socks4(1, echo.port(), IP4(127, 0, 0, 1), "")));
  ASSERT_EQ(client.Recv(8).size(), 8u);
  s.server.Deactivate();
  EXPECT_TRUE(client.ClosedByPeer());
}

}  // namespace
}  // namespace qv
