// Request relay of the HTTP proxy: request rewriting, keep-alive, bodies,
// refusals, streaming, and curl as a real client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_proxy_fixture.h"

namespace qv::test {
namespace {

using Mode = TIdHTTPProxyTransferMode;
using Source = TIdHTTPProxyTransferSource;

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// ---------------------------------------------------------------------------
// Parsing of request targets and versions (no sockets).

TEST(HttpProxyParse, RequestURLs) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
    const char* document;
  };
  const Case kCases[] = {
      {"http://example.test:8081/a?b=1", "example.test", 8081, "/a?b=1"},
      {"http://example.test:abc/x", "example.test", 80, "/x"},
      {"http://example.test/x", "example.test", 80, "/x"},
      {"https://example.test/secure", "example.test", 443, "/secure"},
      {"HTTP://example.test", "example.test", 80, "/"},
      {"hTtPs://example.test?q=1", "example.test", 443, "/?q=1"},
      {"http://user:pw@example.test:81/p#fragment", "example.test", 81, "/p"},
      {"http://[::1]:8080/v6?x", "::1", 8080, "/v6?x"},
      {"http://[::1]/v6", "::1", 80, "/v6"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    const auto t = TIdHTTPProxyServer::ParseRequestURL(c.url);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.document, c.document);
  }
}

TEST(HttpProxyParse, UnknownSchemesFail) {
  for (const char* url : {"ftp://example.test/", "gopher://example.test:70/", "/bare/path", ""}) {
    SCOPED_TRACE(url);
    try {
      TIdHTTPProxyServer::ParseRequestURL(url);
      ADD_FAILURE() << "no error";
    } catch (const EIdHTTPProxyServerError& e) {
      EXPECT_STREQ(e.what(), "Unknown Protocol");
    }
  }
}

TEST(HttpProxyParse, VersionTest) {
  const std::pair<const char*, bool> kCases[] = {
      {"HTTP/1.1", true}, {"HTTP/1.0", false}, {"HTTP/2", true},   {"HTTP/1", false},
      {"HTTP/1.10", true}, {"HTTP/x.y", false}, {"1.1", true},     {"", false},
      {"HTTP/0.9", false}, {"HTTP/2.0", true},  {"HTTP/1.x", false},
  };
  for (const auto& [version, expected] : kCases) {
    SCOPED_TRACE(version);
    EXPECT_EQ(TIdHTTPProxyServer::IsHTTP11OrLater(version), expected);
  }
}

// ---------------------------------------------------------------------------
// Relay through a live proxy.

using HttpRelayTest = HttpProxyTest;

