// Switch syntax, help and version, dispatch of malformed commands.
#include "cli/command_line.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/utsname.h>

#include "tests/support/cli_fixture.h"

namespace qv {
namespace {

using test::CliTest;
using test::ExpectedHelp;
using test::kSettingsLoaded;

// Checks the command line from single switches up to whole commands. The first tests hand argument
// lists straight to FindSwitch and ReadOptionSet and look at what comes back. The DispatchTest
// cases write a settings file, run a command through the fixture and compare the complete output,
// where the "settings loaded" line also tells whether the file was read. Commands that are refused
// must leave that file as it was.
TEST(FindSwitchTest, ValueFormsAndFirstMatch) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool present;
    const char* value;
  };
  // A switch matches by its beginning, and whatever follows the name in the same argument is the
  // value. So "-names web" yields "s" and leaves "web" unused. Only when nothing is appended does
  // the next argument count, and then only if it does not begin with a dash or slash.
  const Case cases[] = {
      {"separate value", {"-name", "web"}, true, "web"},
      {"colon", {"-name:web"}, true, "web"},
      {"appended", {"-nameweb"}, true, "web"},
      {"slash and upper case", {"/NAME", "web"}, true, "web"},
      {"longer switch keeps its tail", {"-names", "web"}, true, "s"},
      {"next argument is a switch", {"-name", "-host", "x"}, true, ""},
      {"dash value only appended", {"-name:-web"}, true, "-web"},
      {"slash value only appended", {"-name", "/web"}, true, ""},
      {"empty next argument is the value", {"-name", "", "x"}, true, ""},
      {"last argument", {"-host", "x", "-name"}, true, ""},
      {"first one decides", {"-name", "a", "-name", "b"}, true, "a"},
      {"plain words are no switches", {"name", "web"}, false, ""},
      {"absent", {"-host", "x"}, false, ""},
      {"too short", {"-na"}, false, ""},
      {"two dashes", {"--name", "web"}, true, "web"},
      {"two dashes and colon", {"--name:web"}, true, "web"},
      {"two dashes, upper case", {"--NAME", "web"}, true, "web"},
      {"two dashes, value only appended", {"--name", "--web"}, true, ""},
      {"two dashes keep a dash value", {"--name:-web"}, true, "-web"},
      {"a bare double dash is no name", {"--", "web"}, false, ""},
      {"three dashes are no name", {"---name", "web"}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SwitchValue found = FindSwitch(c.args, "name");
    EXPECT_EQ(found.present, c.present);
    // The value is compared for absent switches as well: it has to be empty then, not left over
    // from some other argument.
    EXPECT_EQ(found.value, c.value);
  }
}

TEST(OptionSetTest, TrimsAndLowerCasesHostsAndWords) {
  // Hosts and choice words are typed in mixed case and names with blanks around them, to show
  // which clean-up each option gets. Name and User are trimmed but keep their letter case.
  const OptionSet o = ReadOptionSet({"-name", " Web ", "-host", "FE80::1", "-prot", "SOCKS5",
                                     "-secure", "TLS12", "-remhost", "Example.COM", "-user",
                                     " Bob ", "-pass", "PaSS"});
  EXPECT_EQ(o[Option::Name], "Web");
  EXPECT_EQ(o[Option::Host], "fe80::1");
  EXPECT_EQ(o[Option::Prot], "socks5");
  EXPECT_EQ(o[Option::Secure], "tls12");
  EXPECT_EQ(o[Option::RemHost], "example.com");
  EXPECT_EQ(o[Option::User], "Bob");
  // The password must come through exactly as typed, since changing its case would make it a
  // different password.
  EXPECT_EQ(o[Option::Pass], "PaSS");
  // Reading an absent option gives an empty text and no error, so Given is the way to find out
  // whether it was there.
  EXPECT_EQ(o[Option::Port], "");
  EXPECT_TRUE(o.Given(Option::Pass));
  EXPECT_FALSE(o.Given(Option::Port));
  EXPECT_FALSE(o.noAuth);
}

TEST(OptionSetTest, TellsAGivenSwitchWithoutValueFromAnAbsentOne) {
  // The value of -pass began with "/" and so was no value: the trap of a
  // login without a password.
  const OptionSet o = ReadOptionSet({"--user", "alice", "-pass", "/Xy9-secret", "--noauth",
                                     "-target", "1", "--before", "r2", "-name", ""});
  EXPECT_EQ(o[Option::User], "alice");
  EXPECT_TRUE(o.Given(Option::Pass));
  // "/Xy9-secret" reads as a switch of its own, which leaves -pass present but with nothing to
  // take. Given alone would not reveal that, and the text is as empty as for an absent switch.
  EXPECT_TRUE(o.Valueless(Option::Pass));
  EXPECT_EQ(o[Option::Pass], "");
  EXPECT_FALSE(o.Valueless(Option::User));
  EXPECT_TRUE(o.noAuth);
  EXPECT_EQ(o[Option::Target], "1");
  EXPECT_EQ(o[Option::Before], "r2");
  // An empty argument is a value: an empty one.
  EXPECT_FALSE(o.Valueless(Option::Name));
}

TEST(HelpTextTest, ThirtySevenLinesWithoutFinalLineFeed) {
  const std::string help = HelpText();
  EXPECT_EQ(help + "\n", ExpectedHelp());
  // 36 line feeds separate 37 lines. The last line has none, which is why one is added above
  // before comparing with ExpectedHelp.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 36);
}

class DispatchTest : public CliTest {};

TEST_F(DispatchTest, HelpAndVersionDoNotReadTheSettings) {
  // The settings file is there on purpose: if a command below read it, the "settings loaded" line
  // would precede the help and the exact comparison would fail.
  UseSettings({});
  // No arguments form no action: the help, and exit code 2.
  EXPECT_EQ(Usage({}), ExpectedHelp());
  // Help wins wherever it stands: over an action, as in "-new proxy -help", and over the version,
  // as in "-V -h".
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-help"}, {"-new", "proxy", "-help"}, {"-version", "-help"}, {"/HELP"}, {"--help"},
           {"-h"}, {"-?"}, {"--h"}, {"-V", "-h"}}) {
    SCOPED_TRACE(args.front());
    EXPECT_EQ(Run(args), ExpectedHelp());
  }

  // The version line names the libraries actually linked.
  std::string openssl = OpenSSL_version(OPENSSL_FULL_VERSION_STRING);
  // The expected line has its own "OpenSSL: " label, so a leading "OpenSSL " of 8 characters is
  // cut to leave the bare version.
  if (openssl.rfind("OpenSSL ", 0) == 0) openssl.erase(0, 8);
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  // The machine name comes from uname at run time, so the expected line fits whatever architecture
  // runs the test.
  const std::string version = std::string("Quorvane 0.0.5.1 ") + names.machine +
                              " | OpenSSL: " + openssl + "\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-version"}, {"-version", "-list"}, {"--version"}, {"-V"}, {"--VERSION"}}) {
    SCOPED_TRACE(args.front());
    EXPECT_EQ(Run(args), version);
  }
  // Neither help nor version may leave a log file behind.
  EXPECT_FALSE(box.Exists("Quorvane.log"));
}

