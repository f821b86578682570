// Session lines and counters of the port mapper's TCP side: bytes each way,
// and each way a mapped connection can end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "access/access_restriction.h"
#include "base/globals.h"
#include "base/log.h"
#include "mapper/port_mapper.h"
#include "tests/support/mapper_fixture.h"
#include "tests/support/net_fixture.h"

namespace qv {
namespace {

using test::FreePort;
using test::TestClient;
using Fields = std::map<std::string, std::string>;

// Start builds a fresh mapper named "fwd" for a case, and Session then looks in the log file for
// what that mapper wrote about one client.
class MapperSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetGlobalSettings();
    UpdateCheckEnabled = false;
    DnsServer = "127.0.0.1";
    WorkingFolder = dir_.path();
    LogToFile = true;
    SessionLog = true;
  }
  void TearDown() override {
    // The mapper goes first, since ending it can still write log lines and the log file must be
    // open for them.
    mapper_.reset();
    AccessRestrictions.clear();
    CloseLogFile();
    // Settings a test changed, such as IdleSeconds, would otherwise carry over into whatever runs
    // next in the process.
    ResetGlobalSettings();
  }

  // The returned reference points into mapper_, so it dangles after the next Start or TearDown.
  // Limit and protocol are set before DoStart.
  TPortMapper& Start(uint16_t map_port, int limit = 0, bool udp = false) {
    mapper_.reset();  // its lines come before the mark
    // Counts the lines already in the file. One test may start several mappers, all named "fwd",
    // and Session must skip what the earlier ones wrote.
    lines_before_ = test::LogLinesSoFar(dir_.File(kLogFileName));
    mapper_ = std::make_unique<TPortMapper>();
    TPortMapper& m = *mapper_;
    m.Name().Set("fwd");
    m.OwnHost().Set("127.0.0.1");
    m.OwnPort().Set(FreePort());
    m.MapHost().Set("127.0.0.1");
    m.MapPort().Set(map_port);
    m.Queue().Set(16);
    m.Limit().Set(limit);
    m.Wait().Set(5);
    m.Buffer().Set(64);
    m.Secure().Set(0);
    m.IsTCP().Set(!udp);
    m.IsUDP().Set(udp);
    m.IsEnable().Set(true);
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and this function
    // must return a reference.
    EXPECT_TRUE(m.DoStart());
    return m;
  }

  // The fields of the one session line of that client since the item
  // started, waiting (bounded).
  Fields Session(const std::string& client) {
    // Stays empty if no line turns up in time. Callers assert on that first, because at() throws
    // for a missing key.
    Fields f;
    test::WaitUntil([&] {
      const std::vector<std::string> lines = test::LogLinesWithoutStamps(dir_.File(kLogFileName));
      for (size_t i = lines_before_; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.find("[fwd] Session: client=" + client + " ") == std::string::npos) continue;
        std::istringstream in(line.substr(line.find("Session: ") + 9));
        // Splits at blanks, then at the first '=': "up=5000" gives f["up"] = "5000". A word
        // without '=' maps to itself, since npos + 1 wraps to 0.
        for (std::string word; in >> word;) {
          const size_t eq = word.find('=');
          f[word.substr(0, eq)] = word.substr(eq + 1);
        }
        return true;
      }
      return false;
    });
    return f;
  }

  test::TempDir dir_;
  std::unique_ptr<TPortMapper> mapper_;
  size_t lines_before_ = 0;
};

TEST_F(MapperSessionTest, RelayCountsBothWays) {
  test::TestListener target;
  TPortMapper& m = Start(target.port());
  // The client's name outlives the block, while both peers are gone at its end, before the session
  // line is looked up.
  std::string client;
  {
    TestClient c("127.0.0.1", m.BoundTCPPort());
    client = "127.0.0.1:" + std::to_string(c.LocalPort());
    auto remote = target.Accept();
    // Different sizes for the two directions, so swapped counters would show.
    const std::string up(5000, 'u');
    const std::string down(123456, 'd');
    c.Send(up);
    EXPECT_EQ(remote->RecvExact(up.size()), up);
    remote->Send(down);
    EXPECT_EQ(c.RecvExact(down.size()), down);
    c.Close();
    EXPECT_TRUE(remote->WaitClosed());
  }
  const Fields f = Session(client);
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.at("user"), "-");
  EXPECT_EQ(f.at("target"), "127.0.0.1:" + std::to_string(target.port()));
  EXPECT_EQ(f.at("via"), "tcp");
  EXPECT_EQ(f.at("up"), "5000");
  EXPECT_EQ(f.at("down"), "123456");
  EXPECT_EQ(f.at("end"), "closed");
  // Read without waiting: the totals must already be complete once the session line can be seen.
  EXPECT_EQ(m.Counters().bytes_up.load(), 5000);
  EXPECT_EQ(m.Counters().bytes_down.load(), 123456);
  EXPECT_EQ(m.Counters().connections_total.load(), 1);
}

