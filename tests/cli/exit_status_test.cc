// What a script sees: the exit code of every kind of outcome, and which
// stream carries which lines. Failures exit 1 with their one report on
// standard error; commands that form no action exit 2 with the help on
// standard output; everything else exits 0 on standard output.
#include <gtest/gtest.h>

#include "tests/support/cli_fixture.h"
#include "tests/support/net_fixture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::CliTest;
using test::ExpectedHelp;
using test::kSettingsLoaded;

// These three values are both what a row expects and what the switch in
// EveryOutcomeHasItsCodeAndStream selects its checks by, so a fourth kind of outcome would need a
// case of its own there; without one it would be checked as a failure.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// One command line with the outcome it must have. The exit code decides which of the two texts is
// looked at: a kDone row is searched for out and must leave standard error empty, the others
// compare err as a whole. The text a row does not use is "".
struct Row {
  std::vector<std::string> args;
  int exitCode;
  const char* out;  // kDone: a text standard output contains
  const char* err;  // kFailed, kUsage: standard error, whole, without the stamp
};

const std::vector<std::string> kItems = {
    "[web]", "Type=Proxy", "Host=0.0.0.0", "Port=8080", "", "[m1]", "Type=Mapper",
    "OwnHost=0.0.0.0", "OwnPort=9000", "MapHost=127.0.0.1", "MapPort=80", "",
    "[example.com]", "Type=Domain", "Enable=0", "", "[r1]", "Type=Access",
    "OwnHost=0.0.0.0", "OwnPort=0", "RemHost=127.0.0.1", "RemPort=0"};

// Gives a command with all the switches a new proxy needs. "-new proxy" alone forms no action and
// ends in the help, so a row that tests a refused name, host or port has to supply the rest.
std::vector<std::string> NewProxy(const char* name, const char* host, const char* port) {
  return {"-new", "proxy", "-name", name, "-host", host, "-port", port, "-prot", "socks"};
}

std::vector<std::string> NewMapper(const char* name, const char* host, const char* port) {
  return {"-new", "mapper", "-name", name,        "-host",    host, "-port",
          port,   "-prot",  "tcp", "-remhost", "127.0.0.1", "-remport", "80"};
}

std::vector<std::string> NewRule(const char* name, const char* host, const char* port,
                                 const char* remHost) {
  return {"-new", "access", "-name", name, "-host", host, "-port", port,
          "-remhost", remHost, "-remport", "0"};
}

