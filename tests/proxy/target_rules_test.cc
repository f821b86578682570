// The proxy item with real clients: target rules through every protocol
// (names resolved by the proxy included), and the HTTP answers that curl
// shows for a refused login, an unreachable or refused target and a full item.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "access/access_restriction.h"
#include "base/globals.h"
#include "base/log.h"
#include "proxy/proxy_server.h"
#include "tests/support/http_origin.h"
#include "tests/support/net_fixture.h"
#include "tests/support/proxy_item_fixture.h"

namespace qv {
namespace {

using test::FreePort;
using test::TestClient;

constexpr const char* kHello = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// Runs curl with a bounded time; its exit code, and its standard output and
// error together.
test::CommandRun Curl(const std::string& args) {
  return test::RunCommand("curl -sS --max-time 10 " + args + " 2>&1");
}

class TargetRulesTest : public test::ProxyItemFixture {
 protected:
  static void TargetRule(const std::string& host, int port, bool allow) {
    auto rule = std::make_unique<TAccessRestriction>();
    rule->Name().Set("rule" + std::to_string(AccessRestrictions.size()));
    rule->OwnHost().Set("0.0.0.0");
    rule->RemHost().Set(host);
    rule->RemPort().Set(port);
    rule->IsEnable().Set(true);
    rule->IsAllow().Set(allow);
    rule->IsTarget().Set(true);
    AccessRestrictions.push_back(std::move(rule));
  }

