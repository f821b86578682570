// CONNECT tunnels of the HTTP proxy: target forms, the exact reply, data in
// both directions, the end of a tunnel from either side, and the answers to
// targets that cannot or may not be reached.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "net/socket.h"

#include "tests/support/http_proxy_fixture.h"
#include "tests/support/silent_remote.h"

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

std::string Answer(const std::string& status, const std::string& body) {
  return status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A target that cannot be reached gets a complete answer that says why,
// for a relayed request and for a tunnel alike, and then the close.
TEST_F(HttpTunnelTest, UnreachableTargetIsAnswered) {
  proxy_.ConnectTimeoutMs = 300;
  StartProxy();
  uint16_t closed = 0;
  {
    HttpOrigin gone("127.0.0.1", [](HttpPeer&) {});
    closed = gone.port();
  }  // nothing listens there any more
  test::SilentRemote silent;
  ASSERT_NE(silent.port(), 0);
  const std::string refused = Answer("HTTP/1.0 502 Bad Gateway",
                                     "The target cannot be reached: Connection refused\r\n");
  const std::string timedOut = Answer("HTTP/1.0 504 Gateway Timeout",
                                      "The target did not answer in time: Connect timed out.\r\n");
  struct Case {
    const char* name;
    std::string request;
    const std::string& answer;
  };
  const std::string closedAt = "127.0.0.1:" + std::to_string(closed);
  const std::string silentAt = "127.0.0.1:" + std::to_string(silent.port());
  const Case kCases[] = {
      {"tunnel, refused", "CONNECT " + closedAt + " HTTP/1.1\r\n\r\n", refused},
      {"request, refused", "GET http://" + closedAt + "/ HTTP/1.1\r\nHost: x\r\n\r\n", refused},
      {"tunnel, time-out", "CONNECT " + silentAt + " HTTP/1.1\r\n\r\n", timedOut},
      {"request, time-out", "GET http://" + silentAt + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
       timedOut},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpPeer client = Client();
    client.Send(c.request);
    EXPECT_EQ(client.ReadAll(), c.answer);
    EXPECT_TRUE(client.PeerClosed());
  }
}

// Addresses the owner refuses are never connected: a target with none left
// is answered 403, and a name is checked on each address it resolves to.
TEST_F(HttpTunnelTest, RefusedTargetIsAnswered403WithoutConnecting) {
  std::vector<std::string> asked;
  std::mutex mu;
  proxy_.OnCheckTarget = [&](TIdHTTPProxyServerContext&, const std::string& ip, uint16_t) {
    std::scoped_lock lock(mu);
    asked.push_back(ip);
    return false;
  };
  StartProxy();
  HttpOrigin origin("127.0.0.1", PingPong);
  const std::string forbidden =
      Answer("HTTP/1.0 403 Forbidden", "The proxy does not allow this target.\r\n");
  const std::string where = ":" + std::to_string(origin.port());
  for (const std::string& request :
       {"CONNECT 127.0.0.1" + where + " HTTP/1.1\r\n\r\n",
        "GET http://127.0.0.1" + where + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
        "CONNECT localhost" + where + " HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(request);
    HttpPeer client = Client();
    client.Send(request);
    EXPECT_EQ(client.ReadAll(), forbidden);
  }
  EXPECT_EQ(origin.accepted(), 0);
  std::scoped_lock lock(mu);
  // localhost was checked on its loopback address, not as a name.
  EXPECT_GE(asked.size(), 3u);
  EXPECT_EQ(asked[2].substr(0, 4) == "127." || asked[2].find(":0001") != std::string::npos, true)
      << asked[2];
}

}  // namespace
}  // namespace qv::test
