// Session lines of the proxy item: one line per session (per request for the
// HTTP relay) with who, where to, how, bytes each way and why it ended.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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
using Fields = std::map<std::string, std::string>;

// Gives the port as two bytes, high byte first, as SOCKS requests carry it: 8080 (0x1F90) becomes
// 0x1F 0x90. The braced list builds a string of exactly two characters, so a zero byte, as in port
// 80, is kept.
std::string PortBytes(uint16_t port) {
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

// Item() notes how long the log is and Sessions() reads only past that mark, so a test has to
// start its item before it asks for session lines. Starting another item moves the mark and hides
// the earlier item's lines.
class SessionLineTest : public test::ProxyItemFixture {
 protected:
  void SetUp() override {
    ProxyItemFixture::SetUp();
    LogTimeFormat = "yy-mm-dd hh:nn:ss";  // the stamp as shipped; lines are read past it
    SessionLog = true;
  }
  void TearDown() override {
    // IdleSeconds is a global that a test here sets to 1. Resetting it in TearDown also covers a
    // test that leaves early through a failed ASSERT.
    IdleSeconds = 0;
    ProxyItemFixture::TearDown();
  }

  // A started item; a login, when given, has the password "secret".
  TProxyServer& Item(bool http, const std::string& user = "", int limit = 0) {
    // Counted before DoStart, so no line of the new item can fall before the mark. Lines of an
    // earlier item are skipped even if the system hands out the same client port again.
    lines_before_ = test::LogLinesSoFar(dir_.File(kLogFileName));
    TProxyServer& item = ProxyItemFixture::Item(
        {.http = http, .user = user, .pass = user.empty() ? "" : "secret", .limit = limit});
    EXPECT_TRUE(item.DoStart());
    return item;
  }
  static uint16_t PortOf(TProxyServer& item) { return static_cast<uint16_t>(item.Port().Get()); }

  // The fields of the session lines from that client port since the last
  // item started, waiting (bounded) until `count` have been written.
  std::vector<Fields> Sessions(uint16_t client_port, size_t count = 1) {
    // When the wait runs out, whatever was found is returned, possibly nothing, so callers assert
    // the size before they index. More than `count` lines can come back too, which lets an exact
    // size check catch a duplicate.
    std::vector<Fields> found;
    // The trailing space ends the port number: without it, port 5000 would also match a line of
    // port 50001.
    const std::string key = "client=127.0.0.1:" + std::to_string(client_port) + " ";
    test::WaitUntil([&] {
      // The condition may run many times and rereads the lines from the mark on. Without the
      // clear, a line seen in two rounds would count twice.
      found.clear();
      const std::vector<std::string> lines = Lines();
      for (size_t i = lines_before_; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const size_t at = line.find("] Session: ");
        if (at == std::string::npos || line.find(key) == std::string::npos) continue;
        Fields f;
        // The marker "] Session: " is 11 characters long, so the text parsed here begins at the
        // first field.
        std::istringstream in(line.substr(at + 11));
        for (std::string word; in >> word;) {
          // Splits at the first '=', so a value may itself contain '='. A word without one becomes
          // a key with an empty value, and a key that occurs twice keeps its last value.
          const size_t eq = word.find('=');
          f[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
        }
        found.push_back(f);
      }
      return found.size() >= count;
    });
    return found;
  }

  size_t lines_before_ = 0;
};

struct Case {
  const char* name;
  bool http;
  const char* user;  // the item's login ("" for none)
  // Drives one session; returns the client's local port.
  std::function<uint16_t(TProxyServer&, test::TestListener&)> run;
  Fields expected;  // fields checked exactly; up/down at least "min_up"/"min_down"
};

// A SOCKS 5 CONNECT to 127.0.0.1:port without login, reply read.
void Socks5Connect(TestClient& c, uint16_t port) {
  // The explicit length is needed because the message ends in a zero byte, where a plain literal
  // would be cut off. It offers one method, 0, which means no login.
  c.Send(std::string("\x05\x01\x00", 3));
  EXPECT_EQ(c.RecvExact(2), std::string("\x05\x00", 2));
  // Eight fixed bytes (version, CONNECT, reserved, IPv4 type, address) and two of port. The
  // ten-byte answer to this is left for the caller to read, as its status differs: 0 when
  // connected, 4 when the target refuses.
  c.Send(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + PortBytes(port));
}

// Up 3 bytes, down 6, then the target closes.
void Exchange(TestClient& client, test::TestListener& target) {
  // The caller must have read all handshake replies first, or they would be taken for the target's
  // "hello!".
  auto remote = target.Accept();
  client.Send("abc");
  EXPECT_EQ(remote->RecvExact(3), "abc");
  remote->Send("hello!");
  EXPECT_EQ(client.RecvExact(6), "hello!");
  // The target closes only after both directions have arrived in full, so the counts are settled
  // at 3 up and 6 down when the session ends.
  remote->Close();
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(SessionLineTest, EachViaAndEachEndFieldByField) {
  const Case cases[] = {
      {"socks5 relay", false, "",
       [](TProxyServer& item, test::TestListener& target) {
         TestClient c("127.0.0.1", PortOf(item));
         Socks5Connect(c, target.port());
         // The reply is 4 bytes of header, 4 of address and 2 of port. Only version and status are
         // compared, since the port in it is not known beforehand.
         EXPECT_EQ(c.RecvExact(10).substr(0, 2), std::string("\x05\x00", 2));
         Exchange(c, target);
         return c.LocalPort();
       },
       {{"via", "socks5"}, {"user", "-"}, {"target", "127.0.0.1:*"}, {"up", "3"}, {"down", "6"},
        {"end", "closed"}}},
      {"socks4 relay", false, "",
       [](TProxyServer& item, test::TestListener& target) {
         TestClient c("127.0.0.1", PortOf(item));
         // SOCKS 4 puts the port before the address and ends the user id, here "id", with a zero
         // byte. The length 7 covers 4 address bytes, 2 letters and that zero.
         c.Send("\x04\x01" + PortBytes(target.port()) + std::string("\x7f\x00\x00\x01id\x00", 7));
         EXPECT_EQ(c.RecvExact(8).substr(0, 2), std::string("\x00\x5a", 2));
         Exchange(c, target);
         return c.LocalPort();
       },
       {{"via", "socks4"}, {"target", "127.0.0.1:*"}, {"up", "3"}, {"down", "6"},
        {"end", "closed"}}},
      {"socks4a keeps the domain", false, "",
       [](TProxyServer& item, test::TestListener& target) {
         TestClient c("127.0.0.1", PortOf(item));
         c.Send("\x04\x01" + PortBytes(target.port()) +
                std::string("\x00\x00\x00\x01\x00localhost\x00", 15));
         EXPECT_EQ(c.RecvExact(8).substr(0, 2), std::string("\x00\x5a", 2));
         Exchange(c, target);
         return c.LocalPort();
       },
       {{"via", "socks4a"}, {"target", "localhost:*"}, {"end", "closed"}}},
      {"target refuses", false, "",
       [](TProxyServer& item, test::TestListener&) {
         TestClient c("127.0.0.1", PortOf(item));
         Socks5Connect(c, FreePort());
         EXPECT_EQ(c.RecvExact(10).substr(0, 2), std::string("\x05\x04", 2));
         return c.LocalPort();
       },
       {{"via", "socks5"}, {"target", "127.0.0.1:*"}, {"up", "0"}, {"down", "0"},
        {"end", "refused"}}},
      {"failed login", false, "alice",
       [](TProxyServer& item, test::TestListener&) {
         TestClient c("127.0.0.1", PortOf(item));
         c.Send(std::string("\x05\x01\x02", 3));
         EXPECT_EQ(c.RecvExact(2), std::string("\x05\x02", 2));
         // The literal is split because 'a' is a hex digit: "\x05alice" would be read as the
         // escape \x5a followed by "lice". The 13 bytes are the version, a length and "alice", a
         // length and "wrong".
         c.Send(std::string("\x01\x05" "alice" "\x05" "wrong", 13));
         EXPECT_EQ(c.RecvExact(2), std::string("\x01\x01", 2));
         return c.LocalPort();
       },
       {{"via", "socks5"}, {"user", "alice"}, {"target", "-"}, {"up", "0"}, {"down", "0"},
        {"end", "auth"}}},
      {"protocol error", false, "",
       [](TProxyServer& item, test::TestListener&) {
         TestClient c("127.0.0.1", PortOf(item));
         // The first byte of a SOCKS request is its version. 9 is neither 4 nor 5, so the session
         // ends before a protocol is known and `via` stays "-".
         c.Send("\x09");
         EXPECT_TRUE(c.WaitClosed());
         return c.LocalPort();
       },
       {{"via", "-"}, {"target", "-"}, {"end", "error"}}},
      {"HTTP request on a SOCKS item", false, "",
       [](TProxyServer& item, test::TestListener&) {
         TestClient c("127.0.0.1", PortOf(item));
         c.Send("GET / HTTP/1.0\r\n\r\n");
         EXPECT_TRUE(c.WaitClosed());
         return c.LocalPort();
       },
       {{"via", "-"}, {"target", "-"}, {"end", "error"}}},
      {"SOCKS 4 refused with its own reply", false, "",
       [](TProxyServer& item, test::TestListener&) {
         TestClient c("127.0.0.1", PortOf(item));
         c.Send("\x04\x01" + PortBytes(FreePort()) + std::string("\x7f\x00\x00\x01\x00", 5));
         EXPECT_EQ(c.RecvExact(8).substr(0, 2), std::string("\x00\x5b", 2));
         return c.LocalPort();
       },
       {{"via", "socks4"}, {"up", "0"}, {"down", "0"}, {"end", "refused"}}},
      {"bind", false, "",
       [](TProxyServer& item, test::TestListener&) {
         TestClient c("127.0.0.1", PortOf(item));
         c.Send(std::string("\x05\x01\x00", 3));
         EXPECT_EQ(c.RecvExact(2), std::string("\x05\x00", 2));
         // Command 2 is BIND, which is answered twice: first with the port the proxy listens on,
         // then again once the peer has connected there.
         c.Send(std::string("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
         const std::string first = c.RecvExact(10);
         // The port is in the last two bytes, high byte first: 0xC3 0x50 gives 50000. The casts to
         // uint8_t matter because a plain char may be signed, and 0xC3 would then be negative and
         // spoil the result.
         const uint16_t bound = static_cast<uint16_t>(
             (static_cast<uint8_t>(first[8]) << 8) | static_cast<uint8_t>(first[9]));
         TestClient peer("127.0.0.1", bound);
         EXPECT_EQ(c.RecvExact(10).substr(0, 2), std::string("\x05\x00", 2));
         c.Send("abc");
         EXPECT_EQ(peer.RecvExact(3), "abc");
         peer.Send("hello!");
         EXPECT_EQ(c.RecvExact(6), "hello!");
         peer.Close();
         EXPECT_TRUE(c.WaitClosed());
         return c.LocalPort();
       },
       {{"via", "bind"}, {"up", "3"}, {"down", "6"}, {"end", "closed"}}},
      {"http request", true, "",
       [](TProxyServer& item, test::TestListener& target) {
         TestClient c("127.0.0.1", PortOf(item));
         c.Send("GET http://bob:pw@127.0.0.1:" + std::to_string(target.port()) +
                "/a%20b HTTP/1.0\r\n\r\n");
         auto remote = target.Accept();
         EXPECT_NE(remote->RecvLine(), "");
         remote->Send("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
         remote->Close();
         EXPECT_EQ(c.RecvLine(), "HTTP/1.0 404 Not Found");
         EXPECT_TRUE(c.WaitClosed());
         return c.LocalPort();
       },
       {{"via", "http"}, {"method", "GET"}, {"status", "404"}, {"target", "127.0.0.1:*"},
        {"url", "http://127.0.0.1:*"}, {"end", "closed"}}},
      {"http login refused", true, "alice",
       [](TProxyServer& item, test::TestListener&) {
         TestClient c("127.0.0.1", PortOf(item));
         // No proxy login is sent, so the item answers 407 by itself. The target stays "-" in the
         // line although the request names one.
         c.Send("GET http://127.0.0.1:9/ HTTP/1.0\r\n\r\n");
         EXPECT_EQ(c.RecvLine(), "HTTP/1.0 407 Proxy Authentication Required");
         return c.LocalPort();
       },
       {{"via", "http"}, {"status", "407"}, {"target", "-"}, {"end", "auth"}}},
      {"connect tunnel", true, "",
       [](TProxyServer& item, test::TestListener& target) {
         TestClient c("127.0.0.1", PortOf(item));
         c.Send("CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n");
         EXPECT_EQ(c.RecvLine(), "HTTP/1.0 200 Connection established");
         // Reads the rest of the reply head up to its blank line, so that the next bytes from the
         // client's socket are the tunnel's own. The expected 3 up and 6 down show that neither
         // head counts as tunnel bytes.
         while (!c.RecvLine().empty()) {
         }
         Exchange(c, target);
         return c.LocalPort();
       },
       {{"via", "connect"}, {"target", "127.0.0.1:*"}, {"up", "3"}, {"down", "6"},
        {"end", "closed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestListener target;
    // Every case gets its own item, which also moves the log mark, so the lines read below belong
    // to this case.
    TProxyServer& item = Item(c.http, c.user);
    const uint16_t client_port = c.run(item, target);
    const std::vector<Fields> lines = Sessions(client_port);
    ASSERT_EQ(lines.size(), 1u);
    const Fields& f = lines.front();
    for (const auto& [key, value] : c.expected) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(f.count(key));
      if (!value.empty() && value.back() == '*') {
        EXPECT_EQ(f.at(key).rfind(value.substr(0, value.size() - 1), 0), 0u) << f.at(key);
      } else {
        EXPECT_EQ(f.at(key), value);
      }
    }
    // Three decimals of seconds, and nothing but the fixed keys.
    EXPECT_EQ(f.at("time").size() - f.at("time").find('.'), 4u);
    // The eight common keys are client, via, user, target, up, down, end and time. A relayed HTTP
    // request adds method, status and url, while a CONNECT tunnel on the same item does not.
    EXPECT_EQ(f.size(), c.http && f.at("via") == "http" ? 11u : 8u);
    item.DoStop();
  }
}

// A failed handshake's replies reach the item's traffic figures but are no
// session bytes, as those of a handshake that succeeds.
// A tunnel cut by the idle time-out ends as a time-out, and is counted so.
TEST_F(SessionLineTest, IdleTunnelEndsAsATimeout) {
  IdleSeconds = 1;
  for (const bool http : {false, true}) {
    SCOPED_TRACE(http ? "HTTP CONNECT" : "SOCKS 5 CONNECT");
    test::TestListener target;
    TProxyServer& item = Item(http);
    TestClient c("127.0.0.1", PortOf(item));
    if (http) {
      c.Send("CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n");
      EXPECT_EQ(c.RecvExact(12), "HTTP/1.0 200");
    } else {
      Socks5Connect(c, target.port());
      EXPECT_EQ(c.RecvExact(10).substr(0, 2), std::string("\x05\x00", 2));
    }
    auto remote = target.Accept();
    // One byte through the tunnel shows that it works; then both ends stay silent and open, which
    // leaves the idle time-out to end it.
    c.Send("x");
    EXPECT_EQ(remote->RecvExact(1), "x");
    EXPECT_TRUE(c.WaitClosed());
    const std::vector<Fields> f = Sessions(c.LocalPort());
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].at("end"), "timeout");
    EXPECT_EQ(item.Counters().timeouts_idle.load(), 1);
    item.DoStop();
  }
}

TEST_F(SessionLineTest, RepliesOfAFailedHandshakeAreNoSessionBytes) {
  TProxyServer& item = Item(false);
  TestClient c("127.0.0.1", PortOf(item));
  Socks5Connect(c, FreePort());
  EXPECT_EQ(c.RecvExact(10).substr(0, 2), std::string("\x05\x04", 2));
  const auto lines = Sessions(c.LocalPort());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("down"), "0");
  EXPECT_EQ(item.Counters().bytes_down.load(), 0);
  // The 2 bytes of the method reply and the 10 of the refusal. The 13 bytes the client sent are
  // not part of this figure.
  EXPECT_EQ(item.TrafTot().Get(), 2 + 10);
}

TEST_F(SessionLineTest, OverTheLimitAndHttpLinesPerRequest) {
  TProxyServer& item = Item(false, "", 1);
  TestClient holder("127.0.0.1", PortOf(item));
  // Waiting for the method reply makes sure the holder has the single place before the next client
  // connects. Otherwise the two could race for it.
  holder.Send(std::string("\x05\x01\x00", 3));
  EXPECT_EQ(holder.RecvExact(2), std::string("\x05\x00", 2));
  TestClient refused("127.0.0.1", PortOf(item));
  const auto lines = Sessions(refused.LocalPort());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("end"), "limit");
  EXPECT_EQ(lines[0].at("target"), "-");
  EXPECT_EQ(lines[0].at("via"), "-");  // it sent nothing yet

  // The HTTP proxy's refusal over the limit is its 503, sent and counted.
  {
    TProxyServer& limited = Item(true, "", 1);
    TestClient first("127.0.0.1", PortOf(limited));
    first.Send("GET http://127.0.0.1:1/ HTTP/1.1\r\n");  // half a head: holds the place
    TestClient over("127.0.0.1", PortOf(limited));
    // RecvAll reads until the proxy closes, so the answer's size is the whole 503, head and body,
    // and can be compared with `down` below.
    const std::string answer = over.RecvAll();
    EXPECT_EQ(answer.rfind("HTTP/1.0 503 ", 0), 0u) << answer;
    const auto refusals = Sessions(over.LocalPort());
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].at("end"), "limit");
    EXPECT_EQ(refusals[0].at("status"), "503");
    EXPECT_EQ(refusals[0].at("down"), std::to_string(answer.size()));
    limited.DoStop();
  }

  // Two requests on one kept-alive connection: two lines.
  test::HttpOrigin origin("127.0.0.1", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  TProxyServer& web = Item(true);
  TestClient c("127.0.0.1", PortOf(web));
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
  for (int i = 0; i < 2; ++i) {
    c.Send("GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head;
    // Stops at the blank line, after which exactly five body bytes are read. That leaves the
    // stream at the start of the next response, as the connection stays open.
    for (std::string line = c.RecvLine(); !line.empty(); line = c.RecvLine()) head += line + "\n";
    EXPECT_EQ(c.RecvExact(5), "hello");
  }
  // The port is the key to the log lines and has to be read while the socket is still open.
  const uint16_t client_port = c.LocalPort();
  c.Close();
  const auto requests = Sessions(client_port, 2);
  ASSERT_EQ(requests.size(), 2u);
  for (const Fields& f : requests) {
    EXPECT_EQ(f.at("status"), "200");
    EXPECT_EQ(f.at("url"), url);
    // More than the five body bytes, because for a relayed request the response head counts as
    // well.
    EXPECT_GT(std::stoll(f.at("down")), 5);
    EXPECT_GT(std::stoll(f.at("up")), 0);
  }
}

// A kept-alive connection's later head that times out is a request of its
// own: its 408 has a line and counts as a handshake time-out.
TEST_F(SessionLineTest, KeptAliveHeadTimeOutHasItsOwnLine) {
  const int handshake = HandshakeSeconds.load();
  // Shortened before the item starts, so the unfinished head below times out after a second. The
  // old value is put back at the end, as the setting is global.
  HandshakeSeconds = 1;
  test::HttpOrigin origin("127.0.0.1", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  TProxyServer& web = Item(true);
  TestClient c("127.0.0.1", PortOf(web));
  c.Send("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!c.RecvLine().empty()) {
  }
  EXPECT_EQ(c.RecvExact(5), "hello");
  c.Send("GET http://127.0.0.1:1/ HT");  // a request line never ended
  const std::string answer = c.RecvAll();
  EXPECT_EQ(answer.rfind("HTTP/1.0 408 ", 0), 0u) << answer;
  const auto lines = Sessions(c.LocalPort(), 2);
  // Lines come in the order they were logged: the finished request first, then the one that timed
  // out.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("status"), "200");
  EXPECT_EQ(lines[1].at("status"), "408");
  EXPECT_EQ(lines[1].at("end"), "timeout");
  EXPECT_EQ(lines[1].at("down"), std::to_string(answer.size()));
  // The first request was complete in time, so only the second head counts.
  EXPECT_EQ(web.Counters().timeouts_handshake.load(), 1);
  HandshakeSeconds = handshake;
}

// A request that names no host to go to is a bad request: a complete 400
// that clients show, and the status in its line, not a silent close.
TEST_F(SessionLineTest, RequestWithoutHostIsABadRequest) {
  TProxyServer& web = Item(true);
  // Empty hosts in several spellings, a path without scheme or host, a URL with a single slash,
  // and a CONNECT with only a port. One item serves them all, and the client port tells their
  // lines apart.
  const char* kRequests[] = {
      "GET http:/// HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET http://:8000/ HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET http://[]:8000/ HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /relative HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET http:/x HTTP/1.1\r\nHost: x\r\n\r\n",
      "CONNECT :8000 HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const char* request : kRequests) {
    SCOPED_TRACE(request);
    TestClient c("127.0.0.1", PortOf(web));
    c.Send(request);
    const std::string answer = c.RecvAll();
    EXPECT_EQ(answer.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << answer;
    const size_t head = answer.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << answer;
    // The body starts 4 bytes after `head`, past the blank line: an answer of 150 bytes with
    // `head` at 96 must announce 50. The line breaks on both sides make the header match whole, so
    // 50 cannot pass for 500.
    EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(answer.size() - head - 4) +
                          "\r\n"),
              std::string::npos)
        << answer;
    const uint16_t client_port = c.LocalPort();
    c.Close();
    const auto lines = Sessions(client_port);
    ASSERT_EQ(lines.size(), 1u);
    // Tunnel lines have no status: a CONNECT's own answers are not shown.
    EXPECT_EQ(lines[0].count("status") ? lines[0].at("status") : "none",
              lines[0].at("via") == "http" ? "400" : "none");
  }
}

TEST_F(SessionLineTest, HostileUserAndUrlStayInsideTheirFields) {
  TProxyServer& item = Item(false, "alice");
  TestClient c("127.0.0.1", PortOf(item));
  // A space, quotes, a control byte and a forged "end=closed". Written raw, the spaces would split
  // the name into several fields and the forged one could pass for the real end.
  const std::string user = "a \"b\"\x01 end=closed";
  c.Send(std::string("\x05\x01\x02", 3));
  EXPECT_EQ(c.RecvExact(2), std::string("\x05\x02", 2));
  // The name is 17 bytes, so its length fits the single byte sent before it. The password is the
  // one letter "x".
  c.Send(std::string("\x01") + static_cast<char>(user.size()) + user + "\x01x");
  EXPECT_EQ(c.RecvExact(2), std::string("\x01\x01", 2));
  const auto lines = Sessions(c.LocalPort());
  ASSERT_EQ(lines.size(), 1u);
  // Space, quote and control byte become %20, %22 and %01. '=' stays as it is, which does no harm
  // because fields are split at their first '='.
  EXPECT_EQ(lines[0].at("user"), "a%20%22b%22%01%20end=closed");
  EXPECT_EQ(lines[0].at("end"), "auth");
}

TEST_F(SessionLineTest, OffByDefault) {
  // SetUp switched the log on, so it is switched off here before the item starts. The bad first
  // byte sent below gives a line when the log is on.
  SessionLog = false;
  TProxyServer& item = Item(false);
  TestClient c("127.0.0.1", PortOf(item));
  c.Send("\x09");
  EXPECT_TRUE(c.WaitClosed());
  // Waits until the item counts no open session before the log is read. Without this the check
  // could pass merely because a line had not been written yet.
  EXPECT_TRUE(test::WaitUntil([&] { return item.OnNow().Get() == 0; }));
  for (const std::string& line : Lines()) {
    EXPECT_EQ(line.find("Session:"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qv
