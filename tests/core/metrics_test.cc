// The metrics endpoint: addresses it accepts, what it reports after real
// traffic through a port mapper, promtool's verdict, and bad requests.
#include "core/metrics_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/globals.h"
#include "mapper/port_mapper.h"
#include "resolver/domain_resolver.h"
#include "tests/support/cli_fixture.h"
#include "tests/support/net_fixture.h"

namespace qv {
namespace {

using test::FreePort;
using test::TestClient;

TEST(MetricsAddressTest, AcceptsOnlyAnAddressAndAPort) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    uint16_t port;
  };
  // An IPv6 host needs its brackets, since "::1:9464" is itself a valid IPv6 address and would
  // leave the port unclear. Ports run from 1 to 65535, nothing may follow or precede the digits,
  // and host names are refused rather than looked up.
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464},
      {"[::1]:9464", "::1", 9464},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {"::1:9464", nullptr, 0},
      {"[::1]9464", nullptr, 0},
      {"[::1]:", nullptr, 0},
      {"localhost:9464", nullptr, 0},
      {"999.1.1.1:80", nullptr, 0},
      {"127.0.0.1:80x", nullptr, 0},
      {"127.0.0.1: 80", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseMetricsAddress(c.text);
    // A refused text must give no value at all. The line after this one then skips the field
    // checks, which would otherwise compare against a null host.
    ASSERT_EQ(parsed.has_value(), c.host != nullptr);
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

// A quote, a backslash or a line feed left as it is would end or break the quoted label value in
// the Prometheus text format.
TEST(MetricsAddressTest, LabelValuesAreEscaped) {
  EXPECT_EQ(MetricsLabelValue("plain"), "plain");
  EXPECT_EQ(MetricsLabelValue("a\"b"), "a\\\"b");
  EXPECT_EQ(MetricsLabelValue("a\\b"), "a\\\\b");
  EXPECT_EQ(MetricsLabelValue("a\nb"), "a\\nb");
  // Well-formed UTF-8 as it is; any other byte would make the scraper drop
  // the whole page, so it becomes U+FFFD.
  const std::string bad = "\xEF\xBF\xBD";
  // These three bytes are U+FFFD in UTF-8. One stands in for each bad byte, not for each bad
  // sequence, so the three bytes of a surrogate become three of them.
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } utf8[] = {
      {"two- to four-byte forms", "\xC3\xBC-\xE2\x82\xAC-\xF0\x9F\x98\x80", "\xC3\xBC-\xE2\x82\xAC-\xF0\x9F\x98\x80"},
      {"Latin-1 bytes", "x\xFF\xFEy", "x" + bad + bad + "y"},
      {"cut short at the end", "a\xE2\x82", "a" + bad + bad},
      {"overlong slash", "\xC0\xAF", bad + bad},
      {"surrogate", "\xED\xA0\x80", bad + bad + bad},
      {"above U+10FFFF", "\xF4\x90\x80\x80", bad + bad + bad + bad},
  };
  for (const auto& c : utf8) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MetricsLabelValue(c.in), c.out);
  }
}

// One sample's value from a scrape, or nullopt when absent.
std::optional<int64_t> Sample(const std::string& text, const std::string& series) {
  // The line feed ties the series to the start of a line and the space to its full name, so
  // neither a HELP line nor a longer name matches. The text must therefore begin with a line feed,
  // which Scrape puts there.
  const std::string key = "\n" + series + " ";
  const size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  // atoll stops at the first character that is no digit, here the end of the line, so a fraction
  // would be lost.
  return std::atoll(text.c_str() + at + key.size());
}