// A UDP session has its line too, written when it ends (here by a drop);
// its bytes were counted into the item's totals as they went.
TEST_F(MapperSessionTest, UdpSessionWritesItsLineWhenItEnds) {
  mappertest::UdpEchoRemote remote("127.0.0.1");
  TPortMapper& m = Start(remote.port(), 0, true);
  test::TestUdp client;
  for (const char* datagram : {"hello", "abc"}) {
    client.SendTo(datagram, "127.0.0.1", m.BoundUDPPort());
    EXPECT_EQ(client.Recv(), datagram);
  }
  // Both echoes have been received by now, so the drop cannot cut off bytes that the line should
  // count.
  m.DoDrop();
  const Fields f = Session("127.0.0.1:" + std::to_string(client.port()));
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.at("via"), "udp");
  EXPECT_EQ(f.at("target"), "127.0.0.1:" + std::to_string(remote.port()));
  // "hello" and "abc" make 5 + 3 = 8 bytes, and the echo sends the same number back.
  EXPECT_EQ(f.at("up"), "8");
  EXPECT_EQ(f.at("down"), "8");
  EXPECT_EQ(f.at("end"), "closed");
  EXPECT_EQ(m.Counters().bytes_up.load(), 8);
  EXPECT_EQ(m.Counters().bytes_down.load(), 8);
}

// The deny rule comes last because it stays in the global list until TearDown and would also apply
// to a mapper started after it.
TEST_F(MapperSessionTest, RefusedDeniedAndOverTheLimit) {
  {
    SCOPED_TRACE("target refuses");
    // Nothing listens on a free port, so the mapper's own connect to its target is refused.
    TPortMapper& m = Start(FreePort());
    TestClient c("127.0.0.1", m.BoundTCPPort());
    const std::string client = "127.0.0.1:" + std::to_string(c.LocalPort());
    EXPECT_TRUE(c.WaitClosed());
    const Fields f = Session(client);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.at("end"), "refused");
    EXPECT_EQ(f.at("up"), "0");
  }
  {
    SCOPED_TRACE("over the limit");
    test::TestListener target;
    TPortMapper& m = Start(target.port(), 1);
    TestClient holder("127.0.0.1", m.BoundTCPPort());
    // Waits until the holder has reached the target and so occupies the single place before the
    // extra client connects.
    auto remote = target.Accept();
    TestClient extra("127.0.0.1", m.BoundTCPPort());
    const Fields f = Session("127.0.0.1:" + std::to_string(extra.LocalPort()));
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.at("end"), "limit");
    EXPECT_EQ(f.at("target"), "-");
  }
  {
    SCOPED_TRACE("denied by a rule");
    test::TestListener target;
    auto rule = std::make_unique<TAccessRestriction>();
    rule->Name().Set("nobody");
    rule->OwnHost().Set("0.0.0.0");
    rule->RemHost().Set("0.0.0.0");
    rule->IsEnable().Set(true);
    rule->IsAllow().Set(false);
    AccessRestrictions.push_back(std::move(rule));
    TPortMapper& m = Start(target.port());
    // From 127.0.0.2: the item's own address would always be served.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    // Port 0 lets the system pick one, while the bind fixes the source address that the later
    // connect uses.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(m.BoundTCPPort());
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // The connect succeeds even for a denied client; the denial shows afterwards, as a close.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    TestClient c(fd);
    const std::string client = "127.0.0.2:" + std::to_string(c.LocalPort());
    EXPECT_TRUE(c.WaitClosed());
    const Fields f = Session(client);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.at("end"), "denied");
    // Waited for, unlike the totals in the other tests, so this counter may rise shortly after the
    // session line appears.
    EXPECT_TRUE(test::WaitUntil([&] { return m.Counters().denied.load() == 1; }));
  }
}

// The idle time-out closes a silent mapped connection: its session ends as a
// time-out and counts as an idle one, not as an ordinary close.
TEST_F(MapperSessionTest, IdleTimeOutEndsAsATimeout) {
  IdleSeconds = 1;
  LogExceptions = true;
  test::TestListener target;
  TPortMapper& m = Start(target.port());
  TestClient c("127.0.0.1", m.BoundTCPPort());
  const std::string client = "127.0.0.1:" + std::to_string(c.LocalPort());
  auto remote = target.Accept();
  // One byte goes through first, so the relay is known to work before the silence begins and "up"
  // has a value to check.
  c.Send("x");
  EXPECT_EQ(remote->RecvExact(1), "x");
  // Neither peer closes its socket here, so the end has to come from the mapper.
  EXPECT_TRUE(c.WaitClosed());
  const Fields f = Session(client);
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.at("end"), "timeout");
  EXPECT_EQ(f.at("up"), "1");
  EXPECT_EQ(m.Counters().timeouts_idle.load(), 1);
  EXPECT_EQ(m.Counters().timeouts_handshake.load(), 0);
  // The exception line follows the session line.
  std::vector<std::string> lines;
  // Each try refills lines, so the loop below checks the same snapshot in which the exception line
  // was found.
  EXPECT_TRUE(test::WaitUntil([&] {
    lines = test::LogLinesWithoutStamps(dir_.File(kLogFileName));
    for (size_t i = lines_before_; i < lines.size(); ++i)
      if (lines[i].find("[fwd] Exception: ") != std::string::npos) return true;
    return false;
  }));
  for (size_t i = lines_before_; i < lines.size(); ++i) {
    if (lines[i].find("[fwd] Exception: ") == std::string::npos) continue;
    EXPECT_NE(lines[i].find("[fwd] Exception: Read timed out."), std::string::npos) << lines[i];
  }
}

}  // namespace
}  // namespace qv
