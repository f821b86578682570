// The line-command loop under the HTTP proxy: dispatch by method word,
// unknown commands, empty lines, the head time-out, the connection limit
// and the line limit.
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/globals.h"
#include "tests/support/http_proxy_fixture.h"

namespace qv::test {
namespace {

using HttpCommandsTest = HttpProxyTest;

TEST_F(HttpCommandsTest, UnknownCommandIsAnsweredAndConnectionStays) {
  StartProxy();
  HttpOrigin origin("127.0.0.1", Ok("ok"));
  const char* kLines[] = {
      "PUT http://example.test/ HTTP/1.1",
      "GETX http://example.test/ HTTP/1.1",
      "OPTIONS * HTTP/1.1",
      " GET http://example.test/ HTTP/1.1",
      "GET\thttp://example.test/",
  };
  HttpPeer client = Client();
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    client.Send(std::string(line) + "\r\n");
    EXPECT_EQ(client.ReadLine(), "400 " + std::string(line) + "\r\n");
  }
  // Empty lines are skipped; a method in any letter case is served.
  client.Send("\r\n\n\r\ngEt " + Url(origin, "/") + " HTTP/1.0\r\n\r\n");
  const std::string head = client.ReadHead();
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK") << head;
  EXPECT_EQ(client.ReadAll(), "ok");
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].head.substr(0, 16), "GET / HTTP/1.0\r\n");
}

// A head time-out of one second; the default again afterwards.
class HttpHeadTimeOutTest : public HttpProxyTest {
 protected:
  void SetUp() override { HandshakeSeconds = 1; }
  void TearDown() override {
    proxy_.Deactivate();  // workers read the setting
    HandshakeSeconds = kDefaultHandshakeSeconds;
  }
};

// A client that sends a line that is no request every moment still runs
// out of its head time: such lines do not restart it, whether they come
// right after the connect or after an answered request.
TEST_F(HttpHeadTimeOutTest, UnknownCommandsDoNotRestartIt) {
  StartProxy();
  HttpOrigin origin("127.0.0.1", Ok("ok"));
  for (const bool requestFirst : {false, true}) {
    SCOPED_TRACE(requestFirst ? "after an answered request" : "from the connect");
    HttpPeer client = Client();
    if (requestFirst) {
      client.Send("GET " + Url(origin, "/") + " HTTP/1.1\r\n\r\n");
      EXPECT_EQ(client.ReadHead().substr(0, 15), "HTTP/1.1 200 OK");
      EXPECT_EQ(client.ReadExact(2), "ok");
    }
    // Well past the one second, one line every quarter of it: the
    // connection must be closed long before the rounds run out.
    bool closed = false;
    for (int round = 0; round < 20 && !closed; ++round) {
      if (!client.Send("NOOP\r\n") || client.ReadLine() != "400 NOOP\r\n") {
        closed = true;
        break;
      }
      pollfd p{client.fd(), POLLIN, 0};
      closed = ::poll(&p, 1, 250) > 0 && client.PeerClosed();
    }
    EXPECT_TRUE(closed);
  }
}

// The proxy's own 408 is the request's status, as with its other answers.
TEST_F(HttpHeadTimeOutTest, OwnAnswerIsTheSessionStatus) {
  std::mutex mu;
  std::condition_variable ended;
  std::vector<std::string> lines;  // guarded by mu
  proxy_.OnConnect = [](net::ServerContext& ctx) { ctx.session.Start("web", "client", "http", nullptr); };
  proxy_.OnException = [&](net::ServerContext& ctx, const std::exception&) {
    std::scoped_lock lock(mu);
    lines.push_back(ctx.session.Line(std::chrono::steady_clock::now()));
    ended.notify_all();
  };
  StartProxy();
  for (const char* part : {"GET http://127.0.0.1:9/ HT", "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: x\r\n"}) {
    SCOPED_TRACE(part);
    HttpPeer client = Client();
    client.Send(part);
    const std::string answer = "HTTP/1.0 408 Request Timeout\r\n\r\n";
    EXPECT_EQ(client.ReadExact(answer.size()), answer);
    client.ShutdownWrite();  // no more to come: the proxy need not wait for it
    EXPECT_EQ(client.ReadAll(), "");
    std::unique_lock lock(mu);
    ASSERT_TRUE(ended.wait_for(lock, std::chrono::milliseconds(kHttpTestTimeoutMs), [&] { return !lines.empty(); }));
    EXPECT_NE(lines.front().find(" status=408 "), std::string::npos) << lines.front();
    lines.clear();
  }
  proxy_.Deactivate();  // the events use this test's locals
}

TEST_F(HttpCommandsTest, ConnectionsAboveLimitAreRefused) {
  proxy_.max_connections = 1;
  StartProxy();
  HttpPeer first = Client();
  first.Send("NOOP\r\n");  // answered, so the first connection is surely counted
  EXPECT_EQ(first.ReadLine(), "400 NOOP\r\n");
  HttpPeer second = Client();
  // A complete HTTP answer, so that clients show it instead of an HTTP/0.9
  // line or an empty reply.
  EXPECT_EQ(second.ReadAll(),
            "HTTP/1.0 503 Service Unavailable\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: 40\r\n"
            "Connection: close\r\n"
            "\r\n"
            "Too many connections. Try again later.\r\n");
  first.Send("NOOP\r\n");  // the first one is untouched
  EXPECT_EQ(first.ReadLine(), "400 NOOP\r\n");
}

TEST_F(HttpCommandsTest, OverlongLineEndsConnection) {
  StartProxy();
  HttpPeer client = Client();
  client.Send("GET http://example.test/" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.ReadAll(), "");
}

TEST_F(HttpCommandsTest, RequestLineWithoutVersionEndsConnection) {
  StartProxy();
  HttpOrigin origin("127.0.0.1", Ok("ok"));
  HttpPeer client = Client();
  client.Send("GET " + Url(origin, "/") + "\r\n\r\n");
  EXPECT_EQ(client.ReadAll(), "");
  EXPECT_EQ(origin.accepted(), 0);
}

}  // namespace
}  // namespace qv::test
