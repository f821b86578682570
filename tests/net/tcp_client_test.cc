// Outbound connections and the one-shot listener on loopback.
#include "net/tcp_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/net_fixture.h"

namespace qv::net {
namespace {

using qv::test::TestClient;
using qv::test::TestListener;

// Opens real loopback connections in both directions: ConnectTcp against a TestListener, and a
// TestClient against a OneShotListener. The outbound tests compare the addresses and ports seen at
// both ends and check the errors for a closed port or a mismatched family. The one-shot tests
// cover the three ways Accept can end: with a connection, by timeout, or because a watched
// connection was interrupted. Ports are read back from the listeners, so no fixed number has to be
// free.
TEST(TcpClientTest, ConnectsInTheAskedFamily) {
  struct Case {
    const char* listen;
    const char* host;
    std::optional<IPVersion> family;
  };
  const Case kCases[] = {
      {"127.0.0.1", "127.0.0.1", IPVersion::V4},
      {"::1", "::1", IPVersion::V6},
      {"127.0.0.1", "127.0.0.1", std::nullopt},
      {"::1", "::1", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    TestListener l(c.listen);
    auto conn = ConnectTcp(c.host, l.port(), c.family, 5000);
    auto peer = l.Accept();
    EXPECT_EQ(conn->PeerIP(), CanonicalIP(c.host));
    EXPECT_EQ(conn->PeerPort(), l.port());
    EXPECT_NE(conn->LocalPort(), 0);
    EXPECT_EQ(conn->LocalIP(), CanonicalIP(c.host));
    conn->Write("hi");
    EXPECT_EQ(peer->RecvExact(2), "hi");
  }
}

TEST(TcpClientTest, ReportsConnectFailuresWithTheSystemText) {
  uint16_t closed_port;
  {
    TestListener l;
    // The listener closes right after this, leaving a port on which nobody listens, so the connect
    // is refused instead of running into its timeout.
    closed_port = l.port();
  }
  try {
    ConnectTcp("127.0.0.1", closed_port, IPVersion::V4, 5000);
    FAIL();
  } catch (const NetError& e) {
    EXPECT_STREQ(e.what(), "Connection refused");
  }
  // An address of the other family cannot be reached in the asked one.
  EXPECT_THROW(ConnectTcp("127.0.0.1", closed_port, IPVersion::V6, 5000), NetError);
  EXPECT_THROW(ConnectTcp("::1", closed_port, IPVersion::V4, 5000), NetError);
}

TEST(TcpClientTest, OneShotListenerAcceptsOneConnection) {
  for (IPVersion fam : {IPVersion::V4, IPVersion::V6}) {
    const std::string loop = fam == IPVersion::V4 ? "127.0.0.1" : "::1";
    SCOPED_TRACE(loop);
    OneShotListener l(fam);
    const Endpoint local = l.local();
    EXPECT_NE(local.port(), 0);
    EXPECT_EQ(local.ip(), CanonicalIP(fam == IPVersion::V4 ? "0.0.0.0" : "::"));
    TestClient client(loop, local.port());
    auto conn = l.Accept(5000);
    EXPECT_EQ(conn->PeerIP(), CanonicalIP(loop));
    // The accepted peer's port equals the client's own local port, which proves it is this
    // client's connection.
    EXPECT_EQ(conn->PeerPort(), client.LocalPort());
    // Exactly one: the port is closed afterwards.
    EXPECT_THROW(TestClient(loop, local.port()), std::runtime_error);
  }
}

TEST(TcpClientTest, OneShotAcceptIsBounded) {
  OneShotListener l(IPVersion::V4);
  try {
    l.Accept(20);
    FAIL();
  } catch (const NetError& e) {
    EXPECT_STREQ(e.what(), "Accept timed out.");
  }
}

TEST(TcpClientTest, OneShotAcceptEndsWhenTheWatchedConnectionIsInterrupted) {
  TestListener target;
  auto watched = ConnectTcp("127.0.0.1", target.port(), IPVersion::V4, 5000);
  // Holding the accepted end keeps the far side of watched open, so the interrupt is what ends it.
  auto peer = target.Accept();
  OneShotListener l(IPVersion::V4);
  std::thread stopper([&] { watched->Interrupt(); });
  // The interrupt may come before or during Accept, and both must give NotConnected. The 60 s
  // bound is far too long to be what ends the wait.
  EXPECT_THROW(l.Accept(60000, watched.get()), NotConnected);
  stopper.join();
}

}  // namespace
}  // namespace qv::net
