// CONNECT tunnels of the HTTP proxy: target forms, the exact reply, data in
// both directions, and the end of a tunnel from either side.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "tests/support/http_proxy_fixture.h"

namespace qv::test {
namespace {

constexpr char kEstablished[] =
    "HTTP/1.0 200 Connection established\r\n"
    "Proxy-Agent: Quorvane/0.0.5.0\r\n"
    "\r\n";

TEST(HttpProxyParse, ConnectTargets) {
  struct Case {
    const char* target;
    const char* host;
    uint16_t port;
  };
  const Case kCases[] = {
      {"example.test:8443", "example.test", 8443},
      {"example.test", "example.test", 443},
      {"example.test:", "example.test", 443},
      {"example.test:https", "example.test", 443},
      {"example.test:70000", "example.test", 443},
      {"127.0.0.1:8443", "127.0.0.1", 8443},
      {"[::1]:8443", "::1", 8443},
      {"[::1]", "::1", 443},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    const auto t = TIdHTTPProxyServer::ParseConnectTarget(c.target);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
  }
}

using HttpTunnelTest = HttpProxyTest;

// The origin answers "ping" with "pong", then echoes until the client closes.
void PingPong(HttpPeer& peer) {
  if (peer.ReadExact(4) != "ping") return;
  peer.Send("pong");
  for (std::string line = peer.ReadLine(); !line.empty(); line = peer.ReadLine()) peer.Send(line);
}

TEST_F(HttpTunnelTest, RelaysBothWaysOverBothFamilies) {
  std::atomic<int64_t> counted{0};
  proxy_.OnInDataCount = [&](int32_t n) { counted += n; };
  StartProxy();
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    counted = 0;
    HttpOrigin origin(ip, PingPong);
    const std::string host = ip == "::1" ? "[::1]" : ip;
    HttpPeer client = Client();
    // Data right behind the header lines reaches the origin first.
    client.Send("CONNECT " + host + ":" + std::to_string(origin.port()) +
                " HTTP/1.1\r\nHost: x\r\n\r\nping");
    EXPECT_EQ(client.ReadHead(), kEstablished);
    EXPECT_EQ(client.ReadExact(4), "pong");
    client.Send("line one\n");
    EXPECT_EQ(client.ReadLine(), "line one\n");
    client.Send("line two\n");
    EXPECT_EQ(client.ReadLine(), "line two\n");
    // The client's close ends the tunnel and the origin's connection.
    client.ShutdownWrite();
    EXPECT_EQ(client.ReadAll(), "");
    EXPECT_EQ(counted.load(), 4 + 9 + 9);
  }
}

TEST_F(HttpTunnelTest, OriginCloseEndsTunnelAfterItsData) {
  StartProxy();
  HttpOrigin origin("127.0.0.1", [](HttpPeer& peer) { peer.Send("last words"); });
  HttpPeer client = Client();
  client.Send("connect 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.ReadHead(), kEstablished);
  EXPECT_EQ(client.ReadAll(), "last words");
  EXPECT_TRUE(client.PeerClosed());
}

TEST_F(HttpTunnelTest, BeforeCommandSeesConnectRequest) {
  std::string command, target;
  proxy_.OnHTTPBeforeCommand = [&](TIdHTTPProxyServerContext& ctx) {
    command = ctx.Command();
    target = ctx.Target();
  };
  StartProxy();
  HttpOrigin origin("127.0.0.1", PingPong);
  const std::string where = "127.0.0.1:" + std::to_string(origin.port());
  HttpPeer client = Client();
  client.Send("Connect " + where + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.ReadHead(), kEstablished);
  EXPECT_EQ(command, "CONNECT");
  EXPECT_EQ(target, where);
}

TEST_F(HttpTunnelTest, UnreachableTargetEndsConnectionWithoutReply) {
  StartProxy();
  int port = 0;
  {
    HttpOrigin closed("127.0.0.1", [](HttpPeer&) {});
    port = closed.port();
  }  // nothing listens there any more
  HttpPeer client = Client();
  client.Send("CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.ReadAll(), "");
  EXPECT_TRUE(client.PeerClosed());
}

}  // namespace
}  // namespace qv::test