// The settings, the registries and the listener are globals of the process, so each test sets them
// up afresh and leaves them empty. The tests run no main loop; Start and Scrape do its part by
// hand.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetGlobalSettings();
    UpdateCheckEnabled = false;
    DnsServer = "127.0.0.1";
  }
  // This runs even when an ASSERT has ended the test early, so the listener and the items do not
  // reach the next test.
  void TearDown() override {
    StopMetrics();
    PortMappers.clear();
    DomainResolvers.clear();
    ResetGlobalSettings();
  }

  // Adds a mapper to the registry without starting it; the caller calls DoStart. The registry owns
  // it through a pointer, so the reference stays good when more are added, until TearDown clears
  // the list.
  TPortMapper& Mapper(uint16_t map_port) {
    auto m = std::make_unique<TPortMapper>();
    // The quotes in the name make every series of this mapper depend on label escaping.
    m->Name().Set("map \"one\"");
    m->OwnHost().Set("127.0.0.1");
    // Port 0 lets the system choose a free one; the test reads it back with BoundTCPPort.
    m->OwnPort().Set(0);
    m->MapHost().Set("127.0.0.1");
    m->MapPort().Set(map_port);
    m->Queue().Set(16);
    m->Limit().Set(0);
    m->Wait().Set(5);
    m->Buffer().Set(64);
    m->Secure().Set(0);
    m->IsTCP().Set(true);
    m->IsUDP().Set(false);
    m->IsEnable().Set(true);
    PortMappers.push_back(std::move(m));
    // The local pointer is empty after the move, so the reference is taken from the registry.
    return *PortMappers.back();
  }

  // The listener started the way the main loop does, on a port that was free
  // a moment ago (the address refuses port 0).
  void Start() {
    MetricsAddress = "127.0.0.1:" + std::to_string(FreePort());
    // A failed ASSERT in a helper returns from the helper only: the failure is recorded, but the
    // test that called it goes on.
    ASSERT_TRUE(StartMetrics());
    ASSERT_NE(MetricsPort(), 0);
  }
  // The whole answer to one request.
  std::string Ask(const std::string& request, int timeout_ms = 5000) {
    TestClient c("127.0.0.1", MetricsPort(), timeout_ms);
    c.Send(request);
    return c.RecvAll();
  }
  std::string Scrape() {
    UpdateMetricsSnapshot();  // what the main loop's tick does
    const std::string answer = Ask("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    // The body begins after the blank line, four bytes on. The line feed put before it lets Sample
    // find a series on the very first line too. An answer without a blank line gives an empty
    // string.
    const size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? "" : "\n" + answer.substr(body + 4);
  }
};

TEST_F(MetricsTest, BytesAndConnectionsMatchTheTrafficSent) {
  test::TestListener target;
  TPortMapper& mapper = Mapper(target.port());
  ASSERT_TRUE(mapper.DoStart());
  Start();

  // The two sizes are far apart so that counting a direction under the wrong label would show.
  const std::string up(3000, 'u');
  const std::string down(70000, 'd');
  {
    TestClient client("127.0.0.1", mapper.BoundTCPPort());
    auto remote = target.Accept();
    client.Send(up);
    EXPECT_EQ(remote->RecvExact(up.size()), up);
    remote->Send(down);
    EXPECT_EQ(client.RecvExact(down.size()), down);
    // Scraped while both ends are still open, the only time the active count can be 1.
    const std::string during = Scrape();
    EXPECT_EQ(Sample(during, "quorvane_connections_active{item=\"map \\\"one\\\"\",kind=\"mapper\"}"),
              1);
    remote->Close();
    EXPECT_TRUE(client.WaitClosed());
  }
  // The client may see the close before the mapper has lowered its count, so the second scrape
  // waits for zero.
  ASSERT_TRUE(test::WaitUntil([&] { return mapper.Counters().connections_active.load() == 0; }));

  const std::string text = Scrape();
  // On the page this reads item="map \"one\"": the backslashes are part of the exposed text, not
  // only of this literal.
  const std::string labels = "item=\"map \\\"one\\\"\",kind=\"mapper\"";
  EXPECT_EQ(Sample(text, "quorvane_connections_total{" + labels + "}"), 1);
  EXPECT_EQ(Sample(text, "quorvane_connections_active{" + labels + "}"), 0);
  const auto sent_up = Sample(text, "quorvane_bytes_total{" + labels + ",direction=\"up\"}");
  const auto sent_down = Sample(text, "quorvane_bytes_total{" + labels + ",direction=\"down\"}");
  ASSERT_TRUE(sent_up && sent_down);
  // The counts may be off by 16 bytes either way: for 3000 sent, 2984 to 3016 passes.
  EXPECT_NEAR(static_cast<double>(*sent_up), static_cast<double>(up.size()), 16);
  EXPECT_NEAR(static_cast<double>(*sent_down), static_cast<double>(down.size()), 16);
  EXPECT_EQ(Sample(text, "quorvane_udp_sessions_active{" + labels + "}"), 0);
  EXPECT_GT(Sample(text, "process_resident_memory_bytes").value_or(0), 0);
  // Standard input, output and error already make three descriptors. A missing series counts as 0
  // and fails, as in the checks around it.
  EXPECT_GT(Sample(text, "process_open_fds").value_or(0), 2);
  EXPECT_GT(Sample(text, "process_threads").value_or(0), 1);
  // This test's own process started moments ago.
  const int64_t started = Sample(text, "process_start_time_seconds").value_or(0);
  // One second is allowed for rounding. A missing series would pass here as 0 but fails the lower
  // bound that follows.
  EXPECT_LE(started, static_cast<int64_t>(std::time(nullptr)) + 1);
  EXPECT_GT(started, static_cast<int64_t>(std::time(nullptr)) - 600);
  mapper.DoStop();
}

