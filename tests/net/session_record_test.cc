// The session record: the log line's fields and their escaping, the end
// reasons, and what a finished session adds to its item's counters.
#include "net/session_record.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/globals.h"
#include "net/socket.h"

namespace qv::net {
namespace {

// "key=value" fields after "Session:", in order.
std::vector<std::pair<std::string, std::string>> Fields(const std::string& line) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(line);
  std::string word;
  in >> word;
  EXPECT_EQ(word, "Session:");
  while (in >> word) {
    const size_t eq = word.find('=');
    EXPECT_NE(eq, std::string::npos) << word;
    out.emplace_back(word.substr(0, eq), word.substr(eq + 1));
  }
  return out;
}

std::string KeyOrder(const std::string& line) {
  std::string keys;
  for (const auto& [k, v] : Fields(line)) keys += k + " ";
  return keys;
}

TEST(SessionRecordTest, LineHasEveryFieldInItsFixedOrder) {
  SessionRecord s;
  s.Start("p", "127.0.0.1:5000", "socks5", nullptr);
  s.SetUser("alice");
  s.SetTarget("example.org", 443);
  s.StartRelay();
  s.CountUp(120);
  s.CountDown(4500);
  s.SetEnd(SessionEnd::kClosed);
  const std::string line = s.Line(SessionRecord::Clock::now());
  EXPECT_EQ(KeyOrder(line), "client user target via up down time end ");
  const auto f = Fields(line);
  EXPECT_EQ(f[0].second, "127.0.0.1:5000");
  EXPECT_EQ(f[1].second, "alice");
  EXPECT_EQ(f[2].second, "example.org:443");
  EXPECT_EQ(f[3].second, "socks5");
  EXPECT_EQ(f[4].second, "120");
  EXPECT_EQ(f[5].second, "4500");
  // Seconds with exactly three decimals.
  ASSERT_GE(f[6].second.size(), 5u);
  EXPECT_EQ(f[6].second[f[6].second.size() - 4], '.');
  EXPECT_EQ(f[7].second, "closed");
}

TEST(SessionRecordTest, HttpLinesAddMethodUrlAndStatusAfterVia) {
  SessionRecord s;
  s.Start("p", "[::1]:6000", "http", nullptr);
  s.StartRequest("GET", "http://bob:secret@example.org:8080/a?b=c");
  s.SetTarget("example.org", 8080);
  s.SetStatus(404);
  const std::string line = s.Line(SessionRecord::Clock::now());
  EXPECT_EQ(KeyOrder(line), "client user target via method url status up down time end ");
  const auto f = Fields(line);
  EXPECT_EQ(f[0].second, "[::1]:6000");
  EXPECT_EQ(f[1].second, "-");
  EXPECT_EQ(f[4].second, "GET");
  EXPECT_EQ(f[5].second, "http://example.org:8080/a?b=c");  // no credentials
  EXPECT_EQ(f[6].second, "404");
  EXPECT_EQ(f[10].second, "closed");
}

TEST(SessionRecordTest, NoTargetNoStatusAndIPv6TargetsInBrackets) {
  SessionRecord s;
  s.Start("p", "127.0.0.1:1", "http", nullptr);
  auto f = Fields(s.Line(SessionRecord::Clock::now()));
  EXPECT_EQ(f[2].second, "-");  // target
  EXPECT_EQ(f[4].second, "-");  // method
  EXPECT_EQ(f[6].second, "-");  // status
  s.SetVia("connect");
  s.SetTarget("2001:db8::1", 443);
  f = Fields(s.Line(SessionRecord::Clock::now()));
  EXPECT_EQ(f[2].second, "[2001:db8::1]:443");
  EXPECT_EQ(f[3].second, "connect");
}

TEST(SessionRecordTest, HostileValuesStayOneFieldEach) {
  struct Case {
    const char* name;
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"blank", "a b", "a%20b"},
      {"tab and line breaks", "a\tb\r\nc", "a%09b%0D%0Ac"},
      {"quote", "say \"hi\"", "say%20%22hi%22"},
      {"percent itself", "100%", "100%25"},
      {"equals and other printables stay", "k=v;x", "k=v;x"},
      {"control bytes", std::string("a\0b\x1b", 4), "a%00b%1B"},
      {"high bytes", "caf\xc3\xa9", "caf%C3%A9"},
      {"empty reads as none", "", "-"},
      {"a lone dash is not none", "-", "%2D"},
      {"fake field", "x end=closed", "x%20end=closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SessionValue(c.in), c.out);
  }
  // In a whole line: still exactly the fixed fields.
  SessionRecord s;
  s.Start("p", "127.0.0.1:1", "http", nullptr);
  s.SetUser("evil user\" end=denied\n");
  s.StartRequest("GET", "http://x/ a b\r\nSession: forged");
  EXPECT_EQ(KeyOrder(s.Line(SessionRecord::Clock::now())),
            "client user target via method url status up down time end ");
}

TEST(SessionRecordTest, UrlsLoseOnlyTheirCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://u:p@h/x", "http://h/x"},
      {"http://u@h:81/", "http://h:81/"},
      {"http://h/path@not-credentials", "http://h/path@not-credentials"},
      {"https://a:b@c@h/?q=@", "https://h/?q=@"},
      {"http://h", "http://h"},
      {"example.org:443", "example.org:443"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(UrlWithoutCredentials(in), out);
  }
}

TEST(SessionRecordTest, ErrorsMapToEndReasons) {
  EXPECT_EQ(EndForError(ConnectionClosedGracefully()), SessionEnd::kClosed);
  EXPECT_EQ(EndForError(NotConnected()), SessionEnd::kClosed);
  EXPECT_EQ(EndForError(NetError("Read timed out.", ETIMEDOUT)), SessionEnd::kTimeout);
  EXPECT_EQ(EndForError(NetError("Connection reset", ECONNRESET)), SessionEnd::kError);
  EXPECT_EQ(EndForError(std::runtime_error("Wrong SOCKS-version")), SessionEnd::kError);
}

TEST(SessionRecordTest, FirstEndWinsAndEveryReasonHasItsText) {
  const std::pair<SessionEnd, const char*> texts[] = {
      {SessionEnd::kNone, "closed"},     {SessionEnd::kClosed, "closed"},
      {SessionEnd::kRefused, "refused"}, {SessionEnd::kDenied, "denied"},
      {SessionEnd::kAuth, "auth"},       {SessionEnd::kTimeout, "timeout"},
      {SessionEnd::kLimit, "limit"},     {SessionEnd::kError, "error"},
  };
  for (const auto& [end, text] : texts) EXPECT_STREQ(SessionEndText(end), text);
  SessionRecord s;
  s.Start("p", "127.0.0.1:1", "socks5", nullptr);
  s.SetEnd(SessionEnd::kDenied);
  s.SetEnd(SessionEnd::kClosed);  // the close after a refusal
  EXPECT_EQ(s.end(), SessionEnd::kDenied);
}

TEST(SessionRecordTest, FinishCountsOnceByReasonAndPhase) {
  SessionLog = false;
  ItemCounters counters;
  struct Case {
    SessionEnd end;
    bool relaying;
    std::atomic<int64_t> ItemCounters::*field;
  };
  const Case cases[] = {
      {SessionEnd::kDenied, false, &ItemCounters::denied},
      {SessionEnd::kAuth, false, &ItemCounters::auth_failures},
      {SessionEnd::kTimeout, false, &ItemCounters::timeouts_handshake},
      {SessionEnd::kTimeout, true, &ItemCounters::timeouts_idle},
  };
  for (const Case& c : cases) {
    counters.Reset();
    SessionRecord s;
    s.Start("p", "127.0.0.1:1", "socks5", &counters);
    if (c.relaying) s.StartRelay();
    s.SetEnd(c.end);
    s.Finish();
    s.Finish();  // a second call adds nothing
    EXPECT_EQ((counters.*c.field).load(), 1);
    EXPECT_EQ(counters.denied + counters.auth_failures + counters.timeouts_handshake +
                  counters.timeouts_idle,
              1);
  }
}

// The item's byte totals are the sum of its session lines: bytes the
// session counts start over from (a CONNECT's 200) leave the totals too.
TEST(SessionRecordTest, ItemBytesAreTheSumOfTheSessions) {
  ItemCounters counters;
  counters.bytes_down = 100;  // earlier sessions
  SessionRecord s;
  s.Start("p", "127.0.0.1:1", "connect", &counters);
  s.CountDown(10);  // the protocol's reply
  s.StartRelay();
  s.CountUp(7);
  s.CountDown(5);
  EXPECT_EQ(s.up(), 7);
  EXPECT_EQ(s.down(), 5);
  EXPECT_EQ(counters.bytes_up.load(), 7);
  EXPECT_EQ(counters.bytes_down.load(), 105);
  // Kept counts (an HTTP request's own bytes) stay in both.
  s.StartRequest("GET", "http://x/");
  s.CountDown(20);
  s.StartRelay(false);
  s.CountDown(1);
  EXPECT_EQ(s.down(), 21);
  EXPECT_EQ(counters.bytes_down.load(), 126);
}

}  // namespace
}  // namespace qv::net