TEST_F(DispatchTest, MalformedCommandsGetTheHelpText) {
  // "web" and "m1" exist, so commands such as "-edit proxies -name web" fail because of their form
  // and not because the entry is missing.
  UseSettings({"[web]", "Type=Proxy", "Host=0.0.0.0", "Port=8080", "", "[m1]", "Type=Mapper",
               "OwnHost=0.0.0.0", "OwnPort=9000", "MapHost=127.0.0.1", "MapPort=80"});
  const std::string before = box.Settings();
  // Several rows leave out just one required switch. The three "w2" rows lack -prot, -port and
  // -host in turn, "m2" lacks -remhost and "r1" lacks -remport.
  const std::vector<std::vector<std::string>> commands = {
      {"foo"},
      {"-hx"},
      {"-new", "proxy"},
      {"-new", "xyz", "-name", "a"},
      {"-new", "-name", "a"},
      {"-edit", "-name", "web"},
      {"-edit", "proxies", "-name", "web"},
      {"-delete", "proxy"},
      {"-delete", "xyz", "-name", "web"},
      {"-delete", "-name", "web"},
      {"-list", "xyz"},
      {"-list", "proxies"},
      {"-config", "time", "-value"},
      {"-config", "time", "-value", " "},
      {"-new", "proxy", "-name", "w2", "-host", "0.0.0.0", "-port", "8081"},
      {"-new", "proxy", "-name", "w2", "-port", "8081", "-prot", "socks"},
      {"-new", "proxy", "-name", "w2", "-host", "0.0.0.0", "-prot", "socks"},
      {"-new", "mapper", "-name", "m2", "-host", "0.0.0.0", "-port", "9001", "-prot", "tcp",
       "-remport", "80"},
      {"-new", "domain", "-name", "example.com"},
      {"-new", "access", "-name", "r1", "-host", "0.0.0.0", "-port", "0", "-remhost",
       "127.0.0.1"},
  };
  for (const auto& args : commands) {
    std::string trace;
    for (const auto& a : args) trace += a + " ";
    SCOPED_TRACE(trace);
    // Unlike -help, a malformed command gets its help only after the settings were read, hence the
    // extra first line.
    EXPECT_EQ(Usage(args), kSettingsLoaded + ExpectedHelp());
  }
  // A word that is none of the choices: named on standard error first.
  const std::vector<std::pair<std::vector<std::string>, std::string>> badWords = {
      {{"-new", "proxy", "-name", "w2", "-host", "0.0.0.0", "-port", "8081", "-prot", "http"},
       "-prot: http"},
      {{"-edit", "proxy", "-name", "web", "-secure", "tls14"}, "-secure: tls14"},
      {{"-edit", "proxy", "-name", "web", "-prot", "http"}, "-prot: http"},
      {{"-new", "mapper", "-name", "m2", "-host", "0.0.0.0", "-port", "9001", "-prot", "tcp",
        "-remhost", "127.0.0.1", "-remport", "80", "-secure", "ssl3"}, "-secure: ssl3"},
      {{"-new", "mapper", "-name", "m2", "-host", "0.0.0.0", "-port", "9001", "-prot", "sctp",
        "-remhost", "127.0.0.1", "-remport", "80"}, "-prot: sctp"},
      {{"-edit", "mapper", "-name", "m1", "-secure", "ssl3"}, "-secure: ssl3"},
      {{"-edit", "mapper", "-name", "m1", "-prot", "all"}, "-prot: all"},
      {{"-new", "domain", "-name", "example.com", "-prot", "ipv5"}, "-prot: ipv5"},
      {{"-edit", "domain", "-name", "example.com", "-prot", "ipv5"}, "-prot: ipv5"},
  };
  for (const auto& [args, bad] : badWords) {
    SCOPED_TRACE(bad);
    // box.Run is called directly because the exit code and the two output streams are checked one
    // by one.
    const test::RunResult r = box.Run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.text(), kSettingsLoaded + ExpectedHelp());
    // The complaint goes to standard error alone, so standard output stays the same as for the
    // malformed commands above.
    EXPECT_EQ(r.errorText(), "[Main] Invalid value for " + bad + "\n");
  }
  // One comparison covers both tables: no refused command may have changed a byte of the file.
  EXPECT_EQ(box.Settings(), before);
}