TEST_F(HttpRelayTest, RewritesRequestForOriginOverBothFamilies) {
  StartProxy();
  // Origin address, and how the URL names it.
  const std::pair<const char*, const char*> kOrigins[] = {
      {"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}, {"127.0.0.1", "localhost"}};
  for (const auto& [ip, host] : kOrigins) {
    SCOPED_TRACE(host);
    HttpOrigin origin(ip, Ok("hello"));
    HttpPeer client = Client();
    client.Send("get " + Url(origin, "/a?b=1#frag", host) +
                " HTTP/1.1\r\nHost: example.test\r\n"
                "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"
                "Connection: keep-alive\r\nX-Test:  kept \r\n\r\n");
    const std::string head = client.ReadHead();
    EXPECT_TRUE(StartsWith(head, "HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_EQ(client.ReadExact(5), "hello");

    const auto seen = origin.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(StartsWith(seen[0].head, "GET /a?b=1 HTTP/1.0\r\n")) << seen[0].head;
    EXPECT_EQ(HeaderOf(seen[0].head, "Connection"), "close");
    EXPECT_EQ(seen[0].head.find("Proxy-Authorization"), std::string::npos);
    EXPECT_NE(seen[0].head.find("\r\nX-Test:  kept \r\n"), std::string::npos) << "line changed";
    EXPECT_NE(seen[0].head.find("\r\nHost: example.test\r\n"), std::string::npos);
  }
}

// A scheme the proxy does not relay names no host it goes to: a 400, and
// the origin is never contacted.
TEST_F(HttpRelayTest, UnknownSchemeIsABadRequest) {
  StartProxy();
  HttpOrigin origin("127.0.0.1", Ok("x"));
  HttpPeer client = Client();
  client.Send("GET ftp://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.ReadAll().rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u);
  EXPECT_TRUE(client.PeerClosed());
  EXPECT_EQ(origin.accepted(), 0);
}

TEST_F(HttpRelayTest, KeepAliveDecision) {
  struct Case {
    const char* version;
    const char* headers;
    bool close;
  };
  const Case kCases[] = {
      {"HTTP/1.1", "", false},
      {"HTTP/1.0", "", true},
      {"HTTP/1.0", "Proxy-Connection: Keep-Alive\r\n", false},
      {"HTTP/1.0", "Connection: KEEP-ALIVE\r\n", false},
      {"HTTP/1.1", "Connection: Close\r\n", true},
      {"HTTP/1.1", "Proxy-Connection: close\r\nConnection: keep-alive\r\n", true},
      {"HTTP/1.0", "Proxy-Connection: keep-alive\r\nConnection: close\r\n", false},
      {"HTTP/1.1", "Proxy-Connection: other\r\nConnection: close\r\n", false},
  };
  StartProxy();
  // Asked to close (as the proxy always asks), the origin says so; that is
  // about its connection to the proxy, so the client hears the proxy's own
  // decision in that field instead.
  HttpOrigin origin("127.0.0.1", Ok("ok", "Connection: close\r\n"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.headers);
    HttpPeer client = Client();
    const std::string request =
        "GET " + Url(origin, "/") + " " + c.version + "\r\n" + c.headers + "\r\n";
    client.Send(request);
    const std::string head = client.ReadHead();
    EXPECT_EQ(HeaderOf(head, "Proxy-Connection"), c.close ? "close" : "keep-alive") << head;
    EXPECT_EQ(HeaderOf(head, "Connection"), c.close ? "close" : "keep-alive") << head;
    EXPECT_EQ(client.ReadExact(2), "ok");
    if (c.close) {
      EXPECT_TRUE(client.PeerClosed());
    } else {
      client.Send(request);  // the same connection serves the next request
      EXPECT_TRUE(StartsWith(client.ReadHead(), "HTTP/1.1 200 OK"));
      EXPECT_EQ(client.ReadExact(2), "ok");
    }
  }
}

TEST_F(HttpRelayTest, InvalidContentLengthIsRefused) {
  StartProxy();
  HttpOrigin origin("127.0.0.1", Ok("never"));
  for (const char* length : {"-5", "abc", "5x", "", "99999999999999999999"}) {
    SCOPED_TRACE(length);
    HttpPeer client = Client();
    client.Send("POST " + Url(origin, "/") + " HTTP/1.1\r\nContent-Length: " + length +
                "\r\n\r\nhello");
    EXPECT_EQ(client.ReadAll(), "HTTP/1.0 400 Bad Request\r\n\r\n");
  }
  EXPECT_EQ(origin.accepted(), 0);
}

TEST_F(HttpRelayTest, InvalidResponseLengthGivesBadGateway) {
  StartProxy();
  for (const char* length : {"-1", "ten", "5\r\nContent-Length: 6"}) {
    SCOPED_TRACE(length);
    HttpOrigin origin("127.0.0.1",
                      std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + length + "\r\n\r\nabcdef");
    HttpPeer client = Client();
    client.Send("GET " + Url(origin, "/") + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.ReadAll(), "HTTP/1.0 502 Bad Gateway\r\n\r\n");
  }
}

// An origin that ends without a whole answer head: the client is told, not
// left with an empty reply.
TEST_F(HttpRelayTest, OriginWithoutAnAnswerGivesBadGateway) {
  StartProxy();
  std::string many_lines = "HTTP/1.1 200 OK\r\n";
  for (size_t i = 0; i <= TIdHTTPProxyServer::kMaxHeaderLines; ++i) many_lines += "X-Line: 1\r\n";
  const struct {
    const char* name;
    HttpOrigin::Handler origin;
  } cases[] = {
      {"closes after the request", [](HttpPeer& peer) { ReadHttpRequest(peer); }},
      {"resets after the request",
       [](HttpPeer& peer) {
         ReadHttpRequest(peer);
         const linger reset{1, 0};
         ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
       }},
      {"closes inside its head",
       [](HttpPeer& peer) {
         ReadHttpRequest(peer);
         peer.Send("HTTP/1.1 200 OK\r\nX-Cut: ");
       }},
      {"head too large",
       [&many_lines](HttpPeer& peer) {
         ReadHttpRequest(peer);
         peer.Send(many_lines + "\r\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpOrigin origin("127.0.0.1", c.origin);
    HttpPeer client = Client();
    client.Send("GET " + Url(origin, "/") + " HTTP/1.1\r\n\r\n");
    const std::string answer = client.ReadAll();
    EXPECT_TRUE(StartsWith(answer, "HTTP/1.0 502 Bad Gateway\r\n")) << answer;
    EXPECT_NE(answer.find("The target sent no valid answer: "), std::string::npos) << answer;
  }
}

// A body framed by Transfer-Encoding cannot go on to an HTTP/1.0 origin.
TEST_F(HttpRelayTest, TransferEncodingIsRefused) {
  StartProxy();
  HttpOrigin origin("127.0.0.1", Ok("never"));
  for (const char* headers : {"Transfer-Encoding: chunked\r\n", "Transfer-Encoding: gzip, chunked\r\n"}) {
    SCOPED_TRACE(headers);
    HttpPeer client = Client();
    client.Send("POST " + Url(origin, "/") + " HTTP/1.1\r\n" + headers + "\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(client.ReadAll(), "HTTP/1.0 501 Not Implemented\r\n\r\n");
  }
  EXPECT_EQ(origin.accepted(), 0);
}

// An answer given while the request's body is still coming: the proxy shuts
// its side, then reads and drops what still arrives until the client
// closes, instead of resetting the connection (a reset can destroy the
// answer in flight before the client has read it).
TEST_F(HttpRelayTest, AnswerBeforeAnUnreadBodyIsFollowedByAGracefulClose) {
  StartProxy();
  HttpOrigin origin("127.0.0.1", Ok("never"));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval bound{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string head = "POST " + Url(origin, "/") +
                           " HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string reply;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(reply, "HTTP/1.0 400 Bad Request\r\n\r\n");
  EXPECT_EQ(n, 0) << "ended with " << std::strerror(errno);
  // The body goes on after the answer and is taken in, not refused.
  const std::string body(64 * 1024, 'x');
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const ssize_t sent = ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
    EXPECT_EQ(sent, static_cast<ssize_t>(body.size())) << "piece " << i << ": " << std::strerror(errno);
    if (sent <= 0) break;
  }
  ::close(fd);
  EXPECT_EQ(origin.accepted(), 0);
}

// The proxy reads "Content-Length : 2" as the body's length; the client
// must be able to read it the same way.
TEST_F(HttpRelayTest, BlanksBeforeColonsLeaveResponsesOnTheirWay) {
  StartProxy();
  HttpOrigin origin("127.0.0.1",
                    "HTTP/1.1 200 OK\r\nContent-Length : 2\r\nX-Tab\t: b\r\nX-Plain: c : d\r\n\r\nok");
  HttpPeer client = Client();
  client.Send("GET " + Url(origin, "/") + " HTTP/1.1\r\n\r\n");
  const std::string head = client.ReadHead();
  EXPECT_NE(head.find("\r\nContent-Length: 2\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Tab: b\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Plain: c : d\r\n"), std::string::npos) << head;
  EXPECT_EQ(client.ReadExact(2), "ok");
}

TEST_F(HttpRelayTest, PostBodies) {
  StartProxy();
  HttpOrigin origin("127.0.0.1", Ok("done"));
  for (const std::string body : {"hello world", ""}) {
    SCOPED_TRACE(body);
    HttpPeer client = Client();
    client.Send("POST " + Url(origin, "/form") + " HTTP/1.1\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_TRUE(StartsWith(client.ReadHead(), "HTTP/1.1 200 OK"));
    EXPECT_EQ(client.ReadAll(), "done");
  }
  const auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(StartsWith(seen[0].head, "POST /form HTTP/1.0\r\n"));
  EXPECT_EQ(seen[0].body, "hello world");
  EXPECT_EQ(HeaderOf(seen[1].head, "Content-Length"), "0");
  EXPECT_EQ(seen[1].body, "");
}

TEST_F(HttpRelayTest, HeadResponseHasNoBodyAndKeepsConnection) {
  StartProxy();
  HttpOrigin origin("127.0.0.1", [](HttpPeer& peer) {
    const HttpRequestSeen req = ReadHttpRequest(peer);
    if (StartsWith(req.head, "HEAD "))
      peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n");  // and no body
    else
      peer.Send(Ok("ok"));
  });
  HttpPeer client = Client();
  client.Send("HEAD " + Url(origin, "/") + " HTTP/1.1\r\n\r\n");
  const std::string head = client.ReadHead();
  EXPECT_EQ(HeaderOf(head, "Content-Length"), "1234");
  EXPECT_EQ(HeaderOf(head, "Proxy-Connection"), "keep-alive");
  client.Send("GET " + Url(origin, "/") + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(StartsWith(client.ReadHead(), "HTTP/1.1 200 OK"));
  EXPECT_EQ(client.ReadExact(2), "ok");
}

// An HTTP/1.1 client that waits for "100 Continue" before its body gets it
// from the proxy once the origin is reached: the origin hears HTTP/1.0,
// which has no interim answers, so it would never send one. The expectation
// does not go on; the body does.
TEST_F(HttpRelayTest, ExpectContinueIsAnsweredByTheProxy) {
  StartProxy();
  HttpOrigin origin("127.0.0.1", Ok("done"));
  HttpPeer client = Client();
  client.Send("POST " + Url(origin, "/up") +
              " HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(client.ReadHead(), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("hello");
  EXPECT_TRUE(StartsWith(client.ReadHead(), "HTTP/1.1 200 OK\r\n"));
  const std::vector<HttpRequestSeen> seen = origin.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(StartsWith(seen[0].head, "POST /up HTTP/1.0\r\n"));
  EXPECT_EQ(HeaderOf(seen[0].head, "Expect"), "");
  EXPECT_EQ(seen[0].body, "hello");
}

// 204 and 304 answers never have a body, whatever their length says, and
// neither do interim (1xx) ones, which go on to an HTTP/1.1 client ahead of
// the final answer: each ends with its head, the client connection is kept,
// and the request pipelined behind is served, while the origin still holds
// its connection open.
TEST_F(HttpRelayTest, AnswersWithoutBodyKeepTheConnection) {
  const std::string k100 = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string k103 = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n";
  const std::string kKeep = "Proxy-Connection: keep-alive\r\n\r\n";
  struct Case {
    const char* name;
    const char* version;
    std::string answer;    // from the origin, which then waits for the proxy's close
    std::string relayed;   // what the client gets
    const char* status;    // in the session line
  };
  const Case cases[] = {
      {"304", "HTTP/1.1", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n" + kKeep, "304"},
      {"304 with the length of what it stands for", "HTTP/1.1",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 1234\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 1234\r\n" + kKeep, "304"},
      {"204", "HTTP/1.1", "HTTP/1.1 204 No Content\r\n\r\n",
       "HTTP/1.1 204 No Content\r\n" + kKeep, "204"},
      {"100, then 200", "HTTP/1.1", k100 + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
       k100 + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + kKeep + "hi", "200"},
      {"103 and 100, then 204", "HTTP/1.1", k103 + k100 + "HTTP/1.1 204 No Content\r\n\r\n",
       k103 + k100 + "HTTP/1.1 204 No Content\r\n" + kKeep, "204"},
      {"100 to an HTTP/1.0 client, then 200", "HTTP/1.0",
       k100 + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + kKeep + "hi", "200"},
  };
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  proxy_.OnConnect = [](net::ServerContext& ctx) { ctx.session.Start("web", "client", "http", nullptr); };
  proxy_.OnHTTPResponse = [&](TIdHTTPProxyServerContext& ctx) {
    std::scoped_lock lock(mu);
    lines.push_back(ctx.session.Line(std::chrono::steady_clock::now()));
  };
  StartProxy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpOrigin origin("127.0.0.1", [answer = c.answer](HttpPeer& peer) {
      if (StartsWith(ReadHttpRequest(peer).head, "GET /next ")) {
        peer.Send(Ok("ok"));
        return;
      }
      peer.Send(answer);
      peer.ReadAll();  // until the proxy closes: the answer is complete without that
    });
    const std::string keep = std::string(c.version) == "HTTP/1.0" ? "Proxy-Connection: keep-alive\r\n" : "";
    HttpPeer client = Client();
    client.Send("GET " + Url(origin, "/") + " " + c.version + "\r\n" + keep + "\r\n" + "GET " +
                Url(origin, "/next") + " " + c.version + "\r\n" + keep + "\r\n");
    EXPECT_EQ(client.ReadExact(c.relayed.size()), c.relayed);
    EXPECT_TRUE(StartsWith(client.ReadHead(), "HTTP/1.1 200 OK"));
    EXPECT_EQ(client.ReadExact(2), "ok");
    std::scoped_lock lock(mu);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find(std::string(" status=") + c.status + " "), std::string::npos)
        << lines.front();
    lines.clear();
  }
  proxy_.Deactivate();  // the events use this test's locals
}

// Interim answers without end, in number or in size, end the connection
// like an oversized head; no final answer is made up.
TEST_F(HttpRelayTest, EndlessInterimAnswersEndTheConnection) {
  std::string manyLines = "HTTP/1.1 103 Early Hints\r\n";
  for (int i = 0; i < 60; ++i) manyLines += "Link: </" + std::to_string(i) + ".css>\r\n";
  manyLines += "\r\n";
  std::string many;
  for (int i = 0; i < 20; ++i) many += "HTTP/1.1 100 Continue\r\n\r\n";
  StartProxy();
  for (const std::string& interim : {many, manyLines + manyLines}) {
    HttpOrigin origin("127.0.0.1", [interim](HttpPeer& peer) {
      ReadHttpRequest(peer);
      peer.Send(interim + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
      peer.ReadAll();
    });
    HttpPeer client = Client();
    client.Send("GET " + Url(origin, "/") + " HTTP/1.1\r\n\r\n");
    const std::string got = client.ReadAll();
    EXPECT_EQ(got.find("200 OK"), std::string::npos) << got;
    EXPECT_TRUE(client.PeerClosed());
  }
}

// Without a length the body ends where the origin closes, and so does the
// client connection: a kept-alive client could not find the body's end.
TEST_F(HttpRelayTest, ResponseWithoutLengthEndsWithOriginClose) {
  StartProxy();
  HttpOrigin origin("127.0.0.1", std::string("HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\nuntil the close"));
  HttpPeer client = Client();
  client.Send("GET " + Url(origin, "/") + " HTTP/1.1\r\n\r\n");
  const std::string head = client.ReadHead();
  EXPECT_EQ(head, "HTTP/1.0 200 OK\r\nX-A: 1\r\nProxy-Connection: close\r\n\r\n");
  EXPECT_EQ(client.ReadExact(15), "until the close");
  EXPECT_TRUE(client.PeerClosed());
}

// The response head reaches the client while the origin still holds most of
// the body back: the proxy passes bodies on through a bounded buffer.
TEST_F(HttpRelayTest, LargeResponseIsStreamed) {
  constexpr size_t kSize = 8 * 1024 * 1024;
  constexpr size_t kFirst = 1024 * 1024;
  std::string body(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) body[i] = char('a' + (i * 7 + i / 4096) % 26);
  StartProxy();
  for (const bool withLength : {true, false}) {
    SCOPED_TRACE(withLength ? "Content-Length" : "until close");
    auto headSeen = std::make_shared<std::promise<void>>();
    HttpOrigin origin("127.0.0.1", [&, headSeen](HttpPeer& peer) {
      ReadHttpRequest(peer);
      const std::string head =
          withLength ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n"
                     : "HTTP/1.1 200 OK\r\n\r\n";
      peer.Send(head + body.substr(0, kFirst));
      // Bounded: a proxy that holds the document back fails the test here.
      if (headSeen->get_future().wait_for(std::chrono::milliseconds(kHttpTestTimeoutMs)) ==
          std::future_status::ready)
        peer.Send(body.substr(kFirst));
    });
    HttpPeer client = Client();
    client.Send("GET " + Url(origin, "/big") + " HTTP/1.1\r\n\r\n");
    const std::string head = client.ReadHead();
    ASSERT_TRUE(StartsWith(head, "HTTP/1.1 200 OK")) << head;
    headSeen->set_value();
    const std::string received = client.ReadExact(kSize);
    EXPECT_EQ(received.size(), kSize);
    EXPECT_TRUE(received == body) << "body differs";
  }
}

TEST_F(HttpRelayTest, FullDocumentModeWhenHandlerAssigned) {
  std::vector<std::string> seen;
  proxy_.OnHTTPResponse = [&](TIdHTTPProxyServerContext& ctx) {
    seen.push_back(ctx.Headers().Lines().front());
    EXPECT_EQ(ctx.TransferSource(), Source::tsServer);
  };
  proxy_.OnHTTPDocument = [&](TIdHTTPProxyServerContext& ctx, std::string& document) {
    EXPECT_EQ(ctx.TransferMode(), Mode::tmFullDocument);
    if (ctx.TransferSource() == Source::tsClient) {
      seen.push_back("request:" + document);
    } else {
      seen.push_back("response:" + document);
      document = "replaced body";
    }
  };
  StartProxy();
  HttpOrigin origin("127.0.0.1", Ok("hello", "X-B: 2\r\n"));
  HttpPeer client = Client();
  client.Send("POST " + Url(origin, "/") + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  const std::string head = client.ReadHead();
  EXPECT_EQ(HeaderOf(head, "Content-Length"), "13");
  EXPECT_EQ(client.ReadExact(13), "replaced body");
  EXPECT_EQ(origin.requests().at(0).body, "abc");
  EXPECT_EQ(seen, (std::vector<std::string>{"request:abc", "HTTP/1.1 200 OK", "response:hello"}));
}

TEST_F(HttpRelayTest, BeforeCommandSeesRequest) {
  std::vector<std::string> seen;
  proxy_.OnHTTPBeforeCommand = [&](TIdHTTPProxyServerContext& ctx) {
    seen = {ctx.Command(), ctx.Target(), ctx.Document(), ctx.Headers().Value("x-name")};
    EXPECT_EQ(ctx.TransferSource(), Source::tsClient);
    EXPECT_EQ(ctx.OutboundClient(), nullptr);
  };
  StartProxy();
  HttpOrigin origin("127.0.0.1", Ok("ok"));
  HttpPeer client = Client();
  const std::string url = Url(origin, "/p?q");
  client.Send("Post " + url + " HTTP/1.0\r\nX-Name: v\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(StartsWith(client.ReadHead(), "HTTP/1.1 200 OK"));
  EXPECT_EQ(seen, (std::vector<std::string>{"POST", url, "/p?q", "v"}));
}

// The owner refuses a request by answering and closing the client; nothing
// may then reach the target, for relay and tunnel alike.
TEST_F(HttpRelayTest, RefusedRequestMakesNoOutboundConnection) {
  proxy_.OnHTTPBeforeCommand = [](TIdHTTPProxyServerContext& ctx) {
    if (ctx.Headers().Has("Proxy-Authorization")) return;
    ctx.connection().WriteLn("HTTP/1.0 407 Proxy Authentication Required");
    ctx.connection().Disconnect();
  };
  StartProxy();
  HttpOrigin origin("127.0.0.1", Ok("ok"));
  const std::string port = std::to_string(origin.port());
  for (const std::string& line :
       {"GET " + Url(origin, "/") + " HTTP/1.1", "CONNECT 127.0.0.1:" + port + " HTTP/1.1"}) {
    SCOPED_TRACE(line);
    HttpPeer client = Client();
    client.Send(line + "\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.ReadAll(), "HTTP/1.0 407 Proxy Authentication Required\r\n");
  }
  // A request that passes goes through; the origin has seen it alone.
  HttpPeer client = Client();
  client.Send("GET " + Url(origin, "/") + " HTTP/1.0\r\nProxy-Authorization: Basic eDp5\r\n\r\n");
  EXPECT_TRUE(StartsWith(client.ReadHead(), "HTTP/1.1 200 OK"));
  EXPECT_EQ(origin.accepted(), 1);
  EXPECT_EQ(origin.requests().size(), 1u);
}

TEST_F(HttpRelayTest, HeaderBlockIsBounded) {
  struct Case {
    const char* name;
    size_t lines;
    size_t lineSize;
    bool relayed;
  };
  const Case kCases[] = {
      {"100 lines", 100, 20, true},
      {"101 lines", 101, 20, false},
      {"64 KiB", 4, 15000, true},
      {"over 64 KiB", 5, 15000, false},
  };
  StartProxy();
  HttpOrigin origin("127.0.0.1", Ok("ok"));
  int expectedRequests = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string headers;
    for (size_t i = 0; i < c.lines; ++i) {
      std::string line = "X-" + std::to_string(i) + ": ";
      line.append(c.lineSize - line.size(), 'v');
      headers += line + "\r\n";
    }
    HttpPeer client = Client();
    client.Send("GET " + Url(origin, "/") + " HTTP/1.0\r\n" + headers + "\r\n");
    if (c.relayed) {
      ++expectedRequests;
      EXPECT_TRUE(StartsWith(client.ReadHead(), "HTTP/1.1 200 OK"));
    } else {
      EXPECT_EQ(client.ReadAll(), "");
    }
  }
  EXPECT_EQ(origin.accepted(), expectedRequests);
}

// Stopping the proxy must not wait for an origin that never answers: the
// worker's wait on the outbound connection is interrupted too.
TEST_F(HttpRelayTest, DeactivateEndsRelayWaitingForOrigin) {
  proxy_.terminate_wait_ms = kHttpTestTimeoutMs * 3;
  StartProxy();
  std::promise<void> requestSeen, released;
  std::atomic<bool> releasedInTime{false};
  auto origin = std::make_unique<HttpOrigin>("127.0.0.1", [&](HttpPeer& peer) {
    ReadHttpRequest(peer);
    requestSeen.set_value();
    releasedInTime = released.get_future().wait_for(std::chrono::milliseconds(
                         kHttpTestTimeoutMs)) == std::future_status::ready;
  });
  HttpPeer client = Client();
  client.Send("GET " + Url(*origin, "/slow") + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(requestSeen.get_future().wait_for(std::chrono::milliseconds(kHttpTestTimeoutMs)),
            std::future_status::ready);
  proxy_.Deactivate();
  released.set_value();
  EXPECT_EQ(client.ReadAll(), "");
  origin.reset();  // joins the origin's thread
  EXPECT_TRUE(releasedInTime) << "deactivation waited for the origin";
}

// ---------------------------------------------------------------------------
// curl as the client, for the relay and (with -p) through a tunnel.

std::string RunCurl(const std::string& args) {
  const std::string command = "curl -q -s -S --max-time 10 --noproxy '' " + args + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  return out;
}

TEST_F(HttpRelayTest, CurlThroughProxy) {
  StartProxy();
  HttpOrigin origin("127.0.0.1", [](HttpPeer& peer) {
    const HttpRequestSeen req = ReadHttpRequest(peer);
    const std::string line = req.head.substr(0, req.head.find("\r\n"));
    peer.Send(Ok("origin saw: " + line));
  });
  const std::string proxy = "-x http://127.0.0.1:" + std::to_string(port_) + " ";
  EXPECT_EQ(RunCurl(proxy + Url(origin, "/relayed?x=1")), "origin saw: GET /relayed?x=1 HTTP/1.0");
  EXPECT_EQ(RunCurl("-p " + proxy + Url(origin, "/tunnelled")),
            "origin saw: GET /tunnelled HTTP/1.1");
}

}  // namespace
}  // namespace qv::test