// The rows do not depend on each other, as the settings are written anew for each: r1 is deleted
// by one row and still there for later ones. Lookups by -name match case for proxies, mappers and
// rules, while the conflict check ignores it: "-edit proxy -name Web" finds nothing, yet a new
// proxy "WEB" conflicts with web.
const Row kRows[] = {
    // Done.
    {{"-help"}, kDone, "[*] Available actions:", ""},
    {{"--help"}, kDone, "[*] Available actions:", ""},
    {{"-h"}, kDone, "[*] Available actions:", ""},
    {{"-?"}, kDone, "[*] Available actions:", ""},
    {{"-version"}, kDone, " | OpenSSL: ", ""},
    {{"--version"}, kDone, " | OpenSSL: ", ""},
    {{"-V"}, kDone, " | OpenSSL: ", ""},
    {{"-list"}, kDone, "[*] Access restrictions:", ""},
    {{"--list", "proxy", "--name", "zz"}, kDone, "Requested proxy server not found: zz", ""},
    {{"-config"}, kDone, "[*] Configuration variables:", ""},
    {{"--config", "dnsint", "--value", "7"}, kDone, "[Main] Configuration updated: dnsint", ""},
    {{"-new", "domain", "-name", "example.org", "-prot", "ipv4"}, kDone,
     "[*] Domain resolver added:", ""},
    {{"--edit", "domain", "--name", "Example.COM", "--enable", "1"}, kDone,
     "[*] Domain resolver edited:", ""},
    {{"-edit", "proxy", "-name", "web", "-limit:-1", "-queue", "+20", "-enable", "FALSE"}, kDone,
     "Q: 20 | L: -1 | W: 5 | B: 64 | Disabled", ""},
    {{"/DELETE", "access", "/NAME", "r1"}, kDone, "[*] Access restriction deleted:", ""},
    // No action formed: the help.
    {{}, kUsage, "", ""},
    {{"foo"}, kUsage, "", ""},
    {{"-new", "proxy"}, kUsage, "", ""},
    {{"-delete", "proxy"}, kUsage, "", ""},
    {{"-list", "proxies"}, kUsage, "", ""},
    {{"-config", "time", "-value"}, kUsage, "", ""},
    // A word that is none of the choices is named first.
    {{"-edit", "proxy", "-name", "web", "-prot", "http"}, kUsage, "",
     "[Main] Invalid value for -prot: http"},
    {{"--new", "domain", "--name", "example.org", "--prot", "ipv5"}, kUsage, "",
     "[Main] Invalid value for -prot: ipv5"},
    {{"-edit", "mapper", "-name", "m1", "-secure", "tls99"}, kUsage, "",
     "[Main] Invalid value for -secure: tls99"},
    // Taken as none, it would make a plain proxy where TLS was asked for.
    {{"-new", "proxy", "-name", "p9", "-host", "127.0.0.1", "-port", "1089", "-prot", "socks",
      "-secure", "tls14"},
     kUsage, "", "[Main] Invalid value for -secure: tls14"},
    // Failed: one report on standard error.
    {{"-config", "foo", "-value", "1"}, kFailed, "", "[Main] Unknown configuration variable: foo"},
    {{"-config", "dns", "-value", "abc"}, kFailed, "", "[Main] Invalid IP address specified: abc"},
    {{"-config", "time", "-value", "a\tb"}, kFailed, "",
     "[Main] Invalid value for -value: control characters are not allowed"},
    {{"-edit", "proxy", "-name", "Web"}, kFailed, "", "[Main] Requested proxy server not found: Web"},
    {{"-edit", "mapper", "-name", "m2"}, kFailed, "", "[Main] Requested port mapper not found: m2"},
    {{"-edit", "domain", "-name", "example.net"}, kFailed, "",
     "[Main] Requested domain resolver not found: example.net"},
    {{"-edit", "access", "-name", "R1"}, kFailed, "",
     "[Main] Requested access restriction not found: R1"},
    {{"-delete", "proxy", "-name", "x"}, kFailed, "", "[Main] Requested proxy server not found: x"},
    {{"-delete", "mapper", "-name", "x"}, kFailed, "", "[Main] Requested port mapper not found: x"},
    {{"-delete", "domain", "-name", "x"}, kFailed, "",
     "[Main] Requested domain resolver not found: x"},
    {{"-delete", "access", "-name", "x"}, kFailed, "",
     "[Main] Requested access restriction not found: x"},
    {NewProxy("Quorvane", "0.0.0.0", "1"), kFailed, "",
     "[Main] Proxy server name is reserved: Quorvane"},
    {NewProxy("p2", "localhost", "1"), kFailed, "",
     "[Main] Invalid proxy server IP address specified: localhost"},
    {NewProxy("p2", "0.0.0.0", "0"), kFailed, "",
     "[Main] Invalid proxy server port number specified: 0"},
    {NewProxy("WEB", "127.0.0.1", "1"), kFailed, "",
     "[Main] Specified name conflicts with existing proxy server: web"},
    {NewProxy("p2", "127.0.0.1", "9000"), kFailed, "",
     "[Main] Specified port conflicts with existing port mapper: m1"},
    {NewMapper("quorvane", "0.0.0.0", "1"), kFailed, "",
     "[Main] Port mapper name is reserved: quorvane"},
    {NewMapper("m2", "any", "1"), kFailed, "",
     "[Main] Invalid port mapper IP address specified: any"},
    {NewMapper("m2", "0.0.0.0", "70000"), kFailed, "",
     "[Main] Invalid port mapper port number specified: 70000"},
    {NewMapper("m2", "127.0.0.1", "8080"), kFailed, "",
     "[Main] Specified port conflicts with existing proxy server: web"},
    {{"-new", "domain", "-name", "192.0.2.1", "-prot", "ipv4"}, kFailed, "",
     "[Main] Invalid domain resolver name specified: 192.0.2.1"},
    {{"-new", "domain", "-name", "R1", "-prot", "ipv4"}, kFailed, "",
     "[Main] Specified name conflicts with existing access restriction: r1"},
    {NewRule("r2", "own", "0", "127.0.0.1"), kFailed, "",
     "[Main] Invalid access restriction IP address specified: own"},
    {NewRule("r2", "0.0.0.0", "65536", "127.0.0.1"), kFailed, "",
     "[Main] Invalid access restriction port number specified: 65536"},
    {NewRule("r2", "0.0.0.0", "0", "127.0.0.1"), kFailed, "",
     "[Main] Specified port conflicts with existing access restriction: r1"},
    {NewRule("r2", "0.0.0.0", "0", "10.0.0.0/33"), kFailed, "",
     "[Main] Invalid access restriction IP address or domain specified: 10.0.0.0/33 (an IP "
     "address, a subnet such as 10.0.0.0/8 or a host name is expected)"},
    // Numbers are whole decimal numbers, switches 1/0/true/false.
    {{"-edit", "proxy", "-name", "web", "-limit", "7x"}, kFailed, "",
     "[Main] Invalid value for -limit: 7x"},
    {{"-edit", "proxy", "-name", "web", "-buffer", "1,024"}, kFailed, "",
     "[Main] Invalid value for -buffer: 1,024"},
    {{"-edit", "proxy", "-name", "web", "-queue", "99999999999"}, kFailed, "",
     "[Main] Invalid value for -queue: 99999999999"},
    {{"-edit", "proxy", "-name", "web", "-wait", "5s"}, kFailed, "",
     "[Main] Invalid value for -wait: 5s"},
    {{"-edit", "proxy", "-name", "web", "-port", "0x2c"}, kFailed, "",
     "[Main] Invalid value for -port: 0x2c"},
    {{"-edit", "mapper", "-name", "m1", "-remport", "$50"}, kFailed, "",
     "[Main] Invalid value for -remport: $50"},
    {{"-new", "proxy", "-name", "p2", "-host", "0.0.0.0", "-port", "1", "-prot", "socks", "-limit",
      "abc"}, kFailed, "", "[Main] Invalid value for -limit: abc"},
    {{"-edit", "proxy", "-name", "web", "-enable", "no"}, kFailed, "",
     "[Main] Invalid value for -enable: no"},
    {{"-edit", "access", "-name", "r1", "-allow", "yes"}, kFailed, "",
     "[Main] Invalid value for -allow: yes"},
    {{"-edit", "access", "-name", "r1", "-target", "2"}, kFailed, "",
     "[Main] Invalid value for -target: 2"},
    {{"-edit", "proxy", "-name", "web", "-user", "a\nb"}, kFailed, "",
     "[Main] Invalid value for -user: control characters are not allowed"},
    {{"-edit", "proxy", "-name", "web", "-user", "alice"}, kFailed, "",
     "[Main] A user needs a password: give -pass with -user (a value that begins with \"-\" or "
     "\"/\" must be joined to its switch, as in -pass:/Xy9-secret), or remove the login with "
     "-noauth"},
};

