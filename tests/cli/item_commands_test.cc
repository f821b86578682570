// -new, -edit and -delete of the four kinds: confirmations, refusals, the
// conflict walk and what reaches the settings file.
#include <gtest/gtest.h>

#include "tests/support/cli_fixture.h"

namespace qv {
namespace {

using test::CliTest;
using test::CrLfLines;
using test::kSettingsLoaded;
using test::kSettingsSaved;

// The program's own section as the writer puts it out, ahead of the items. The tests that compare
// the whole file build on it, so the order of the lines counts as much as their values. The empty
// string at the end is the blank line before the first item.
const std::vector<std::string> kDefaultGlobals = {
    "[Quorvane]", "Time=yy-mm-dd hh:nn:ss", "Log=0", "Error=0", "HTTPS=0",
    "Update=0",   "Stats=1",                "DNS=0.0.0.0", "DNSInt=5",
    "Handshake=30", "Idle=0", ""};

// What a command prints when it loads the settings and saves nothing. Used with a refusal, it also
// proves that no "Settings saved" line follows.
std::string Loaded(const std::string& rest) { return kSettingsLoaded + rest; }

// The block a successful -new, -edit or -delete logs, then the save.
std::string Confirmed(const std::string& header, const std::string& description) {
  // The result is compared as a whole, so the blank lines around the description count, and so
  // does the save line at the end: a command that confirmed but did not save would fail.
  return kSettingsLoaded + header + "\n\n" + description + "\n\n" + kSettingsSaved;
}

// Looks for a complete line, with a line end on both sides: "Secure=4" is not found in "Secure=40"
// or in "XSecure=4". The first line of the file has no line end before it and so cannot be found
// this way.
bool Holds(const std::string& file, const std::string& line) {
  return file.find("\r\n" + line + "\r\n") != std::string::npos;
}

// A command and the line it must be refused with, written without its line end, which
// ExpectRefusals adds. The message is a borrowed pointer: text that is not a literal must outlive
// the Refusal.
struct Refusal {
  std::vector<std::string> args;
  const char* message;
};

// Adds to CliTest a check for lists of refused commands. Within a test the commands share one
// settings file, so each run starts from what the runs before it saved.
class ItemCommandsTest : public CliTest {
 protected:
  // Runs each command against the same file; none may change it.
  void ExpectRefusals(const std::vector<Refusal>& refusals) {
    // The file is compared once, after the last command, so a difference shows that some command
    // of the list wrote to it but not which one. A test can go on from the same settings
    // afterwards.
    const std::string before = box.Settings();
    for (const Refusal& r : refusals) {
      // The message serves as the name of the case when a check fails.
      SCOPED_TRACE(r.message);
      EXPECT_EQ(Fail(r.args), Loaded(std::string(r.message) + "\n"));
    }
    EXPECT_EQ(box.Settings(), before);
  }
};

TEST_F(ItemCommandsTest, NewProxyServerWritesTheWholeFile) {
  // Two things the program does not load as items: a comment, and a section without a Type. Both
  // must survive the rewrite of the file.
  UseSettings({"; a comment the writer keeps", "[stray]", "Key=value"});
  // The note about the skipped section comes before the loaded line with which Confirmed begins,
  // as it is printed while the file is still being read.
  EXPECT_EQ(Run({"-new", "proxy", "-name", "web", "-host", "0.0.0.0", "-port", "1080", "-prot",
                 "socks"}),
            "[Main] Settings section skipped: [stray] has no Type\n" +
            Confirmed("[*] Proxy server added:",
                      "web | 0.0.0.0:1080 | SOCKS | Plain | U:  | P:  | Q: 15 | L: 0 | W: 5 | "
                      "B: 64 | Enabled"));
  // The options left out of the command appear with their defaults, such as Queue=15 and
  // Buffer=64. The protocol is stored as switches: "socks" sets both Five and Four and leaves HTTP
  // at 0.
  std::vector<std::string> lines = kDefaultGlobals;
  for (const char* line : {"[web]", "Type=Proxy", "Host=0.0.0.0", "Port=1080", "User=", "Pass=",
                           "Queue=15", "Limit=0", "Buffer=64", "Wait=5", "Five=1", "Four=1",
                           "HTTP=0", "Secure=0", "Enable=1", "",
                           // What did not load goes back after the items, as it was.
                           "; a comment the writer keeps", "[stray]", "Key=value"}) {
    lines.push_back(line);
  }
  // The file starts with the UTF-8 byte order mark, EF BB BF, and its lines end in CR LF.
  // Comparing all of it also catches keys that are missing, added or out of order.
  EXPECT_EQ(box.Settings(), "\xEF\xBB\xBF" + CrLfLines(lines));
  // No temporary file may stay behind once the settings are saved.
  EXPECT_FALSE(box.Exists("Quorvane.ini.tmp"));
}

TEST_F(ItemCommandsTest, NewProxyServerOptionsReachTheItem) {
  UseSettings({});
  // Each option differs from its default, so one that was dropped on the way would show in the
  // description. "TLS13" in capitals is accepted too.
  EXPECT_EQ(Run({"-new", "proxy", "-name", "Sec", "-host", "::1", "-port", "8080", "-prot",
                 "https", "-secure", "TLS13", "-user", "bob", "-pass", "secret", "-queue", "7",
                 "-limit", "9", "-buffer", "128", "-wait", "30", "-enable", "false"}),
            Confirmed("[*] Proxy server added:",
                      "Sec | ::1:8080 | HTTPS | TLS 1.3 | U: bob | P: ******** | Q: 7 | L: 9 | "
                      "W: 30 | B: 128 | Disabled"));
  const std::string file = box.Settings();
  EXPECT_TRUE(Holds(file, "User=bob"));
  // The description masks the password, and the file must not hold it as typed either. The search
  // covers the whole file, whatever key it might stand under.
  EXPECT_EQ(file.find("secret"), std::string::npos) << "password written in the clear";
  // The version is stored as a number: TLS 1.3 is 4 here, and TLS 1.2 is 3 in the mapper test
  // below.
  EXPECT_TRUE(Holds(file, "Secure=4"));
  // The word "false" is stored as 0, the same form the loader reads.
  EXPECT_TRUE(Holds(file, "Enable=0"));
}

TEST_F(ItemCommandsTest, ProxyServerRefusalsAndConflicts) {
  UseSettings({"[web]", "Type=Proxy", "Host=0.0.0.0", "Port=8080", "", "[m1]", "Type=Mapper",
               "OwnHost=192.168.1.5", "OwnPort=9000", "MapHost=127.0.0.1", "MapPort=80", "",
               "[r1]", "Type=Access", "OwnHost=0.0.0.0", "OwnPort=7000", "RemHost=127.0.0.1",
               "RemPort=0", "", "[example.com]", "Type=Domain", "Enable=0"});
  // Builds a complete command from the three values under test; the protocol is fixed.
  auto proxy = [](const char* name, const char* host, const char* port) {
    return std::vector<std::string>{"-new", "proxy", "-name", name, "-host", host,
                                    "-port", port,   "-prot", "socks"};
  };
  // Names conflict across all four kinds and without regard to case, and the message gives the
  // existing item in its stored spelling: "M1" is refused because of m1. Ports are compared as
  // numbers, so "08080" is read as 8080 and meets web. The name w2 can be used again and again,
  // since no refused command adds it.
  ExpectRefusals({
      {proxy("QuorVane", "0.0.0.0", "1"), "[Main] Proxy server name is reserved: QuorVane"},
      {proxy("w2", "localhost", "1"), "[Main] Invalid proxy server IP address specified: localhost"},
      {proxy("w2", "0.0.0.0", "0"), "[Main] Invalid proxy server port number specified: 0"},
      {proxy("w2", "0.0.0.0", "65536"), "[Main] Invalid proxy server port number specified: 65536"},
      {proxy("w2", "0.0.0.0", "80a"), "[Main] Invalid proxy server port number specified: 80a"},
      {proxy("w2", "127.0.0.1", "8080"),
       "[Main] Specified port conflicts with existing proxy server: web"},
      {proxy("w2", "127.0.0.1", "08080"),
       "[Main] Specified port conflicts with existing proxy server: web"},
      {proxy("Web", "127.0.0.1", "1"),
       "[Main] Specified name conflicts with existing proxy server: web"},
      {proxy("M1", "127.0.0.1", "1"),
       "[Main] Specified name conflicts with existing port mapper: m1"},
      {proxy("w2", "0.0.0.0", "9000"),
       "[Main] Specified port conflicts with existing port mapper: m1"},
      {proxy("EXAMPLE.com", "127.0.0.1", "1"),
       "[Main] Specified name conflicts with existing domain resolver: example.com"},
      {proxy("R1", "127.0.0.1", "1"),
       "[Main] Specified name conflicts with existing access restriction: r1"},
      // A rule on the same port is no listener: only its name counts.
      {proxy("r1", "0.0.0.0", "7000"),
       "[Main] Specified name conflicts with existing access restriction: r1"},
      {{"-edit", "proxy", "-name", "Web"}, "[Main] Requested proxy server not found: Web"},
  });
  // Different specific hosts on one port do not overlap.
  EXPECT_EQ(Run(proxy("w2", "127.0.0.1", "9000")),
            Confirmed("[*] Proxy server added:",
                      "w2 | 127.0.0.1:9000 | SOCKS | Plain | U:  | P:  | Q: 15 | L: 0 | W: 5 | "
                      "B: 64 | Enabled"));
}

// Each command here works on what the one before it saved. The port changed to 8081 by the first
// edit is therefore the port that the later edit shows.
TEST_F(ItemCommandsTest, EditProxyServerFillsFromTheItem) {
  // The stored values are chosen to differ from the defaults, so the descriptions tell a kept
  // value from a reset one. Five=1 with Four=0 shows as SOCKS5, where both together show as SOCKS.
  UseSettings({"[web]", "Type=Proxy", "Host=0.0.0.0", "Port=8080", "User=bob", "Pass=secret",
               "Queue=20", "Secure=5", "Five=1", "Four=0", "", "[other]", "Type=Proxy",
               "Host=0.0.0.0", "Port=8082"});
  // Its own port never conflicts with itself; Secure outside 1 to 4 becomes 0.
  EXPECT_EQ(Run({"-edit", "proxy", "-name", "web", "-port", "8081"}),
            Confirmed("[*] Proxy server edited:",
                      "web | 0.0.0.0:8081 | SOCKS5 | Plain | U: bob | P: ******** | Q: 20 | L: "
                      "0 | W: 5 | B: 64 | Enabled"));
  // An option that does not convert is refused; empty ones (user and
  // password too) keep the stored values.
  EXPECT_EQ(Fail({"-edit", "proxy", "-name", "web", "-queue", "abc", "-secure", "tls11"}),
            Loaded("[Main] Invalid value for -queue: abc\n"));
  // The three empty options leave Q: 20, the user and the password as they were, while -secure and
  // -prot change in the same command. The port still reads 8081 from the first edit.
  EXPECT_EQ(Run({"-edit", "proxy", "-name", "web", "-queue", "", "-user", "", "-pass", "",
                 "-secure", "tls11", "-prot", "https"}),
            Confirmed("[*] Proxy server edited:",
                      "web | 0.0.0.0:8081 | HTTPS | TLS 1.1 | U: bob | P: ******** | Q: 20 | L: "
                      "0 | W: 5 | B: 64 | Enabled"));
  EXPECT_EQ(Fail({"-edit", "proxy", "-name", "web", "-port", "8082"}),
            Loaded("[Main] Specified port conflicts with existing proxy server: other\n"));
  // The listening host must be an IP address; a host name is not looked up.
  EXPECT_EQ(Fail({"-edit", "proxy", "-name", "web", "-host", "nohost"}),
            Loaded("[Main] Invalid proxy server IP address specified: nohost\n"));
}

TEST_F(ItemCommandsTest, PortMapperRemoteHostIsAddressOrDomain) {
  UseSettings({});
  // A remote host that is no IP address is taken as a domain and put in lower case, so
  // "Example.COM" is shown and stored as example.com.
  EXPECT_EQ(Run({"-new", "mapper", "-name", "m1", "-host", "0.0.0.0", "-port", "9000", "-prot",
                 "both", "-secure", "tls12", "-remhost", "Example.COM", "-remport", "443"}),
            Confirmed("[*] Port mapper added:",
                      "m1 | 0.0.0.0:9000 | example.com:443 | Both | TLS 1.2 | Q: 15 | L: 0 | W: "
                      "5 | B: 64 | Enabled"));
  // The mapper keeps a domain under a key of its own, apart from the one for an address.
  EXPECT_TRUE(Holds(box.Settings(), "Domain=example.com"));
  // Asks for a line with nothing after the equals sign: the address key is not written empty
  // beside the domain.
  EXPECT_FALSE(Holds(box.Settings(), "MapHost="));

  // Changing the remote host from a name to an address keeps the rest of the item: port 443 and
  // TLS 1.2 come from the stored mapper.
  EXPECT_EQ(Run({"-edit", "mapper", "-name", "m1", "-remhost", "10.0.0.9", "-prot", "udp"}),
            Confirmed("[*] Port mapper edited:",
                      "m1 | 0.0.0.0:9000 | 10.0.0.9:443 | UDP | TLS 1.2 | Q: 15 | L: 0 | W: 5 "
                      "| B: 64 | Enabled"));
  std::vector<std::string> lines = kDefaultGlobals;
  // MapHost now stands where Domain was, and no Domain line remains. "udp" is stored as TCP=0 and
  // UDP=1, and Secure=3 is the TLS 1.2 kept from the first command.
  for (const char* line : {"[m1]", "Type=Mapper", "OwnHost=0.0.0.0", "OwnPort=9000",
                           "MapHost=10.0.0.9", "MapPort=443", "Queue=15", "Limit=0", "Buffer=64",
                           "Wait=5", "TCP=0", "UDP=1", "Secure=3", "Enable=1", ""}) {
    lines.push_back(line);
  }
  // Comparing the whole file shows that the old domain is gone, which a search for the new address
  // would not.
  EXPECT_EQ(box.Settings(), "\xEF\xBB\xBF" + CrLfLines(lines));

  // The way back, from an address to a name. "none" switches TLS off, which the description shows
  // as Plain.
  EXPECT_EQ(Run({"-edit", "mapper", "-name", "m1", "-remhost", "example.org", "-prot", "tcp",
                 "-secure", "none"}),
            Confirmed("[*] Port mapper edited:",
                      "m1 | 0.0.0.0:9000 | example.org:443 | TCP | Plain | Q: 15 | L: 0 | W: 5 | "
                      "B: 64 | Enabled"));
  EXPECT_TRUE(Holds(box.Settings(), "Domain=example.org"));
  // The replaced address must go, or the file would name two remote hosts for one mapper.
  EXPECT_FALSE(Holds(box.Settings(), "MapHost=10.0.0.9"));
}

TEST_F(ItemCommandsTest, PortMapperRefusalsAndConflicts) {
  UseSettings({"[p53]", "Type=Proxy", "Host=127.0.0.1", "Port=53", "", "[m1]", "Type=Mapper",
               "OwnHost=0.0.0.0", "OwnPort=9000", "MapHost=127.0.0.1", "MapPort=80"});
  // The protocol is fixed at udp, and a new mapper on port 53 is refused because of the proxy p53
  // all the same.
  auto mapper = [](const char* name, const char* host, const char* port, const char* remhost,
                   const char* remport) {
    return std::vector<std::string>{"-new",    "mapper", "-name",    name,    "-host",
                                    host,      "-port",  port,       "-prot", "udp",
                                    "-remhost", remhost, "-remport", remport};
  };
  ExpectRefusals({
      {mapper("quorvane", "0.0.0.0", "1", "127.0.0.1", "1"),
       "[Main] Port mapper name is reserved: quorvane"},
      {mapper("m2", "any", "1", "127.0.0.1", "1"),
       "[Main] Invalid port mapper IP address specified: any"},
      {mapper("m2", "0.0.0.0", "0", "127.0.0.1", "1"),
       "[Main] Invalid port mapper port number specified: 0"},
      {mapper("m2", "0.0.0.0", "1", "127.0.0.1", "0"),
       "[Main] Invalid port mapper port number specified: 0"},
      {mapper("m2", "0.0.0.0", "53", "127.0.0.1", "5353"),
       "[Main] Specified port conflicts with existing proxy server: p53"},
      {mapper("m2", "0.0.0.0", "5353", "127.0.0.1", "5353"),
       "[Main] Port mapper remote is its own listening address: 127.0.0.1:5353"},
      {mapper("m2", "::1", "5353", "0:0:0:0:0:0:0:1", "5353"),
       "[Main] Port mapper remote is its own listening address: 0:0:0:0:0:0:0:1:5353"},
      {{"-edit", "mapper", "-name", "m1", "-remport", "9000"},
       "[Main] Port mapper remote is its own listening address: 127.0.0.1:9000"},
      {mapper("m2", "127.0.0.1", "9000", "127.0.0.1", "53"),
       "[Main] Specified port conflicts with existing port mapper: m1"},
      {mapper("P53", "127.0.0.2", "1", "127.0.0.1", "53"),
       "[Main] Specified name conflicts with existing proxy server: p53"},
      {{"-new", "proxy", "-name", "p2", "-host", "0.0.0.0", "-port", "9000", "-prot", "socks"},
       "[Main] Specified port conflicts with existing port mapper: m1"},
      {{"-edit", "mapper", "-name", "M1"}, "[Main] Requested port mapper not found: M1"},
  });
}

TEST_F(ItemCommandsTest, DomainResolverNamesAreLowerCase) {
  // The proxy's name is stored with a capital, to show that lower case applies to resolver names
  // and leaves other kinds alone.
  UseSettings({"[Web]", "Type=Proxy", "Host=127.0.0.1", "Port=8080"});
  // The name is changed before it is stored and shown, so the description already reads
  // example.com.
  EXPECT_EQ(Run({"-new", "domain", "-name", "Example.COM", "-prot", "ipv4", "-enable", "0",
                 "-wait", "3"}),
            Confirmed("[*] Domain resolver added:", "example.com | IPv4 | W: 3 | Disabled"));
  EXPECT_TRUE(Holds(box.Settings(), "[example.com]"));
  // Found in spite of the other spelling, because the name is put in lower case before the lookup;
  // an edit of a proxy has to match case. The wait of 3 and the disabled state are kept from the
  // stored item.
  EXPECT_EQ(Run({"-edit", "domain", "-name", "EXAMPLE.com", "-prot", "ipv6"}),
            Confirmed("[*] Domain resolver edited:", "example.com | IPv6 | W: 3 | Disabled"));
  // An IP address is not a resolver name. The reserved name is reported as quorvane, since lower
  // case is applied before that check, whereas the conflict with the proxy shows its stored
  // spelling, Web.
  ExpectRefusals({
      {{"-new", "domain", "-name", "192.0.2.1", "-prot", "ipv4"},
       "[Main] Invalid domain resolver name specified: 192.0.2.1"},
      {{"-new", "domain", "-name", "QUORVANE", "-prot", "ipv4"},
       "[Main] Domain resolver name is reserved: quorvane"},
      {{"-new", "domain", "-name", "web", "-prot", "ipv4"},
       "[Main] Specified name conflicts with existing proxy server: Web"},
      {{"-new", "domain", "-name", "Example.com", "-prot", "ipv4"},
       "[Main] Specified name conflicts with existing domain resolver: example.com"},
      {{"-edit", "domain", "-name", "example.org"},
       "[Main] Requested domain resolver not found: example.org"},
  });
}

TEST_F(ItemCommandsTest, AccessRestrictions) {
  // The resolver that r2 names (a name that is none gets a note).
  UseSettings({"[m1]", "Type=Mapper", "OwnHost=0.0.0.0", "OwnPort=9000", "MapHost=127.0.0.1",
               "MapPort=80", "", "[example.com]", "Type=Domain", "Enable=0"});
  // A rule may have port 0, here on the remote side. Without -allow and -enable it comes out as
  // Allow and Enabled.
  EXPECT_EQ(Run({"-new", "access", "-name", "r1", "-host", "0.0.0.0", "-port", "80", "-remhost",
                 "127.0.0.1", "-remport", "0"}),
            Confirmed("[*] Access restriction added:", "r1 | 0.0.0.0:80 | 127.0.0.1:0 | Allow | Enabled"));
  // The remote of a rule may be a domain, which is put in lower case like a resolver's name. An
  // -allow of 0 turns the rule into Deny.
  EXPECT_EQ(Run({"-new", "access", "-name", "r2", "-host", "0.0.0.0", "-port", "0", "-remhost",
                 "Example.COM", "-remport", "0", "-allow", "0"}),
            Confirmed("[*] Access restriction added:",
                      "r2 | 0.0.0.0:0 | example.com:0 | Deny | Enabled"));
  // Rule ports run from 0 to 65535, so 65536 and -1 are refused while 0 passes; the -1 is joined
  // with a colon to be read as a value at all. "080" counts as 80 and meets r1. The edit near the
  // end would give r2 the port and remote of r1, and is refused in the same way as a new rule.
  ExpectRefusals({
      {{"-new", "access", "-name", "r3", "-host", "0.0.0.0", "-port", "65536", "-remhost",
        "127.0.0.1", "-remport", "0"},
       "[Main] Invalid access restriction port number specified: 65536"},
      {{"-new", "access", "-name", "r3", "-host", "0.0.0.0", "-port", "1", "-remhost",
        "127.0.0.1", "-remport:-1"},
       "[Main] Invalid access restriction port number specified: -1"},
      {{"-new", "access", "-name", "r3", "-host", "0.0.0.0", "-port", "080", "-remhost",
        "127.0.0.1", "-remport", "0"},
       "[Main] Specified port conflicts with existing access restriction: r1"},
      {{"-new", "access", "-name", "M1", "-host", "0.0.0.0", "-port", "1", "-remhost",
        "127.0.0.1", "-remport", "0"},
       "[Main] Specified name conflicts with existing port mapper: m1"},
      {{"-new", "access", "-name", "Quorvane", "-host", "0.0.0.0", "-port", "1", "-remhost",
        "127.0.0.1", "-remport", "0"},
       "[Main] Access restriction name is reserved: Quorvane"},
      {{"-new", "access", "-name", "r3", "-host", "own", "-port", "1", "-remhost", "127.0.0.1",
        "-remport", "0"},
       "[Main] Invalid access restriction IP address specified: own"},
      {{"-edit", "access", "-name", "r9"}, "[Main] Requested access restriction not found: r9"},
      {{"-edit", "access", "-name", "r2", "-port", "80", "-remhost", "127.0.0.1"},
       "[Main] Specified port conflicts with existing access restriction: r1"},
  });
  // Only the named option changes; the ports, the remote and the enabled state are filled from the
  // stored rule.
  EXPECT_EQ(Run({"-edit", "access", "-name", "r1", "-allow", "0"}),
            Confirmed("[*] Access restriction edited:", "r1 | 0.0.0.0:80 | 127.0.0.1:0 | Deny | Enabled"));
  // One value that does not convert refuses the whole command, although -enable 0 is valid by
  // itself.
  EXPECT_EQ(Fail({"-edit", "access", "-name", "r1", "-allow", "maybe", "-enable", "0"}),
            Loaded("[Main] Invalid value for -allow: maybe\n"));
  // Switch words are read without regard to case, so "True" works like 1. Both options take effect
  // in one run: Deny goes back to Allow, and the rule is disabled.
  EXPECT_EQ(Run({"-edit", "access", "-name", "r1", "-allow", "True", "-enable", "0"}),
            Confirmed("[*] Access restriction edited:",
                      "r1 | 0.0.0.0:80 | 127.0.0.1:0 | Allow | Disabled"));
  // The other rule, r2, has come through the edits of r1 and its own refused edit. A rule keeps a
  // domain under RemHost, the key it also uses for an address, where a mapper has separate keys.
  EXPECT_TRUE(Holds(box.Settings(), "RemHost=example.com"));
}

TEST_F(ItemCommandsTest, DeleteKeepsTheOthersInOrder) {
  // The proxy to be deleted stands between two others, so a wrong position in the list would show.
  // The mapper and the rule both name example.com, which is also deleted below.
  UseSettings({"[a]", "Type=Proxy", "Host=127.0.0.1", "Port=1", "", "[b]", "Type=Proxy",
               "Host=127.0.0.1", "Port=2", "", "[c]", "Type=Proxy", "Host=127.0.0.1", "Port=3",
               "", "[m1]", "Type=Mapper", "OwnHost=127.0.0.1", "OwnPort=4", "Domain=example.com",
               "MapPort=5", "", "[example.com]", "Type=Domain", "Enable=0", "", "[r1]",
               "Type=Access", "OwnHost=0.0.0.0", "OwnPort=0", "RemHost=example.com",
               "RemPort=0"});
  // The lookup is by kind as well as by name: a exists, but as a proxy, so deleting a mapper of
  // that name finds nothing. Proxy and rule names must match in case.
  ExpectRefusals({
      {{"-delete", "proxy", "-name", "B"}, "[Main] Requested proxy server not found: B"},
      {{"-delete", "mapper", "-name", "a"}, "[Main] Requested port mapper not found: a"},
      {{"-delete", "domain", "-name", "example.org"},
       "[Main] Requested domain resolver not found: example.org"},
      {{"-delete", "access", "-name", "R1"}, "[Main] Requested access restriction not found: R1"},
  });
  // The description is that of the item just removed, printed so that the user sees what is gone.
  EXPECT_EQ(Run({"-delete", "proxy", "-name", "b"}),
            Confirmed("[*] Proxy server deleted:",
                      "b | 127.0.0.1:2 | SOCKS | Plain | U:  | P:  | Q: 15 | L: 0 | W: 5 | B: 64 "
                      "| Enabled"));
  const std::string file = box.Settings();
  // The name in brackets is the section header, which is gone once the item is no longer written.
  EXPECT_EQ(file.find("[b]"), std::string::npos);
  // Compares the positions of the two headers: the remaining proxies keep their order, and nothing
  // is moved into the gap that b leaves.
  EXPECT_LT(file.find("[a]"), file.find("[c]"));
  // A resolver can be deleted while a mapper and a rule still name its domain; the command neither
  // refuses nor removes them. The spelling does not matter, as with -edit.
  EXPECT_EQ(Run({"-delete", "domain", "-name", "Example.COM"}),
            Confirmed("[*] Domain resolver deleted:", "example.com | IPv4 | W: 5 | Disabled"));
  // The mapper still shows example.com:5 after the resolver is gone: it holds the domain as its
  // own text.
  EXPECT_EQ(Run({"-delete", "mapper", "-name", "m1"}),
            Confirmed("[*] Port mapper deleted:",
                      "m1 | 127.0.0.1:4 | example.com:5 | Both | Plain | Q: 15 | L: 0 | W: 5 | "
                      "B: 64 | Enabled"));
  EXPECT_EQ(Run({"-delete", "access", "-name", "r1"}),
            Confirmed("[*] Access restriction deleted:",
                      "r1 | 0.0.0.0:0 | example.com:0 | Allow | Enabled"));
  // The list confirms all the deletions at once, from the file as last saved. A kind with no items
  // still gets its header followed by empty lines, and nothing is saved, so the text ends with the
  // last header's lines.
  EXPECT_EQ(Run({"-list"}), Loaded("[*] Proxy servers:\n\n"
                                   "a | 127.0.0.1:1 | SOCKS | Plain | U:  | P:  | Q: 15 | L: 0 | "
                                   "W: 5 | B: 64 | Enabled\n"
                                   "c | 127.0.0.1:3 | SOCKS | Plain | U:  | P:  | Q: 15 | L: 0 | "
                                   "W: 5 | B: 64 | Enabled\n\n"
                                   "[*] Port mappers:\n\n\n"
                                   "[*] Domain resolvers:\n\n\n"
                                   "[*] Access restrictions:\n\n\n"));
}

TEST_F(ItemCommandsTest, TextsThatWouldBreakTheFileAreRefused) {
  UseSettings({"[web]", "Type=Proxy", "Host=0.0.0.0", "Port=8080"});
  // The file is made of lines, so a user name of "bob", a line break and "[evil]" would be read
  // back as the start of another section. The rule is wider than line breaks: the byte 01 is
  // refused as well. It holds for names, logins and remote hosts, with -new and with -edit.
  ExpectRefusals({
      {{"-new", "proxy", "-name", "w2", "-host", "0.0.0.0", "-port", "1", "-prot", "socks",
        "-user", "bob\r\n[evil]"},
       "[Main] Invalid value for -user: control characters are not allowed"},
      {{"-edit", "proxy", "-name", "web", "-pass", "a\nb"},
       "[Main] Invalid value for -pass: control characters are not allowed"},
      {{"-new", "domain", "-name", "exa\nmple.com", "-prot", "ipv4"},
       "[Main] Invalid value for -name: control characters are not allowed"},
      {{"-new", "mapper", "-name", "m1", "-host", "0.0.0.0", "-port", "1", "-prot", "tcp",
        "-remhost", "exa\x01mple.com", "-remport", "1"},
       "[Main] Invalid value for -remhost: control characters are not allowed"},
  });
}

// A value that begins with "-" is read as a switch of its own when it is not
// joined with a colon: the switch before it stands alone, and the command is
// refused instead of running with the default or the stored value.
TEST_F(ItemCommandsTest, SwitchWithoutItsValueIsRefused) {
  // Holds the items that the -edit cases name, so that a refusal is about the missing value and
  // not about an item that does not exist.
  UseSettings({"[web]", "Type=Proxy", "Host=0.0.0.0", "Port=8080", "", "[r1]", "Type=Access",
               "OwnHost=0.0.0.0", "OwnPort=0", "RemHost=0.0.0.0", "RemPort=0"});
  // The common part of the message, left open at the end because missing() closes it in one of two
  // ways.
  const std::string hint = " (a value that begins with \"-\" or \"/\" must be joined to its switch";
  // Builds the expected line for a switch. Numeric ones get an example with a negative number:
  // "limit" ends in "its switch, as in -limit:-1)", while "secure" ends right after "its switch"
  // with the bracket.
  auto missing = [&](const std::string& name, bool numeric) {
    return "[Main] No value taken for -" + name + hint +
           (numeric ? ", as in -" + name + ":-1)" : std::string(")"));
  };
  // Complete and valid as it stands, so a refusal of an extended copy comes from the switches
  // added to it.
  const std::vector<std::string> newProxy = {"-new", "proxy", "-name", "s", "-host", "127.0.0.1",
                                             "-port", "24000", "-prot", "socks"};
  // Takes the arguments by value and extends the copy, so newProxy stays the same for each case
  // and for the accepted command at the end.
  auto with = [](std::vector<std::string> args, std::initializer_list<const char*> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // A value can be missing in three ways: a word with "-" follows, as in "-limit -1"; another
  // switch follows, as in "-secure -queue:3"; or the command ends, as after "-buffer". In the
  // first case two switches lack a value, and the report names just the first of them, limit.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {with(newProxy, {"-limit", "-1", "-wait", "-5"}), missing("limit", true)},
      {with(newProxy, {"-wait", "-5"}), missing("wait", true)},
      {with(newProxy, {"-buffer"}), missing("buffer", true)},
      {with(newProxy, {"-secure", "-queue:3"}), missing("secure", false)},
      {{"-new", "proxy", "-name", "s", "-host", "-port", "24000", "-prot", "socks"},
       missing("host", false)},
      {{"-new", "mapper", "-name", "m", "-host", "127.0.0.1", "-port", "24001", "-prot", "tcp",
        "-remhost", "127.0.0.1", "-remport", "-80"},
       missing("remport", true)},
      {{"-edit", "proxy", "-name", "web", "-queue", "-3"}, missing("queue", true)},
      {{"-edit", "proxy", "-name", "web", "-port"}, missing("port", true)},
      {{"-edit", "access", "-name", "r1", "-enable"}, missing("enable", false)},
      {{"-edit", "access", "-name", "r1", "-allow", "-target", "1"}, missing("allow", false)},
  };
  std::vector<Refusal> refusals;
  // The pointer from c_str() is into a string owned by cases, so cases must live until the check
  // below is done, and the loop must bind by reference. With a copy per step, each Refusal would
  // point into a string that is already gone.
  for (const auto& [args, message] : cases) refusals.push_back({args, message.c_str()});
  ExpectRefusals(refusals);
  // Joined with a colon, the same values are taken.
  EXPECT_NE(Run(with(newProxy, {"-limit:-1", "-wait:-5"})).find("[Main] Settings saved"),
            std::string::npos);
}

}  // namespace
}  // namespace qv