TEST_F(MetricsTest, ResolversAndEveryFamilyPassPromtool) {
  test::TestListener target;
  ASSERT_TRUE(Mapper(target.port()).DoStart());
  auto resolver = std::make_unique<TDomainResolver>();
  // The name holds one backslash. The page doubles it, and the literals expected below double it
  // once more, hence four.
  resolver->Name().Set("ex\\ample.org");
  // The address is set by hand, so the info series has one to show without a lookup.
  resolver->Host().Set("192.0.2.7");
  resolver->IsEnable().Set(true);
  DomainResolvers.push_back(std::move(resolver));
  Start();
  const std::string text = Scrape();
  EXPECT_EQ(Sample(text, "quorvane_resolver_info{domain=\"ex\\\\ample.org\",address=\"192.0.2.7\"}"),
            1);
  EXPECT_EQ(Sample(text, "quorvane_resolver_failures_total{domain=\"ex\\\\ample.org\"}"), 0);
  for (const char* family :
       {"quorvane_connections_total", "quorvane_connections_active", "quorvane_denied_total",
        "quorvane_auth_failures_total", "quorvane_timeouts_total", "quorvane_bytes_total",
        "quorvane_udp_sessions_active", "quorvane_resolver_info",
        "quorvane_resolver_failures_total", "process_resident_memory_bytes", "process_open_fds",
        "process_threads", "process_start_time_seconds"}) {
    SCOPED_TRACE(family);
    // The space after the name keeps a family from being found through a longer one that begins
    // the same way.
    EXPECT_NE(text.find(std::string("\n# HELP ") + family + " "), std::string::npos);
    EXPECT_NE(text.find(std::string("\n# TYPE ") + family + " "), std::string::npos);
  }

  // The skip comes last on purpose of order: the checks above have run by now and their failures
  // still count, and only promtool's verdict is left out.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
  }
  test::TempDir dir;
  const std::string file = dir.File("scrape.txt");
  // substr drops the line feed that Scrape added. The unnamed stream is closed at the end of this
  // statement, so the file is complete before promtool reads it.
  std::ofstream(file) << text.substr(1);
  const std::string command = "promtool check metrics < '" + file + "' > '" + file + ".out' 2>&1";
  const int rc = std::system(command.c_str());
  std::ifstream out(file + ".out");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string verdict((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << verdict;
}

TEST_F(MetricsTest, BadRequestsGetTheirAnswersAndClose) {
  Start();
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  // The path must match as a whole, apart from a query after it. The oversized request does end
  // its header, while the endless one never sends the blank line, so its 431 has to come from the
  // size alone and not from reaching the end.
  const Case cases[] = {
      {"other method", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"head", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"other path", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"path prefix", "GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"query is fine", "GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"bare line feeds", "GET /metrics HTTP/1.1\n\n", "HTTP/1.1 200 OK\r\n"},
      {"not http", "\x16\x03\x01\x02\x05\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"oversized", "GET /metrics HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"endless header", "GET /metrics HTTP/1.1\r\n" + std::string(100000, 'b'),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Ask(c.request);
    // Only as many characters as the expected status line has are compared; headers and body are
    // left aside.
    EXPECT_EQ(answer.substr(0, std::string(c.status).size()), c.status);
  }
  // A 405 answer has to name the methods that are allowed.
  EXPECT_NE(Ask("PUT /metrics HTTP/1.1\r\n\r\n").find("\r\nAllow: GET\r\n"), std::string::npos);
}

TEST_F(MetricsTest, SlowClientIsCutOffWithoutHoldingUpScrapes) {
  Start();
  // The client waits up to 15 seconds, longer than the usual 5 of Ask, so that the server's own
  // time limit runs out first and its 408 is what arrives.
  TestClient slow("127.0.0.1", MetricsPort(), 15000);
  slow.Send("GET /metr");
  // Others are served while the slow one waits.
  EXPECT_FALSE(Scrape().empty());
  EXPECT_EQ(slow.RecvAll().rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u);
}

TEST_F(MetricsTest, NothingListensWithoutAnAddressAndABadOneIsRefused) {
  MetricsAddress.clear();
  // An empty address means metrics are off, which counts as success; a bad address is a failure.
  // Port 0 stands for no listener in both cases.
  EXPECT_TRUE(StartMetrics());
  EXPECT_EQ(MetricsPort(), 0);
  MetricsAddress = "localhost:9464";
  EXPECT_FALSE(StartMetrics());
  EXPECT_EQ(MetricsPort(), 0);
}

// The program itself, its output a pipe: session lines and metrics are
// there, and no title escape sequence is written into the output.
TEST(MetricsProgramTest, StartedProgramServesMetricsAndLogsSessionsWithoutATerminal) {
  test::QuorvaneSandbox box;
  // The listener is bound only to learn a free port and closes when the lambda returns, leaving
  // the port for the program.
  const uint16_t proxy_port = [] {
    test::TestListener probe;
    return probe.port();
  }();
  const uint16_t metrics_port = [] {
    test::TestListener probe;
    return probe.port();
  }();
  box.WriteSettings({"[Quorvane]", "Update=0", "Stats=1", "DNS=127.0.0.1", "Sessions=1",
                     "Metrics=127.0.0.1:" + std::to_string(metrics_port), "", "[socks]",
                     "Type=Proxy", "Host=127.0.0.1", "Port=" + std::to_string(proxy_port),
                     "Queue=15", "Limit=0", "Buffer=64", "Wait=5", "Five=1", "Four=1", "HTTP=0",
                     "Secure=0", "Enable=1"});
  auto program = box.Start({"-start"});
  // The line with the metrics address shows that the listener is up, so the requests below do not
  // come too early.
  ASSERT_TRUE(program->WaitForOutput("/metrics", std::chrono::seconds(20))) << program->output();

  uint16_t client_port = 0;
  {
    TestClient c("127.0.0.1", proxy_port);
    // Read while the socket is open; the session line is later recognised by this port.
    client_port = c.LocalPort();
    c.Send(std::string("\x05\x01\x00", 3));
    EXPECT_EQ(c.RecvExact(2), std::string("\x05\x00", 2));
    const uint16_t dead = [] {
      test::TestListener probe;  // closed again: nobody listens there
      return probe.port();
    }();
    // Address type 3 is a name with its length before it: 4 header bytes, the length 9 and the
    // nine letters of localhost make 14, and the port follows with its high byte first.
    c.Send(std::string("\x05\x01\x00\x03\x09localhost", 14) +
           std::string{static_cast<char>(dead >> 8), static_cast<char>(dead & 0xFF)});
    // Reply code 4 is host unreachable. The failed connection is wanted here: it must still be
    // logged and counted.
    EXPECT_EQ(c.RecvExact(2), std::string("\x05\x04", 2));
    EXPECT_TRUE(c.WaitClosed());
  }
  // The client logged in without a user, which shows as a dash. The text ends before the target's
  // port.
  const std::string line = "[socks] Session: client=127.0.0.1:" + std::to_string(client_port) +
                           " user=- target=localhost:";
  ASSERT_TRUE(program->WaitForOutput(line, std::chrono::seconds(10))) << program->output();

  std::string answer;
  // The total is polled, not the active count, because the session is already over and only the
  // total keeps a trace of it.
  ASSERT_TRUE(test::WaitUntil([&] {
    TestClient m("127.0.0.1", metrics_port);
    m.Send("GET /metrics HTTP/1.0\r\n\r\n");
    answer = m.RecvAll();
    // The snapshot follows the main loop's tick.
    return answer.find("quorvane_connections_total{item=\"socks\",kind=\"proxy\"} 1\n") !=
           std::string::npos;
  }, 10000)) << answer;
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  program->Signal(SIGTERM);
  const test::RunResult result = program->Finish(std::chrono::seconds(20));
  EXPECT_EQ(result.exit_code, 0);
  // An escape character followed by a closing bracket opens the terminal sequences that set a
  // window title.
  EXPECT_EQ(result.output.find("\x1b]"), std::string::npos);
}

// The status line of GET /metrics on port, "" when nothing listens there.
std::string StatusAt(uint16_t port) {
  // A refused connection surfaces as an exception from the client, and so does any other failure
  // derived from std::exception; all of them read as "nobody answers".
  try {
    TestClient c("127.0.0.1", port);
    c.Send("GET /metrics HTTP/1.0\r\n\r\n");
    const std::string answer = c.RecvAll();
    return answer.substr(0, answer.find("\r\n"));
  } catch (const std::exception&) {
    return "";
  }
}

// A reload follows the Metrics setting like every other global one.
TEST(MetricsProgramTest, ReloadMovesAndStopsTheListener) {
  test::QuorvaneSandbox box;
  const uint16_t proxy_port = FreePort();
  const std::string first = "127.0.0.1:" + std::to_string(FreePort());
  const std::string second = "127.0.0.1:" + std::to_string(FreePort());
  const std::string third = "127.0.0.1:" + std::to_string(FreePort());
  // This listener stays open to the end of the test, so the program cannot bind its port in the
  // last step.
  test::TestListener taken;
  const std::string busy = "127.0.0.1:" + std::to_string(taken.port());
  // Rewrites the whole file with only the metrics address changed, so a reload finds no other
  // difference.
  auto write = [&](const std::string& metrics) {
    box.WriteSettings({"[Quorvane]", "Update=0", "DNS=127.0.0.1", "Metrics=" + metrics, "",
                       "[socks]", "Type=Proxy", "Host=127.0.0.1",
                       "Port=" + std::to_string(proxy_port), "Five=1"});
  };
  auto port = [](const std::string& address) {
    return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  };
  write(first);
  auto program = box.Start({"-start"});
  ASSERT_TRUE(program->WaitForOutput("[Main] Metrics at http://" + first + "/metrics\n",
                                     std::chrono::seconds(20)))
      << program->output();
  EXPECT_EQ(StatusAt(port(first)), "HTTP/1.1 200 OK");
  struct Step {
    const char* name;
    std::string metrics;
    std::vector<std::string> logged;
    std::string serving;  // "": nothing
    // An address that must not answer after the step.
    std::string silent;
  };
  // The steps build on each other: every one starts from the listener the step before it left, so
  // their order cannot change.
  const Step steps[] = {
      {"moved",
       second,
       {"[Main] Metrics stopped at http://" + first + "/metrics\n",
        "[Main] Metrics at http://" + second + "/metrics\n"},
       second,
       first},
      {"turned off", "", {"[Main] Metrics stopped at http://" + second + "/metrics\n"}, "",
       second},
      {"on again", third, {"[Main] Metrics at http://" + third + "/metrics\n"}, third, second},
      // A port taken by someone else: the old address goes on serving.
      {"moved to a port in use",
       busy,
       {"[Main] Metrics stopped at http://" + third + "/metrics\n",
        "[Main] Metrics listening failed: ", "[Main] Metrics at http://" + third + "/metrics\n"},
       third,
       second},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The new settings must be in the file before the signal asks the program to read them.
    write(s.metrics);
    program->Signal(SIGHUP);
    // Each line is logged once the listener has done what it says.
    for (const std::string& line : s.logged) {
      ASSERT_TRUE(program->WaitForOutput(line, std::chrono::seconds(20))) << program->output();
    }
    if (!s.serving.empty()) {
      // A listener brought back is logged as before: wait for its answer.
      EXPECT_TRUE(test::WaitUntil([&] { return StatusAt(port(s.serving)) == "HTTP/1.1 200 OK"; }));
    }
    // Checked after the new address has answered, so the move is complete by then and the old
    // listener must be gone.
    EXPECT_EQ(StatusAt(port(s.silent)), "");
  }
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Finish(std::chrono::seconds(20)).exit_code, 0);
}

}  // namespace
}  // namespace qv