class ExitStatusTest : public CliTest {};

// Each row goes through the same steps: fresh settings, a snapshot of the file, one run, then the
// checks for its kind. The checks are EXPECTs, so one bad row does not hide the results of those
// after it.
TEST_F(ExitStatusTest, EveryOutcomeHasItsCodeAndStream) {
  for (const Row& row : kRows) {
    // The joined command line names the row in a failure message. The trace lasts until the end of
    // the loop body, so it covers all checks of this row and none of the next.
    std::string trace;
    for (const std::string& a : row.args) trace += a + " ";
    SCOPED_TRACE(trace);
    UseSettings(kItems);
    // Read back after UseSettings and before the run, so that a later difference can come from the
    // program alone.
    const std::string before = box.Settings();
    const test::RunResult r = box.Run(row.args);
    EXPECT_EQ(r.exit_code, row.exitCode) << r.output << r.errors;
    // The switch goes by the expected code, not the one received. A row that exits with the wrong
    // code still has its streams checked against what it should have printed.
    switch (row.exitCode) {
      case kDone:
        // A search and not a comparison, since the texts of successful commands differ widely and
        // the row gives just a telling part.
        EXPECT_NE(r.text().find(row.out), std::string::npos) << r.text();
        // This compares the raw text, not the one without stamps, so even a bare stamp on standard
        // error would fail.
        EXPECT_EQ(r.errors, "");
        break;
      case kUsage:
        // With no arguments the help comes alone. With some, the settings are loaded before the
        // command is found to form no action, so their line stands first: "foo" gives the loaded
        // line and then the help.
        EXPECT_EQ(r.text(), (row.args.empty() ? "" : kSettingsLoaded) + ExpectedHelp());
        // *row.err is the first character, which is zero for an empty text. So "foo" must leave
        // standard error empty, while "-prot http" must give its one line and a line end.
        EXPECT_EQ(r.errorText(), *row.err ? std::string(row.err) + "\n" : "");
        // A command that ends in the help must leave the settings file as it was, byte for byte.
        EXPECT_EQ(box.Settings(), before);
        break;
      // kFailed is the one code left here, as the table uses no others.
      default:
        // The settings are read and reported as usual; only the failure
        // moves to standard error.
        EXPECT_EQ(r.text(), kSettingsLoaded);
        // The whole stream is compared, so a second report or a repeated one fails the row.
        EXPECT_EQ(r.errorText(), std::string(row.err) + "\n");
        EXPECT_EQ(box.Settings(), before);
        break;
    }
  }
}

