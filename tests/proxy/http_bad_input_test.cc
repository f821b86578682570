// Hostile HTTP proxy input: request framing that a later hop could read
// otherwise (blanks before a colon, bare CRs, NULs, lines without a colon,
// Transfer-Encoding beside or instead of Content-Length), and header blocks
// beyond the bounds, on either side.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_proxy_fixture.h"

namespace qv::test {
namespace {

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

constexpr const char* kBadRequest = "HTTP/1.0 400 Bad Request\r\n\r\n";

class HttpBadInputTest : public HttpProxyTest {
 protected:
  void SetUp() override {
    proxy_.OnException = [this](net::ServerContext&, const std::exception& e) {
      std::scoped_lock lock(mu_);
      errors_.emplace_back(e.what());
    };
  }

  // Workers report into errors_: stop them before it goes.
  void TearDown() override { proxy_.Deactivate(); }

  // A keep-alive GET through the proxy to a fresh origin, answered in full.
  void ExpectServed() {
    SCOPED_TRACE("well-behaved client afterwards");
    HttpOrigin origin("127.0.0.1", Ok("fine"));
    HttpPeer client = Client();
    client.Send("GET " + Url(origin, "/ok") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(StartsWith(client.ReadHead(), "HTTP/1.1 200 OK"));
    EXPECT_EQ(client.ReadExact(4), "fine");
  }

  // Waits (bounded) for an error with this text to reach OnException.
  bool ErrorSeen(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      {
        std::scoped_lock lock(mu_);
        for (const std::string& e : errors_)
          if (e == text) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::mutex mu_;
  std::vector<std::string> errors_;  // guarded by mu_
};

// A request head the origin might read differently is refused with 400 and
// the connection closed; nothing reaches the origin, so a "Content-Length :
// 0", or a Transfer-Encoding line behind a CR that ends no line, smuggles
// nothing: a blank before a colon, a bare CR or a NUL anywhere in the head,
// a header line without a colon.
TEST_F(HttpBadInputTest, RequestHeadANextHopCouldMisreadIsRefused) {
  StartProxy();
  HttpOrigin origin("127.0.0.1", Ok("never"));
  const std::string smuggled = "GET " + Url(origin, "/smuggled") + " HTTP/1.1\r\n\r\n";
  const std::string nul(1, '\0');
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n";
  const std::vector<std::string> requests = {
      "GET " + Url(origin, "/") + " HTTP/1.1\r\nHost : x\r\n\r\n",
      "GET " + Url(origin, "/") + " HTTP/1.1\r\nHost\t: x\r\n\r\n",
      "POST " + Url(origin, "/") + " HTTP/1.1\r\nContent-Length : 0\r\nContent-Length: " +
          std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
      connect + "Host : x\r\n\r\n",
      "POST " + Url(origin, "/") + " HTTP/1.1\r\nContent-Length: 5\r\nX: a\rTransfer-Encoding: chunked\r\n\r\n" +
          "0\r\n\r\n" + smuggled,
      "GET " + Url(origin, "/") + " HTTP/1.1\r\nX: a\rb\r\n\r\n",
      "GET " + Url(origin, "/") + " HTTP/1.1\r\nX: a\r\r\n\r\n",
      "GET " + Url(origin, "/a\rb") + " HTTP/1.1\r\n\r\n",
      "GET " + Url(origin, "/") + " HTTP/1.1\r\nX: a" + nul + "b\r\n\r\n",
      "GET " + Url(origin, "/") + " HTTP/1.1\r\n" + nul + "\r\n\r\n",
      "GET " + Url(origin, "/a" + nul) + " HTTP/1.1\r\n\r\n",
      "GET " + Url(origin, "/") + " HTTP/1.1\r\nno colon here\r\n\r\n",
      "GET " + Url(origin, "/") + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding chunked\r\n\r\n",
      "POST " + Url(origin, "/") + " HTTP/1.1\r\nContent-Length: 5\r\nX: a\r\n Transfer-Encoding: chunked\r\n\r\n" +
          "0\r\n\r\n" + smuggled,
      "GET " + Url(origin, "/") + " HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n",
      connect + "X: a\r\n b\r\n\r\n",
      connect + "X: a\rb\r\n\r\n",
      connect + "X: a" + nul + "\r\n\r\n",
      connect + "no colon here\r\n\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request.substr(0, request.find("\r\n\r\n")));
    HttpPeer client = Client();
    client.Send(request);
    EXPECT_EQ(client.ReadAll(), kBadRequest);
    EXPECT_TRUE(client.PeerClosed());
    ExpectServed();
  }
  EXPECT_EQ(origin.accepted(), 0);
}

// Transfer-Encoding with anything that makes the framing untrustworthy is a
// bad request and ends the connection: beside a Content-Length (either
// order, any letter case), with a last coding other than chunked, from an
// HTTP/1.0 client. A plain chunked body is still "not implemented".
TEST_F(HttpBadInputTest, UntrustworthyTransferEncodingIsBadRequest) {
  StartProxy();
  HttpOrigin origin("127.0.0.1", Ok("never"));
  const std::string smuggled = "GET " + Url(origin, "/smuggled") + " HTTP/1.1\r\n\r\n";
  const std::string chunked = "0\r\n\r\n" + smuggled;
  struct Case {
    const char* name;
    std::string version;
    std::string headers;
    const char* reply;
  };
  const Case cases[] = {
      {"Content-Length then Transfer-Encoding", "HTTP/1.1",
       "Content-Length: " + std::to_string(chunked.size()) + "\r\nTransfer-Encoding: chunked\r\n",
       kBadRequest},
      {"Transfer-Encoding then Content-Length", "HTTP/1.1",
       "transfer-encoding: CHUNKED\r\ncontent-length: 5\r\n", kBadRequest},
      {"Transfer-Encoding beside a zero Content-Length", "HTTP/1.1",
       "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", kBadRequest},
      {"last coding not chunked", "HTTP/1.1", "Transfer-Encoding: chunked, gzip\r\n", kBadRequest},
      {"last of two lines not chunked", "HTTP/1.1",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", kBadRequest},
      {"empty coding", "HTTP/1.1", "Transfer-Encoding:\r\n", kBadRequest},
      {"HTTP/1.0 with chunked", "HTTP/1.0", "Transfer-Encoding: chunked\r\nProxy-Connection: keep-alive\r\n",
       kBadRequest},
      {"chunked alone", "HTTP/1.1", "Transfer-Encoding: chunked\r\n",
       "HTTP/1.0 501 Not Implemented\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer client = Client();
    client.Send("POST " + Url(origin, "/") + " " + c.version + "\r\nHost: x\r\n" + c.headers +
                "\r\n" + chunked);
    // The answer, then the close: nothing behind the head is read as a request.
    EXPECT_EQ(client.ReadAll(), c.reply);
    EXPECT_TRUE(client.PeerClosed());
    ExpectServed();
  }
  EXPECT_EQ(origin.accepted(), 0);
}

// A response that carries both headers is framed by its Transfer-Encoding:
// the Content-Length does not go on beside it, the body is relayed to the
// server's close instead of being cut at the length, and the client
// connection ends with it, so no cut-off rest can pose as the next response.
TEST_F(HttpBadInputTest, ContentLengthBesideTransferEncodingInResponseIsDropped) {
  StartProxy();
  const std::string body = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  for (const char* framing : {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
                              "Transfer-Encoding: chunked\r\ncontent-length: 3\r\n"}) {
    SCOPED_TRACE(framing);
    HttpOrigin origin("127.0.0.1", std::string("HTTP/1.1 200 OK\r\n") + framing + "\r\n" + body);
    HttpPeer client = Client();
    client.Send("GET " + Url(origin, "/") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string head = client.ReadHead();
    EXPECT_TRUE(StartsWith(head, "HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_EQ(HeaderOf(head, "Content-Length"), "");
    EXPECT_EQ(HeaderOf(head, "Transfer-Encoding"), "chunked");
    EXPECT_EQ(HeaderOf(head, "Proxy-Connection"), "close");
    EXPECT_EQ(client.ReadAll(), body);
    EXPECT_TRUE(client.PeerClosed());
  }
  ExpectServed();
}

// Header blocks beyond the bounds, from the client or from the origin, end
// that one connection (the client's with no reply at all, the origin's with
// a 502 to the client), while another client that arrived meanwhile is
// served.
TEST_F(HttpBadInputTest, OversizedHeaderBlocksEndOnlyTheirConnection) {
  StartProxy();
  auto lines = [](size_t count, size_t size) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
      std::string line = "X-" + std::to_string(i) + ": ";
      line.append(size - line.size(), 'v');
      out += line + "\r\n";
    }
    return out;
  };

  // Request side: the block is built up to the bound, another client is
  // served, then the block goes past it.
  for (const auto& [first, rest] : {std::pair{lines(100, 20), lines(1, 20)},
                                    std::pair{lines(4, 15000), lines(1, 6000)}}) {
    HttpOrigin origin("127.0.0.1", Ok("never"));
    HttpPeer client = Client();
    client.Send("GET " + Url(origin, "/") + " HTTP/1.1\r\n" + first);
    ExpectServed();
    // No empty line after it: the proxy stops reading at the line too many,
    // and unread bytes would make its close a reset.
    client.Send(rest);
    EXPECT_EQ(client.ReadAll(), "");
    EXPECT_TRUE(client.PeerClosed());
    EXPECT_EQ(origin.accepted(), 0);
  }

  // Response side.
  for (const std::string& block : {lines(101, 20), lines(5, 15000)}) {
    HttpOrigin origin("127.0.0.1", "HTTP/1.1 200 OK\r\n" + block + "Content-Length: 0\r\n\r\n");
    HttpPeer client = Client();
    client.Send("GET " + Url(origin, "/") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = client.ReadAll();
    EXPECT_EQ(answer.rfind("HTTP/1.0 502 Bad Gateway\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Header block too large"), std::string::npos) << answer;
    EXPECT_TRUE(client.PeerClosed());
    ExpectServed();
  }
  EXPECT_TRUE(ErrorSeen("Header block too large"));
}

// One byte per send, a moment apart, with Nagle off: the proxy sees every
// line arrive in pieces.
bool DripFeed(HttpPeer& peer, const std::string& data) {
  int on = 1;
  ::setsockopt(peer.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  for (char ch : data) {
    if (!peer.Send(std::string(1, ch))) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  return true;
}

// Requests drip-fed, or two sent in one piece, are served exactly like
// requests sent whole; bytes behind a CONNECT head reach the target.
TEST_F(HttpBadInputTest, DripFedAndPipelinedRequestsWorkLikeWholeOnes) {
  StartProxy();
  {
    SCOPED_TRACE("GET drip-fed, then a second one sent right behind a third");
    HttpOrigin origin("127.0.0.1", Ok("body"));
    HttpPeer client = Client();
    const std::string get = "GET " + Url(origin, "/a") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(DripFeed(client, get));
    EXPECT_TRUE(StartsWith(client.ReadHead(), "HTTP/1.1 200 OK"));
    EXPECT_EQ(client.ReadExact(4), "body");
    ASSERT_TRUE(client.Send(get + get));
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(StartsWith(client.ReadHead(), "HTTP/1.1 200 OK"));
      EXPECT_EQ(client.ReadExact(4), "body");
    }
    EXPECT_EQ(origin.accepted(), 3);
    const std::vector<HttpRequestSeen> seen = origin.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const HttpRequestSeen& r : seen) EXPECT_TRUE(StartsWith(r.head, "GET /a HTTP/1.0\r\n")) << r.head;
  }
  {
    SCOPED_TRACE("CONNECT drip-fed with bytes behind its head");
    HttpOrigin origin("127.0.0.1", [](HttpPeer& peer) { peer.Send(peer.ReadExact(11)); });
    HttpPeer client = Client();
    ASSERT_TRUE(DripFeed(client, "CONNECT 127.0.0.1:" + std::to_string(origin.port()) +
                                     " HTTP/1.1\r\nHost: x\r\n\r\nearly bytes"));
    EXPECT_EQ(client.ReadHead(),
              "HTTP/1.0 200 Connection established\r\nProxy-Agent: Quorvane/0.0.5.0\r\n\r\n");
    EXPECT_EQ(client.ReadAll(), "early bytes");
  }
}

}  // namespace
}  // namespace qv::test