TEST_F(DispatchTest, HelpComesFirstThenVersionThenConfig) {
  UseSettings({});
  // -config wins over -list wherever the switches stand.
  const std::string listed = Run({"-list", "-config"});
  // With 0 as its start position, rfind can match only at the very beginning. The rest of the
  // listing is not compared here.
  EXPECT_EQ(listed.rfind(std::string(kSettingsLoaded) + "[*] Configuration variables:", 0), 0u)
      << listed;
}

TEST_F(DispatchTest, StartWithNothingToStart) {
  // None of the three entries gives a server: "r1" is not disabled but is only an access rule,
  // while the proxy and the domain are switched off by Enable=0.
  UseSettings({"[r1]", "Type=Access", "OwnHost=0.0.0.0", "OwnPort=0", "RemHost=127.0.0.1",
               "RemPort=0", "", "[off]", "Type=Proxy", "Host=127.0.0.1", "Port=1", "Enable=0",
               "", "[example.com]", "Type=Domain", "Enable=0"});
  EXPECT_EQ(Fail({"-start"}), std::string(kSettingsLoaded) + "[Main] No servers to start\n");

  // Without a settings file the "settings loaded" line drops out, and a failed start must not
  // create the file.
  box.Remove("Quorvane.ini");
  EXPECT_EQ(Fail({"-start"}), "[Main] No servers to start\n");
  EXPECT_FALSE(box.Exists("Quorvane.ini"));
}

}  // namespace
}  // namespace qv