TEST_F(ExitStatusTest, TheLogFileGetsFailuresToo) {
  // Log=1 switches the log file on; the test reads it back below.
  box.WriteSettings({"[Quorvane]", "Update=0", "Log=1"});
  // The expected text joins what the two streams carry: the loaded line from standard output, then
  // the failure from standard error.
  EXPECT_EQ(Fail({"-edit", "proxy", "-name", "nope"}),
            std::string(kSettingsLoaded) + "[Main] Requested proxy server not found: nope\n");
  const std::string log = box.ReadFile("Quorvane.log");
  // Lines in the log file end in CR LF, while the console text above ends in a plain line feed.
  // The search begins at the tag, so whatever stands before it on the line does not matter.
  EXPECT_NE(log.find("[Main] Settings loaded\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[Main] Requested proxy server not found: nope\r\n"), std::string::npos)
      << log;
}

// -start: 1 when nothing listens afterwards; with some listening it serves.
TEST_F(ExitStatusTest, StartFailsWhenNoItemListens) {
  test::TestListener taken;  // holds the port, so the proxy cannot listen
  // The proxy gets the very port the listener holds. The resolver is disabled, so web is the sole
  // enabled item and its failure leaves nothing to serve.
  UseSettings({"[web]", "Type=Proxy", "Host=127.0.0.1", "Port=" + std::to_string(taken.port()),
               "", "[example.com]", "Type=Domain", "Enable=0"});
  // Run fits here because the program must end by itself; the next test needs Start, since there
  // the program keeps serving.
  const test::RunResult r = box.Run({"-start"});
  EXPECT_EQ(r.exit_code, kFailed) << r.output << r.errors;
  // The item's own failure stays on standard output, and the closing report goes to standard
  // error. The system's reason after the colon is not checked.
  EXPECT_NE(r.text().find("[web] Listening failed: "), std::string::npos) << r.text();
  EXPECT_EQ(r.errorText(),
            "[Main] No server is listening: every enabled item failed to start\n");
}

TEST_F(ExitStatusTest, StartServesWhenSomeItemsListen) {
  // Lives to the end of the test, so that busy's port stays taken for as long as the program runs.
  test::TestListener taken;
  uint16_t freePort = 0;
  {
    // The probe finds a port number that is free and lets it go at the end of this block. Held any
    // longer, it would make the second proxy fail as well.
    test::TestListener probe;
    freePort = probe.port();
  }
  // The item that cannot listen comes first, so the test also shows that its failure does not stop
  // the start of the one after it.
  UseSettings({"[busy]", "Type=Proxy", "Host=127.0.0.1", "Port=" + std::to_string(taken.port()),
               "", "[free]", "Type=Proxy", "Host=127.0.0.1", "Port=" + std::to_string(freePort),
               "", "[example.com]", "Type=Domain", "Enable=0"});
  auto program = box.Start({"-start"});
  const std::string ready = "[Main] Stop servers with following combination: Ctrl+C\n";
  // The signal must wait for this line: sent earlier, it could reach the program before the items
  // have been started. An ASSERT, as the rest means nothing without a running program.
  ASSERT_TRUE(program->WaitForOutput(ready, 60s)) << program->output();
  // SIGINT is what Ctrl+C in a terminal sends.
  program->Signal(SIGINT);
  const test::RunResult end = program->Finish(60s);
  // The stop is handled by the program as a normal end. A process killed by the signal would be
  // reported by a shell as 128 + 2 = 130 instead.
  EXPECT_EQ(end.exit_code, kDone) << end.output;
  EXPECT_NE(end.text().find("[busy] Listening failed: "), std::string::npos) << end.text();
  EXPECT_NE(end.text().find("[free] Started\n"), std::string::npos) << end.text();
}

}  // namespace
}  // namespace qv