  static std::string At(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }
  static std::string Url(const test::HttpOrigin& origin) {
    return "http://" + At(origin.port()) + "/";
  }
};

// The rules every public proxy starts with keep clients off the host's own
// loopback, whatever the spelling of the target and whoever resolves it.
TEST_F(TargetRulesTest, LoopbackTargetsAreRefusedThroughEveryProtocol) {
  test::HttpOrigin origin("127.0.0.1", kHello);
  const std::string port = std::to_string(origin.port());
  TargetRule("127.0.0.0/8", 0, false);
  TargetRule("::1/128", 0, false);
  TProxyServer& socks = Item(false);
  TProxyServer& web = Item(true);
  ASSERT_TRUE(socks.DoStart());
  ASSERT_TRUE(web.DoStart());
  const std::string viaSocks = At(static_cast<uint16_t>(socks.Port().Get()));
  const std::string viaWeb = At(static_cast<uint16_t>(web.Port().Get()));
  struct Case {
    const char* name;
    std::string args;
    int exit_code;
    const char* shown;  // part of curl's output
    const char* item;
  };
  const Case kCases[] = {
      {"socks4", "-x socks4://" + viaSocks + " http://127.0.0.1:" + port + "/", 97, "", "socks"},
      {"socks4a, name resolved by the proxy", "-x socks4a://" + viaSocks + " http://localhost:" +
       port + "/", 97, "", "socks"},
      {"socks5", "-x socks5://" + viaSocks + " http://127.0.0.1:" + port + "/", 97, "", "socks"},
      {"socks5, name resolved by the proxy", "-x socks5h://" + viaSocks + " http://localhost:" +
       port + "/", 97, "", "socks"},
      {"http request, name", "-x http://" + viaWeb + " -w '%{http_code}' http://localhost:" +
       port + "/", 0, "403", "web"},
      {"http request, address", "-x http://" + viaWeb + " -w '%{http_code}' http://127.0.0.1:" +
       port + "/", 0, "403", "web"},
      {"http tunnel, name", "-p -x http://" + viaWeb + " http://localhost:" + port + "/", 56,
       "403", "web"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const test::CommandRun r = Curl(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("hello"), std::string::npos) << r.out;
  }
  EXPECT_EQ(origin.accepted(), 0);
  for (const char* item : {"socks", "web"}) {
    EXPECT_TRUE(HasLineStarting(std::string("[") + item + "] Denied target: 127.0.0.1:" + port +
                                " for 127.0.0.1:"))
        << item;
  }
}

// An IPv6 target in the "Denied target" line is in brackets, as in the
// session lines: its port must not read as one more group.
TEST_F(TargetRulesTest, DeniedIPv6TargetIsWrittenInBrackets) {
  TargetRule("::1/128", 0, false);
  TProxyServer& web = Item(true);
  ASSERT_TRUE(web.DoStart());
  const std::string port = std::to_string(FreePort());
  const test::CommandRun r = Curl("-o /dev/null -w '%{http_code}' -x http://" +
                                  At(static_cast<uint16_t>(web.Port().Get())) + " http://[::1]:" +
                                  port + "/");
  EXPECT_EQ(r.out, "403");
  int lines = 0;
  for (const auto& l : Lines()) {
    if (l.rfind("[web] Denied target: ", 0) != 0) continue;
    ++lines;
    EXPECT_EQ(l.rfind("[web] Denied target: [", 0), 0u) << l;
    EXPECT_NE(l.find("]:" + port + " for 127.0.0.1:"), std::string::npos) << l;
  }
  EXPECT_EQ(lines, 1);
}

// Target rules are read in order: an allow before the deny opens one port.
TEST_F(TargetRulesTest, FirstMatchingTargetRuleDecides) {
  test::HttpOrigin origin("127.0.0.1", kHello);
  TargetRule("127.0.0.1", origin.port(), true);
  TargetRule("127.0.0.0/8", 0, false);
  TProxyServer& socks = Item(false);
  TProxyServer& web = Item(true);
  ASSERT_TRUE(socks.DoStart());
  ASSERT_TRUE(web.DoStart());
  const std::string url = " http://127.0.0.1:" + std::to_string(origin.port()) + "/";
  EXPECT_EQ(Curl("-x socks5h://" + At(static_cast<uint16_t>(socks.Port().Get())) + url).out,
            "hello");
  EXPECT_EQ(Curl("-x http://" + At(static_cast<uint16_t>(web.Port().Get())) + url).out, "hello");
  EXPECT_EQ(Curl("-p -x http://" + At(static_cast<uint16_t>(web.Port().Get())) + url).out,
            "hello");
}

// The exact refusal replies, and no outbound connection behind them. Each
// refusal is a denial, in the session line and the counters.
TEST_F(TargetRulesTest, SocksRefusalBytes) {
  SessionLog = true;
  test::HttpOrigin origin("127.0.0.1", kHello);
  TargetRule("127.0.0.0/8", 0, false);
  TProxyServer& socks = Item(false);
  ASSERT_TRUE(socks.DoStart());
  const uint16_t port = origin.port();
  const char hi = static_cast<char>(port >> 8);
  const char lo = static_cast<char>(port & 0xFF);
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  const Case kCases[] = {
      {"socks4", std::string("\x04\x01", 2) + hi + lo + std::string("\x7f\x00\x00\x01\x00", 5),
       std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8)},
      {"socks4a", std::string("\x04\x01", 2) + hi + lo + std::string("\x00\x00\x00\x01\x00", 5) +
       std::string("localhost\0", 10), std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8)},
      {"socks5 address", std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) + hi + lo,
       std::string("\x05\x00\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 12)},
      {"socks5 name in another spelling", std::string("\x05\x01\x00\x05\x01\x00\x03\x09", 8) +
       "LocalHost" + hi + lo, std::string("\x05\x00\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 12)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestClient client("127.0.0.1", static_cast<uint16_t>(socks.Port().Get()));
    client.Send(c.request);
    EXPECT_EQ(client.RecvAll(), c.reply);
    const std::string session = "[socks] Session: client=" + At(client.LocalPort()) + " ";
    EXPECT_TRUE(test::WaitUntil([&] { return HasLineStarting(session); }));
    for (const auto& l : Lines()) {
      if (l.rfind(session, 0) == 0) {
        EXPECT_NE(l.find(" end=denied"), std::string::npos) << l;
      }
    }
  }
  EXPECT_EQ(origin.accepted(), 0);
  EXPECT_EQ(socks.Counters().denied.load(), 4);
}

// BIND: a requested address the rules refuse gets no listener, and a peer
// the rules refuse is not relayed.
TEST_F(TargetRulesTest, SocksBindChecksRequestAndPeer) {
  TProxyServer& socks = Item(false);
  ASSERT_TRUE(socks.DoStart());
  const uint16_t proxyPort = static_cast<uint16_t>(socks.Port().Get());
  const std::string hello(std::string("\x05\x01\x00", 3));
  const std::string bindLoop = std::string("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x15", 10);
  const std::string refused("\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 10);

  // The requested address itself is refused: one reply, no listener.
  TargetRule("127.0.0.1", 21, false);
  {
    TestClient client("127.0.0.1", proxyPort);
    client.Send(hello + bindLoop);
    EXPECT_EQ(client.RecvAll(), std::string("\x05\x00", 2) + refused);
  }
  EXPECT_TRUE(test::WaitUntil(
      [&] { return HasLineStarting("[socks] Denied target: 127.0.0.1:21 for 127.0.0.1:"); }));

  // The request passes; the peer that comes, from a port the rules refuse,
  // is not relayed.
  const uint16_t peerPort = FreePort();
  AccessRestrictions.clear();
  TargetRule("127.0.0.1", peerPort, false);
  TestClient client("127.0.0.1", proxyPort);
  client.Send(hello + bindLoop);
  const std::string granted = client.RecvExact(12);
  ASSERT_EQ(granted.size(), 12u);
  // Method reply, then the first BIND reply naming 127.0.0.1.
  EXPECT_EQ(granted.substr(0, 10), std::string("\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01", 10));
  const uint16_t port = static_cast<uint16_t>((static_cast<uint8_t>(granted[10]) << 8) |
                                               static_cast<uint8_t>(granted[11]));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(peerPort);
  ::inet_pton(AF_INET, "127.0.0.1", &from.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  TestClient peer(fd);
  EXPECT_EQ(client.RecvAll(), refused);
  EXPECT_TRUE(peer.WaitClosed());
  EXPECT_TRUE(HasLineStarting("[socks] Denied target: 127.0.0.1:" + std::to_string(peerPort) +
                              " for 127.0.0.1:"));
  // Both refusals count as denials.
  EXPECT_TRUE(test::WaitUntil([&] { return socks.Counters().denied.load() == 2; }));
}

// A peer rule added while a client keeps its HTTP connection open holds for
// that client's next request too: it is refused as a new connection would
// be (no answer, the "Denied" line, end=denied), and the origin sees nothing.
TEST_F(TargetRulesTest, PeerRuleAddedMeanwhileEndsAKeptAliveConnection) {
  SessionLog = true;
  test::HttpOrigin origin("127.0.0.1", kHello);
  TProxyServer& web = Item(true);
  web.Host().Set("0.0.0.0");  // a client on the item's own address is always served
  ASSERT_TRUE(web.DoStart());
  TestClient c("127.0.0.1", static_cast<uint16_t>(web.Port().Get()));
  const std::string request = "GET " + Url(origin) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  c.Send(request);
  while (!c.RecvLine().empty()) {
  }
  EXPECT_EQ(c.RecvExact(5), "hello");
  {
    // As a reload changes the rules.
    std::unique_lock lists(AccessListsMutex());
    auto rule = std::make_unique<TAccessRestriction>();
    rule->Name().Set("cut");
    rule->OwnHost().Set("0.0.0.0");
    rule->RemHost().Set("127.0.0.1");
    rule->IsEnable().Set(true);
    rule->IsAllow().Set(false);
    rule->IsTarget().Set(false);
    AccessRestrictions.push_back(std::move(rule));
  }
  c.Send(request);
  EXPECT_EQ(c.RecvAll(), "");
  EXPECT_EQ(origin.accepted(), 1);
  const std::string peer = At(c.LocalPort());
  EXPECT_TRUE(test::WaitUntil([&] {
    return LinesStartingWith("[web] Session: client=" + peer + " ") == 2;
  }));
  int denied = 0;
  for (const auto& l : Lines()) {
    if (l.rfind("[web] Session: client=" + peer + " ", 0) == 0 &&
        l.find(" end=denied") != std::string::npos) {
      ++denied;
    }
  }
  EXPECT_EQ(denied, 1);
  EXPECT_TRUE(HasLine("[web] Denied: " + peer));
}

// What curl makes of the HTTP answers: a login challenge it can answer, and
// a status with a reason where it used to see an empty or HTTP/0.9 reply.
TEST_F(TargetRulesTest, HttpAnswersCurlUnderstands) {
  test::HttpOrigin origin("127.0.0.1", kHello);
  const std::string closed = At(FreePort());
  TProxyServer& open = Item(true);
  TProxyServer& locked = Item(true, "alice", "secret");
  TProxyServer& full = Item(true);
  full.Limit().Set(1);
  for (TProxyServer* item : {&open, &locked, &full}) ASSERT_TRUE(item->DoStart());
  const auto via = [](TProxyServer& item) {
    return " -x http://" + At(static_cast<uint16_t>(item.Port().Get())) + " ";
  };
  // Holds the full item's one place.
  TestClient holder("127.0.0.1", static_cast<uint16_t>(full.Port().Get()));
  ASSERT_TRUE(test::WaitUntil([&] { return full.OnNow().Get() == 1; }));

  struct Case {
    const char* name;
    std::string args;
    int exit_code;
    std::string out;  // exact, or the part that must show when partial
    bool partial;
  };
  const std::string code = "-o /dev/null -w '%{http_code}'";
  const Case kCases[] = {
      {"unreachable request", code + via(open) + "http://" + closed + "/", 0, "502", false},
      {"unreachable request, reason", via(open) + "http://" + closed + "/", 0,
       "The target cannot be reached: Connection refused\r\n", false},
      {"unreachable tunnel", "-p" + via(open) + "http://" + closed + "/", 56, "502", true},
      {"no login", code + via(locked) + Url(origin), 0, "407", false},
      {"login after the challenge", "--proxy-anyauth -U alice:secret" + via(locked) +
       Url(origin), 0, "hello", false},
      {"over the limit", code + via(full) + Url(origin), 0, "503", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const test::CommandRun r = Curl(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    if (c.partial)
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    else
      EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
}  // namespace qv
