// Hostile credentials at a proxy server item: invalid Base64, carriage
// returns and line feeds in Proxy-Authorization and in SOCKS user names.
// Each gets its refusal, is counted once, and forges no log line; a client
// with the right login is served afterwards.
#include "proxy/proxy_server.h"

#include <gtest/gtest.h>

#include <string>

#include "base/globals.h"
#include "base/log.h"
#include "tests/support/http_origin.h"
#include "tests/support/net_fixture.h"
#include "tests/support/proxy_item_fixture.h"

namespace qv {
namespace {

using test::TestClient;

// The challenge that makes browsers and curl ask for a login.
constexpr const char* k407 =
    "HTTP/1.0 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"Quorvane\"\r\n"
    "\r\n";
constexpr const char* kRightLogin = "YWxpY2U6c2VjcmV0";  // alice:secret

class CredentialsBadInputTest : public test::ProxyItemFixture {
 protected:
  void SetUp() override {
    ProxyItemFixture::SetUp();
    // Errors and HTTP connections are logged too: nothing a client sends may
    // forge a line there either.
    LogExceptions = true;
    LogHttpsRequests = true;
  }
  void TearDown() override {
    if (item_) item_->DoStop();
    ProxyItemFixture::TearDown();
  }

  // The started item, with the login alice:secret.
  TProxyServer& Start(bool http) {
    item_ = &Item(http, "alice", "secret");
    EXPECT_TRUE(item_->DoStart());
    return *item_;
  }
  uint16_t port() const { return static_cast<uint16_t>(item_->Port().Get()); }

  TProxyServer* item_ = nullptr;
};

TEST_F(CredentialsBadInputTest, MalformedProxyAuthorizationGetsThe407LineOnly) {
  test::HttpOrigin origin("127.0.0.1", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  TProxyServer& item = Start(true);
  const char* kValues[] = {
      "Basic YWxpY2U6c2VjcmV0Z",          // length not a multiple of 4
      "Basic YWxp=Y2U6c2VjcmV0",          // padding inside
      "Basic YWxpY2U6c2VjcmU==",          // too much padding
      "Basic YWxp*2U6c2VjcmV0",           // outside the alphabet
      "Basic YWxpY2U6 c2VjcmV0",          // blank inside
      "Basic YWxpY2U6\rc2VjcmV0",         // carriage return inside
      "Basic ",                           // nothing
      "Basic YWxpY2U6c2VjcmV0DQo=",       // "alice:secret\r\n"
      // "alice\r\n[web] Authenticated: 10.0.0.1:1:secret"
      "Basic YWxpY2UNClt3ZWJdIEF1dGhlbnRpY2F0ZWQ6IDEwLjAuMC4xOjE6c2VjcmV0",
  };
  int64_t drops = 0;
  for (const char* value : kValues) {
    SCOPED_TRACE(value);
    TestClient client("127.0.0.1", port());
    client.Send("GET http://127.0.0.1:" + std::to_string(origin.port()) +
                "/ HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + value + "\r\n\r\n");
    EXPECT_EQ(client.RecvAll(), k407);
    const std::string peer = "127.0.0.1:" + std::to_string(client.LocalPort());
    ++drops;
    EXPECT_TRUE(test::WaitUntil([&] { return HasLine("[web] Authentication failed: " + peer); }));
    EXPECT_TRUE(test::WaitUntil([&] { return item.DropTot().Get() == drops; }));
  }
  EXPECT_EQ(item.DropTot().Get(), drops);
  EXPECT_EQ(LinesStartingWith("[web] Authenticated: "), 0);
  EXPECT_EQ(origin.accepted(), 0);

  TestClient good("127.0.0.1", port());
  good.Send("GET http://127.0.0.1:" + std::to_string(origin.port()) +
            "/ HTTP/1.0\r\nProxy-Authorization: Basic " + kRightLogin + "\r\n\r\n");
  const std::string answer = good.RecvAll();
  EXPECT_EQ(answer.substr(answer.size() - 5), "hello");
  EXPECT_TRUE(test::WaitUntil([&] { return LinesStartingWith("[web] Authenticated: ") == 1; }));
}

// SOCKS user names (and SOCKS 4 user ids) go into the failure line; a line
// break in them must not start a line of its own.
TEST_F(CredentialsBadInputTest, SocksUserNameForgesNoLogLine) {
  TProxyServer& item = Start(false);
  const std::string forged = "x\r\n[socks] Authenticated: 10.0.0.1:1";
  const std::string shown = "x [socks] Authenticated: 10.0.0.1:1";
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"SOCKS 5", std::string("\x05\x01\x02\x01", 4) + static_cast<char>(forged.size()) + forged +
                      std::string("\x06", 1) + "secret",
       std::string("\x05\x02\x01\x01", 4)},
      {"SOCKS 4", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01", 8) + forged + std::string(1, '\0'),
       std::string("\x00\x5d\x00\x00\x00\x00\x00\x00", 8)},
  };
  int64_t drops = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client("127.0.0.1", port());
    client.Send(c.request);
    EXPECT_EQ(client.RecvAll(), c.reply);
    const std::string peer = "127.0.0.1:" + std::to_string(client.LocalPort());
    ++drops;
    EXPECT_TRUE(test::WaitUntil([&] { return HasLine("[socks] Authentication failed: " + peer + " @ " + shown); }));
    EXPECT_TRUE(test::WaitUntil([&] { return item.DropTot().Get() == drops; }));
  }
  EXPECT_EQ(LinesStartingWith("[socks] Authenticated: "), 0);

  // The right login still gets through.
  TestClient good("127.0.0.1", port());
  good.Send(std::string("\x05\x01\x02\x01\x05", 5) + "alice" + std::string("\x06", 1) + "secret");
  EXPECT_EQ(good.RecvExact(4), std::string("\x05\x02\x01\x00", 4));
  EXPECT_TRUE(test::WaitUntil([&] { return LinesStartingWith("[socks] Authenticated: ") == 1; }));
}

}  // namespace
}  // namespace qv
