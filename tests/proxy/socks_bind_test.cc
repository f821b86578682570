// SOCKS BIND on loopback: both replies, the relay with the peer that
// connects, and the refusal of a peer that is not the requested host.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/socks_fixture.h"

namespace qv {
namespace {

using namespace qv::test::socks;
using net::IPVersion;

struct BindCase {
  const char* name;
  IPVersion family;      // of the client, the listener and the peer
  Bytes request;         // requested host 127.0.0.1 / ::1 unless the case says
  Bytes granted_head;    // reply bytes before the port (SOCKS 4) or address (SOCKS 5)
  Bytes refused;         // second reply when the peer is refused
  bool socks4;
};

const BindCase kCases[] = {
    {"SOCKS 4", IPVersion::V4, Socks4(2, 21, IP4(127, 0, 0, 1), "ftp"), B({0, 90}),
     B({0, 91}) + Zeros(6), true},
    {"SOCKS 5, IPv4", IPVersion::V4, Hello(B({0})) + Socks5(2, AtypIPv4(IP4(127, 0, 0, 1)), 21),
     B({5, 0, 0, 1}), B({5, 1, 0, 1}) + Zeros(6), false},
    {"SOCKS 5, IPv6", IPVersion::V6, Hello(B({0})) + Socks5(2, AtypIPv6(IP6Loopback()), 21),
     B({5, 0, 0, 4}), B({5, 1, 0, 4}) + Zeros(18), false},
};

Bytes AddressBytes(IPVersion f) { return f == IPVersion::V6 ? IP6Loopback() : IP4(127, 0, 0, 1); }

// Reads a BIND reply; returns its port and checks its address bytes.
uint16_t ReadGranted(RawSocket& client, const BindCase& c, const Bytes& address) {
  const size_t size = c.granted_head.size() + 2 + address.size();
  const Bytes r = client.Recv(size);
  EXPECT_EQ(r.size(), size) << Hex(r);
  if (r.size() != size) return 0;
  EXPECT_EQ(Hex(r.substr(0, c.granted_head.size())), Hex(c.granted_head));
  const size_t port_at = c.socks4 ? 2 : c.granted_head.size() + address.size();
  const size_t addr_at = c.socks4 ? 4 : c.granted_head.size();
  EXPECT_EQ(Hex(r.substr(addr_at, address.size())), Hex(address));
  return PortAt(r, port_at);
}

TEST(SocksBind, RightPeerIsRelayed) {
  for (const BindCase& c : kCases) {
    SCOPED_TRACE(c.name);
    SocksServerUnderTest s;
    s.Start();
    RawSocket client = s.Client(c.family);
    ASSERT_TRUE(client.Send(c.request));
    if (!c.socks4) {
      ASSERT_EQ(client.Recv(2), B({5, 0}));
    }

    // First reply: the address the client reached us on, and the port the
    // listener got there.
    const uint16_t port = ReadGranted(client, c, AddressBytes(c.family));
    ASSERT_NE(port, 0);
    RawSocket peer = RawSocket::Connect(LoopbackIP(c.family), port);
    ASSERT_TRUE(peer.valid());

    // Second reply: the peer's address and port.
    EXPECT_EQ(ReadGranted(client, c, AddressBytes(c.family)), peer.LocalPort());

    ASSERT_TRUE(peer.Send("from the peer"));
    EXPECT_EQ(client.Recv(13), "from the peer");
    ASSERT_TRUE(client.Send("to the peer"));
    EXPECT_EQ(peer.Recv(11), "to the peer");

    // Each end carries through; the second ends the relay.
    peer.ShutdownWrite();
    EXPECT_TRUE(client.ClosedByPeer());
    client.ShutdownWrite();
    EXPECT_TRUE(peer.ClosedByPeer());
    EXPECT_TRUE(IsConnectionEnd(s.NextError()));
  }
}

TEST(SocksBind, WrongPeerIsRefused) {
  for (const BindCase& c : kCases) {
    if (c.family != IPVersion::V4) continue;  // one IPv6 loopback address only
    SCOPED_TRACE(c.name);
    SocksServerUnderTest s;
    // The requested host is 127.0.0.2; the peer comes from 127.0.0.1.
    s.server.OnBeforeSocksBind = [](TIdSocksServerContext&, std::string& host, uint16_t&, bool&) {
      host = "127.0.0.2";
    };
    s.Start();
    RawSocket client = s.Client(c.family);
    ASSERT_TRUE(client.Send(c.request));
    if (!c.socks4) {
      ASSERT_EQ(client.Recv(2), B({5, 0}));
    }
    const uint16_t port = ReadGranted(client, c, IP4(127, 0, 0, 1));
    RawSocket peer = RawSocket::Connect("127.0.0.1", port);
    ASSERT_TRUE(peer.valid());

    EXPECT_EQ(Hex(client.Recv(c.refused.size())), Hex(c.refused));
    EXPECT_TRUE(client.ClosedByPeer());
    EXPECT_TRUE(peer.ClosedByPeer());
    const std::optional<ErrorSeen> e = s.NextError();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->type, std::type_index(typeid(EIdSocksSvrPeerMismatch)));
    EXPECT_EQ(e->message, "Peer IP mismatch");
  }
}

// The requested host and the peer are compared as addresses, not as texts,
// and the verify event sees both and may overrule the comparison.
TEST(SocksBind, VerifyEventComparesByValueAndMayOverrule) {
  struct Case {
    const char* name;
    std::string requested;  // set by the before-event
    std::string from;       // peer's source address
    int handler;            // 0 none, 1 allow, 2 refuse
    bool want_allowed_in;   // VAllowed as the handler receives it
    bool granted;
  };
  const Case kVerify[] = {
      {"IPv4 as mapped IPv6 text", "::ffff:127.0.0.2", "127.0.0.2", 0, true, true},
      {"mapped IPv6 in hex", "::FFFF:7f00:2", "127.0.0.2", 0, true, true},
      {"other peer let in by the handler", "127.0.0.2", "127.0.0.1", 1, false, true},
      {"right peer refused by the handler", "127.0.0.1", "127.0.0.1", 2, true, false},
      {"mapped text seen by the handler", "::ffff:127.0.0.1", "127.0.0.1", 1, true, true},
      {"domain never matches", "localhost", "127.0.0.1", 0, false, false},
  };
  for (const Case& c : kVerify) {
    SCOPED_TRACE(c.name);
    SocksServerUnderTest s;
    s.server.OnBeforeSocksBind = [&c](TIdSocksServerContext&, std::string& host, uint16_t&, bool&) {
      host = c.requested;
    };
    std::string seen_host, seen_peer;
    std::optional<bool> seen_allowed;
    if (c.handler != 0) {
      s.server.OnVerifyBoundPeer = [&](TIdSocksServerContext&, const std::string& host,
                                       const std::string& peer, bool& allowed) {
        seen_host = host;
        seen_peer = peer;
        seen_allowed = allowed;
        allowed = c.handler == 1;
      };
    }
    s.Start();
    RawSocket client = s.Client(IPVersion::V4);
    ASSERT_TRUE(client.Send(Socks4(2, 21, IP4(127, 0, 0, 1), "")));
    const Bytes first = client.Recv(8);
    ASSERT_EQ(first.size(), 8u);
    RawSocket peer = RawSocket::Connect("127.0.0.1", PortAt(first, 2), c.from);
    ASSERT_TRUE(peer.valid());
    const Bytes second = client.Recv(8);
    ASSERT_EQ(second.size(), 8u);
    EXPECT_EQ(second[1], c.granted ? 90 : 91);
    if (c.handler != 0) {
      EXPECT_EQ(seen_host, c.requested);
      EXPECT_EQ(seen_peer, c.from);
      EXPECT_EQ(seen_allowed, c.want_allowed_in);
    }
  }
}

// The listener opens on the address the client reached, not on every
// interface, and the first reply names that address.
TEST(SocksBind, ListensOnlyWhereTheClientCameIn) {
  for (const BindCase& c : kCases) {
    if (c.family != IPVersion::V4) continue;  // one IPv6 loopback address only
    SCOPED_TRACE(c.name);
    SocksServerUnderTest s;
    s.server.bindings = {{"127.0.0.2", 0, IPVersion::V4}};
    s.server.OnBeforeSocksBind = [](TIdSocksServerContext&, std::string& host, uint16_t&, bool&) {
      host = "127.0.0.2";
    };
    s.Start();
    RawSocket client = RawSocket::Connect("127.0.0.2", s.server.BoundPort(0));
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(client.Send(c.request));
    if (!c.socks4) {
      ASSERT_EQ(client.Recv(2), B({5, 0}));
    }
    const uint16_t port = ReadGranted(client, c, IP4(127, 0, 0, 2));
    ASSERT_NE(port, 0);
    EXPECT_FALSE(RawSocket::Connect("127.0.0.1", port).valid()) << "listening on 127.0.0.1 too";
    RawSocket peer = RawSocket::Connect("127.0.0.2", port, "127.0.0.2");
    ASSERT_TRUE(peer.valid());
    EXPECT_EQ(ReadGranted(client, c, IP4(127, 0, 0, 2)), peer.LocalPort());
  }
}

// A peer of the other family could never reach the listener on the
// client's address: the request fails at once, with no listener opened.
TEST(SocksBind, OtherFamilyIsRefusedAtOnce) {
  struct Case {
    const char* name;
    IPVersion client;
    Bytes request;
    Bytes reply;  // all that arrives before the close
  };
  const Case cases[] = {
      {"SOCKS 4 from IPv6", IPVersion::V6, Socks4(2, 21, IP4(127, 0, 0, 1), ""),
       B({0, 91}) + Zeros(6)},
      {"SOCKS 5, IPv4 peer from IPv6", IPVersion::V6,
       Hello(B({0})) + Socks5(2, AtypIPv4(IP4(127, 0, 0, 1)), 21),
       B({5, 0}) + B({5, 1, 0, 1}) + Zeros(6)},
      {"SOCKS 5, IPv6 peer from IPv4", IPVersion::V4,
       Hello(B({0})) + Socks5(2, AtypIPv6(IP6Loopback()), 21),
       B({5, 0}) + B({5, 1, 0, 4}) + Zeros(18)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocksServerUnderTest s;
    s.Start();
    RawSocket client = s.Client(c.client);
    ASSERT_TRUE(client.Send(c.request));
    EXPECT_EQ(Hex(client.Recv(c.reply.size())), Hex(c.reply));
    EXPECT_TRUE(client.ClosedByPeer());
    const std::optional<ErrorSeen> e = s.NextError();
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->is_net && !e->is_socks) << e->message;
  }
}

// A client that leaves while BIND waits for its peer ends the wait at once.
TEST(SocksBind, ClientGoneEndsTheWait) {
  SocksServerUnderTest s;
  s.Start();
  {
    RawSocket client = s.Client(IPVersion::V4);
    ASSERT_TRUE(client.Send(Socks4(2, 21, IP4(127, 0, 0, 1), "")));
    ASSERT_EQ(client.Recv(8).size(), 8u);
  }
  const std::optional<ErrorSeen> e = s.NextError();
  ASSERT_TRUE(e.has_value()) << "BIND still waiting after the client left";
  EXPECT_TRUE(e->is_net);
}

}  // namespace
}  // namespace qv
