// The settings reader over hand-written files, seen through the program's
// own listing and configuration output.
#include <gtest/gtest.h>

#include <regex>

#include "core/settings_file.h"
#include "tests/support/cli_fixture.h"

namespace qv {
namespace {

using test::CliTest;
using test::kSettingsLoaded;

// Calls the parser directly, without running the program. One text packs many rules together: a
// byte-order mark, lines ended by CR LF, by LF or by a lone CR, blanks around names, keys and
// values, and a last line with no break. If a lone CR did not end a line, "[ One ]" and the
// comment after it would run together and the header would be lost.
TEST(ParseSettingsTextTest, LinesSectionsAndKeys) {
  const auto sections = ParseSettingsText(
      "\xEF\xBB\xBF"
      "Orphan=1\r\n"
      "[ One ]\r"
      "  ; comment\n"
      "Key = a = b \r\n"
      "KEY=second\n"
      "bare line\n"
      "\t[one]\n"
      "Ignored=1\n"
      "[]\n"
      "[Two]\n"
      "Empty=");
  // Four headers give three sections: "[one]" repeats "One" in other letter case, so it opens no
  // section, and its "Ignored=1" is not merged into the first one. "Orphan=1" stands before the
  // first header and makes no section either. This is an ASSERT because the checks below index the
  // vector.
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].name, "One");
  ASSERT_EQ(sections[0].entries.size(), 2u);
  // The first "=" splits the line, so "Key = a = b" gives the value "a = b" with its outer blanks
  // trimmed. The lookup ignores letter case and takes the first match, so "KEY=second" does not
  // win.
  EXPECT_EQ(*sections[0].Find("key"), "a = b");
  EXPECT_EQ(sections[0].Find("Ignored"), nullptr);
  EXPECT_EQ(sections[0].Find("bare line"), nullptr);
  // Empty brackets count as a header with an empty name, not as a broken line, and the section
  // keeps its place in the order.
  EXPECT_EQ(sections[1].name, "");
  EXPECT_EQ(sections[2].name, "Two");
  // A key with nothing after "=" yields an empty string, while an absent key yields null, so the
  // two can be told apart even on an unterminated last line.
  EXPECT_EQ(*sections[2].Find("EMPTY"), "");
}

// How a section with just Type, Host and Port is listed. The queue of 15, limit of 0, wait of 5,
// buffer of 64 and "Enabled" are therefore the defaults, and a case that expects this line shows
// that its extra lines changed nothing.
const char* const kProxyLine =
    "web | 0.0.0.0:1080 | SOCKS | Plain | U:  | P:  | Q: 15 | L: 0 | W: 5 | B: 64 | Enabled";

// The items must bring their own line breaks. With no items the result is the heading followed by
// three line breaks, which is also how the empty mapper and access listings below are spelled out.
std::string ProxyList(const std::string& items) { return "[*] Proxy servers:\n\n" + items + "\n"; }

class SettingsReadTest : public CliTest {};

// Each case replaces the settings file, runs one listing command and compares the complete output,
// so a missing note, an extra one or a changed order fails as well as a wrong listing.
TEST_F(SettingsReadTest, ReaderRulesOverHandWrittenFiles) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> args;
    std::string expected;  // after "[Main] Settings loaded"
    // Defaults to empty so that cases in which the reader has nothing to report can leave it out.
    std::string loading = "";  // what the reader logs before that
  };
  const std::string global = "[Quorvane]\r\nUpdate=0\r\n";
  // Kept as the last section where a case appends more keys: a line added after it belongs to
  // [web]. So global + web + "Port=2" gives [web] a second Port, while "Updte=0" placed between
  // the two lands in [Quorvane].
  const std::string web = "[web]\r\nType=Proxy\r\nHost=0.0.0.0\r\nPort=1080\r\n";
  const std::string listed = ProxyList(std::string(kProxyLine) + "\n");
  // A section that is skipped does not end the program: the heading is still printed, with nothing
  // under it.
  const std::string none = ProxyList("");
  const std::vector<std::string> list = {"-list", "proxy"};
  const Case cases[] = {
      {"byte-order mark and CR LF", "\xEF\xBB\xBF" + global + web, list, listed},
      {"LF only", "[Quorvane]\nUpdate=0\n[web]\nType=Proxy\nHost=0.0.0.0\nPort=1080\n", list,
       listed},
      {"CR only", "[Quorvane]\rUpdate=0\r[web]\rType=Proxy\rHost=0.0.0.0\rPort=1080", list,
       listed},
      {"blanks, comments and case of keys",
       global + "; a comment\r\n  [ web ]  \r\n\ttype = Proxy\r\n;Port=1\r\nHOST=0.0.0.0 \r\n"
                "port =  1080\r\n",
       list, listed},
      {"lines before the first section", "Type=Proxy\r\n" + global + web, list, listed},
      {"repeated section in other letter case",
       global + web + "[WEB]\r\nType=Proxy\r\nHost=0.0.0.0\r\nPort=2\r\n", list, listed,
       "[Main] Settings section skipped: [WEB] repeats an earlier section\n"},
      {"repeated key", global + web + "Port=2\r\n", list, listed,
       "[Main] Settings key repeated in [web]: Port (the first one counts)\n"},
      // "[web2" is no header: its lines are read as more of [web].
      {"broken header and lines without '='",
       global + web + "[web2\r\nport=2\r\nnot a key line\r\n", list, listed,
       "[Main] Settings line not understood in [web]: [web2\n"
       "[Main] Settings key repeated in [web]: port (the first one counts)\n"
       "[Main] Settings line not understood in [web]: not a key line\n"},
      {"keys no reader takes", global + "Updte=0\r\n" + web + "Limt=5\r\nMapHost=x\r\nlimt=6\r\n",
       list, listed,
       "[Main] Settings key not known in [Quorvane]: Updte (kept; it has no effect)\n"
       "[Main] Settings key repeated in [web]: limt (the first one counts)\n"
       "[Main] Settings key not known in [web]: Limt (kept; it has no effect)\n"
       "[Main] Settings key not known in [web]: MapHost (kept; it has no effect)\n"},
      {"unknown type", global + "[web]\r\nType=proxy\r\nHost=0.0.0.0\r\nPort=1080\r\n", list,
       none, "[Main] Settings section skipped: [web] unknown Type: proxy\n"},
      {"no type", global + "[web]\r\nHost=0.0.0.0\r\nPort=1080\r\n", list, none,
       "[Main] Settings section skipped: [web] has no Type\n"},
      {"proxy without port", global + "[web]\r\nType=Proxy\r\nHost=0.0.0.0\r\n", list, none,
       "[Main] Settings section skipped: [web] missing Port\n"},
      {"invalid host",
       global + "[web]\r\nType=Proxy\r\nHost=localhost\r\nPort=1080\r\n", list, none,
       "[Main] Invalid proxy server IP address specified: localhost\n"
       "[Main] Settings section skipped: [web] refused by the check above\n"},
      {"second of two conflicting sections",
       global + web + "[web2]\r\nType=Proxy\r\nHost=127.0.0.1\r\nPort=1080\r\n", list,
       listed,
       "[Main] Specified port conflicts with existing proxy server: web\n"
       "[Main] Settings section skipped: [web2] refused by the check above\n"},
      // The global section's name in other letter case repeats that section.
      {"global section repeated",
       global + "[QUORVANE]\r\nType=Proxy\r\nHost=0.0.0.0\r\nPort=1080\r\n", list, none,
       "[Main] Settings section skipped: [QUORVANE] repeats an earlier section\n"},
      {"host lower-cased, flags as words",
       global + "[web]\r\nType=Proxy\r\nHost=FE80::1\r\nPort=1080\r\nEnable=False\r\n"
                "Five=TRUE\r\nFour=0\r\nQueue=x\r\n",
       list,
       ProxyList("web | fe80::1:1080 | SOCKS5 | Plain | U:  | P:  | Q: 15 | L: 0 | W: 5 | B: 64 "
                 "| Disabled\n"),
       "[Main] Invalid value in settings: [web] Queue=x (a whole number; the default is used)\n"},
      // Loaded as before, with the default; an empty value is the default unnoted.
      {"values that are no numbers or no 1/0",
       global + web + "Limit=abc\r\nSecure=tls12\r\nEnable=no\r\nBuffer=\r\nWait=$a\r\n", list,
       ProxyList("web | 0.0.0.0:1080 | SOCKS | Plain | U:  | P:  | Q: 15 | L: 0 | W: 10 | B: 64 | "
                 "Enabled\n"),
       "[Main] Invalid value in settings: [web] Limit=abc (a whole number; the default is used)\n"
       "[Main] Invalid value in settings: [web] Secure=tls12 (a whole number; the default is "
       "used)\n"
       "[Main] Invalid value in settings: [web] Enable=no (1 or 0; the default is used)\n"},
      {"access switch that is no 1/0",
       global + "[r]\r\nType=Access\r\nOwnHost=0.0.0.0\r\nOwnPort=0\r\nRemHost=127.0.0.1\r\n"
                "RemPort=0\r\nAllow=deny\r\n",
       {"-list", "access"},
       "[*] Access restrictions:\n\nr | 0.0.0.0:0 | 127.0.0.1:0 | Allow | Enabled\n\n",
       "[Main] Invalid value in settings: [r] Allow=deny (1 or 0; the default is used)\n"},
      {"mapper needs a remote host",
       global + "[m]\r\nType=Mapper\r\nOwnHost=0.0.0.0\r\nOwnPort=1\r\nMapPort=2\r\n",
       {"-list", "mapper"}, "[*] Port mappers:\n\n\n",
       "[Main] Settings section skipped: [m] missing MapHost or Domain\n"},
      {"mapper with both remote keys takes MapHost",
       global + "[m]\r\nType=Mapper\r\nOwnHost=0.0.0.0\r\nOwnPort=1\r\nDomain=example.com\r\n"
                "MapHost=127.0.0.2\r\nMapPort=2\r\nTCP=0\r\n",
       {"-list", "mapper"},
       "[*] Port mappers:\n\nm | 0.0.0.0:1 | 127.0.0.2:2 | UDP | Plain | Q: 15 | L: 0 | W: 5 | "
       "B: 64 | Enabled\n\n"},
      {"mapper with an empty remote host",
       global + "[m]\r\nType=Mapper\r\nOwnHost=0.0.0.0\r\nOwnPort=1\r\nDomain=\r\nMapPort=2\r\n",
       {"-list", "mapper"}, "[*] Port mappers:\n\n\n",
       "[Main] Invalid port mapper IP address or domain specified: \n"
       "[Main] Settings section skipped: [m] refused by the check above\n"},
      {"domain section name lower-cased",
       global + "[Example.COM]\r\nType=Domain\r\nEnable=0\r\nFour=0\r\n", {"-list", "domain"},
       "[*] Domain resolvers:\n\nexample.com | IPv6 | W: 5 | Disabled\n\n"},
      {"access needs all four keys",
       global + "[r]\r\nType=Access\r\nOwnHost=0.0.0.0\r\nOwnPort=0\r\nRemHost=127.0.0.1\r\n",
       {"-list", "access"}, "[*] Access restrictions:\n\n\n",
       "[Main] Settings section skipped: [r] missing RemPort\n"},
      {"access remote host lower-cased",
       global + "[r]\r\nType=Access\r\nOwnHost=0.0.0.0\r\nOwnPort=0\r\nRemHost=Example.COM\r\n"
                "RemPort=0\r\nAllow=0\r\n",
       {"-list", "access"},
       "[*] Access restrictions:\n\nr | 0.0.0.0:0 | example.com:0 | Deny | Enabled\n\n"},
      {"empty file", "", list, none},
      // Half a login would run an open proxy while the listing shows a user.
      {"user without a password", global + web + "User=alice\r\n", list, none,
       "[Main] Settings section skipped: [web] A user needs a password\n"},
      {"password without a user", global + web + "User=\r\nPass=secret\r\n", list, none,
       "[Main] Settings section skipped: [web] A password needs a user\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written as one string, not as a list of lines, because the cases differ in their line
    // breaks, byte-order mark and final break.
    box.WriteFile("Quorvane.ini", c.file);
    // The order is part of the check: the reader's notes, then the loaded line, then the listing.
    // The loaded line is expected even when sections were skipped.
    EXPECT_EQ(Run(c.args), c.loading + kSettingsLoaded + c.expected);
  }
}

// Rules read from the file clash with the rules before them as rules added
// one by one do (names repeated in any letter case are repeated sections).
TEST_F(SettingsReadTest, RulesThatClashAsTheFileIsRead) {
  struct Case {
    const char* name;
    std::string sections;
    std::string listed;   // the rules that loaded
    std::string loading;  // what the reader logs
  };
  // Builds a rule that differs from its siblings just in name and remote host unless a case
  // changes more. The extra text comes last, so it must be whole lines, each with its own line
  // break.
  const auto rule = [](const std::string& name, const std::string& remHost,
                       const std::string& extra = "") {
    return "[" + name + "]\r\nType=Access\r\nOwnHost=0.0.0.0\r\nOwnPort=0\r\nRemHost=" + remHost +
           "\r\nRemPort=0\r\nAllow=0\r\n" + extra;
  };
  // The listing of what the lambda above writes: both ports 0, Allow=0 shown as Deny, and Enabled
  // because no Enable key is given. The two must be changed together.
  const auto line = [](const std::string& name, const std::string& remHost) {
    return name + " | 0.0.0.0:0 | " + remHost + ":0 | Deny | Enabled\n";
  };
  // Starts with the closing bracket because the case supplies the text up to the section name, as
  // in "[b" followed by this.
  const std::string skipped = "] refused by the check above\n";
  // A rule clashes when hosts, ports and kind all match, and the note names the rule that was
  // there first. In the second case b differs by Target=1 and c by remote port 22, so all three
  // load without a note. The 9 passed to replace is the length of "RemPort=0"; the position found
  // in one copy of the text fits the other because both calls build the same string.
  const Case cases[] = {
      {"the same values twice", rule("a", "10.0.0.1") + rule("b", "10.0.0.1"),
       line("a", "10.0.0.1"),
       "[Main] Specified port conflicts with existing access restriction: a\n"
       "[Main] Settings section skipped: [b" + skipped},
      {"values that differ only in the port or the kind",
       rule("a", "10.0.0.1") + rule("b", "10.0.0.1", "Target=1\r\n") +
           rule("c", "10.0.0.1").replace(rule("c", "10.0.0.1").find("RemPort=0"), 9, "RemPort=22"),
       line("a", "10.0.0.1") + "b | 0.0.0.0:0 | 10.0.0.1:0 | Deny | Enabled | Target\n" +
           "c | 0.0.0.0:0 | 10.0.0.1:22 | Deny | Enabled\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    box.WriteFile("Quorvane.ini", "[Quorvane]\r\nUpdate=0\r\n" + c.sections);
    EXPECT_EQ(Run({"-list", "access"}),
              c.loading + kSettingsLoaded + "[*] Access restrictions:\n\n" + c.listed + "\n");
  }
}

TEST_F(SettingsReadTest, GlobalSectionValues) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // Ends in " -", where the description begins, so that a longer value cannot match: "dnsint = 5
    // -" is not found in "dnsint = 50 -".
    const char* listed;  // a line the -config listing must hold
    // The note a refused value is logged with; none for the others.
    const char* note = nullptr;
  };
  // Put in place of SECS in the expected notes. It serves as the replacement text of
  // regex_replace, where "$" has a special meaning, so it must not contain one.
  const std::string secs = "a whole number of seconds from 0 to 86400";
  // The keys differ in strictness. DNSInt takes hexadecimal and negative numbers, and falls back
  // to 5 without a note when unreadable. Idle and Handshake take plain decimal seconds with both
  // ends included: 86400 is accepted, while 86401 is noted and replaced by the default, 0 for Idle
  // and 30 for Handshake. Handshake=0 is a valid value of its own and does not turn into 30.
  const Case cases[] = {
      {"unreadable integer keeps the default", {"DNSInt=abc"}, "dnsint = 5 -"},
      {"hexadecimal with 0x", {"DNSInt=0x10"}, "dnsint = 16 -"},
      {"hexadecimal with $", {"DNSInt=$10"}, "dnsint = 16 -"},
      {"negative", {"DNSInt=-2"}, "dnsint = -2 -"},
      {"idle seconds", {"Idle=600"}, "idle = 600 -"},
      {"idle of one day", {"Idle=86400"}, "idle = 86400 -"},
      {"idle beyond one day is the default", {"Idle=86401"}, "idle = 0 -",
       "Idle=86401 (SECS; 0 is used)"},
      {"negative idle is the default", {"Idle=-5"}, "idle = 0 -", "Idle=-5 (SECS; 0 is used)"},
      {"hexadecimal idle is the default", {"Idle=0x10"}, "idle = 0 -", "Idle=0x10 (SECS; 0 is used)"},
      {"idle that is no number is the default", {"Idle=soon"}, "idle = 0 -",
       "Idle=soon (SECS; 0 is used)"},
      {"idle far beyond one day is the default", {"Idle=100000"}, "idle = 0 -",
       "Idle=100000 (SECS; 0 is used)"},
      {"words are no integers", {"Log=true"}, "log = 0 -"},
      {"non-zero is true", {"Log=7"}, "log = 1 -"},
      {"first key counts", {"Stats=0", "stats=1"}, "stats = 0 -"},
      {"text taken unchanged", {"DNS=not an address"}, "dns = not an address -"},
      {"key in other letter case", {"dns=::1"}, "dns = ::1 -"},
      {"session lines off by default", {}, "sessions = 0 -"},
      {"session lines on", {"Sessions=1"}, "sessions = 1 -"},
      {"metrics off by default", {}, "metrics = 0 -"},
      {"metrics on IPv6", {"Metrics=[::1]:9464"}, "metrics = [::1]:9464 -"},
      {"metrics address that is none stays off", {"Metrics=nowhere:1"}, "metrics = 0 -",
       "!Invalid metrics address in settings: nowhere:1"},
      {"handshake in range", {"Handshake=7"}, "handshake = 7 -"},
      {"handshake off", {"Handshake=0"}, "handshake = 0 -"},
      {"handshake negative reads as the default", {"Handshake=-1"}, "handshake = 30 -",
       "Handshake=-1 (SECS; 30 is used)"},
      {"handshake too large reads as the default", {"Handshake=86401"}, "handshake = 30 -",
       "Handshake=86401 (SECS; 30 is used)"},
      {"handshake unreadable reads as the default", {"Handshake=soon"}, "handshake = 30 -",
       "Handshake=soon (SECS; 30 is used)"},
      {"handshake with a unit reads as the default", {"Handshake=2m"}, "handshake = 30 -",
       "Handshake=2m (SECS; 30 is used)"},
      {"session switch that is no number stays off", {"Sessions=yes"}, "sessions = 0 -",
       "Sessions=yes (1 or 0; 0 is used)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = {"[Quorvane]", "Update=0"};
    // Appended after the header, so the case's lines belong to the global section. A case with no
    // lines shows the defaults.
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    box.WriteSettings(lines);
    const std::string out = Run({"-config"});
    // The leading line break ties the match to the start of a line, so the end of a longer setting
    // name cannot satisfy it.
    EXPECT_NE(out.find(std::string("\n") + c.listed), std::string::npos) << out;
    if (c.note == nullptr) {
      // Both kinds of note contain "in settings:", so this one search shows that neither was
      // logged.
      EXPECT_EQ(out.find("in settings:"), std::string::npos) << out;
    } else {
      // "!" marks a note in its own words; the others share one form.
      const std::string note = c.note[0] == '!'
          ? std::string(c.note + 1)
          : "Invalid value in settings: " + std::regex_replace(c.note, std::regex("SECS"), secs);
      // The prefix and the line break make the note match to its end. For Idle=86401 that is
      // "Invalid value in settings: Idle=86401 (a whole number of seconds from 0 to 86400; 0 is
      // used)", with no section name, unlike the notes for other sections.
      EXPECT_NE(out.find("[Main] " + note + "\n"), std::string::npos) << out;
    }
  }
}

// Every command is a run of its own, so a value reaches the next one through the file alone.
TEST_F(SettingsReadTest, SessionsAndMetricsAreSetAndSaved) {
  box.WriteSettings({"[Quorvane]", "Update=0"});
  Run({"-config", "sessions", "-value", "1"});
  Run({"-config", "metrics", "-value", "[::1]:9464"});
  EXPECT_NE(box.Settings().find("\r\nSessions=1\r\n"), std::string::npos) << box.Settings();
  EXPECT_NE(box.Settings().find("\r\nMetrics=[::1]:9464\r\n"), std::string::npos);
  // In turn: an IPv6 address without brackets, port 0, a port one above the highest (65535), a
  // host name instead of an address, and no port at all.
  for (const char* bad : {"::1:9464", "127.0.0.1:0", "127.0.0.1:65536", "localhost:80", "1.2.3.4"}) {
    SCOPED_TRACE(bad);
    const std::string out = Fail({"-config", "metrics", "-value", bad});
    EXPECT_NE(out.find("Invalid metrics address"), std::string::npos) << out;
    // The refused value must leave the one saved before it in place, not clear it or reset it to
    // the default.
    EXPECT_NE(box.Settings().find("\r\nMetrics=[::1]:9464\r\n"), std::string::npos);
  }
  // Back to the defaults: the keys leave the file again.
  Run({"-config", "metrics", "-value", "0"});
  Run({"-config", "sessions", "-value", "0"});
  EXPECT_EQ(box.Settings().find("Metrics="), std::string::npos) << box.Settings();
  EXPECT_EQ(box.Settings().find("Sessions="), std::string::npos) << box.Settings();
}

// The global section is recognised by its exact spelling. Here no [Quorvane] comes first, so
// [quorvane] is not a repeat of it, as [QUORVANE] is in the table above, but a section without a
// Type.
TEST_F(SettingsReadTest, LowerCaseGlobalSectionIsAnOrdinarySectionKeptAsItWas) {
  box.WriteSettings({"[quorvane]", "Update=0", "DNSInt=7", "", "[web]", "Type=Proxy",
                     "Host=0.0.0.0", "Port=1080"});
  // Used to cause a save: the value was already 1, as "1 > 1" shows, and the file is written all
  // the same.
  const std::string out = Run({"-config", "stats", "-value", "1"});
  EXPECT_NE(out.find("[Main] Configuration updated: stats = 1 > 1"), std::string::npos) << out;
  const std::string file = box.Settings();
  // The default 5, not the 7 from [quorvane], shows that the section's values were not applied.
  EXPECT_NE(file.find("\r\nDNSInt=5\r\n"), std::string::npos);
  EXPECT_NE(file.find("\r\n[web]\r\n"), std::string::npos);
  // Not loaded, so written back as it was, after the loaded items.
  EXPECT_GT(file.find("\r\n[quorvane]\r\nUpdate=0\r\nDNSInt=7\r\n"), file.find("[web]"));
}

// A section that the reader refuses is missing from the loaded items, so a save built from those
// alone would delete the user's lines. The save must carry it over with its incomplete login,
// ready to be corrected by hand.
TEST_F(SettingsReadTest, HalfALoginIsSkippedAndKeptAsItWas) {
  UseSettings({"[web]", "Type=Proxy", "Host=127.0.0.1", "Port=1080", "User=alice"});
  const std::string out = Run({"-config", "stats", "-value", "1"});
  EXPECT_NE(out.find("[Main] Settings section skipped: [web] A user needs a password\n"),
            std::string::npos) << out;
  EXPECT_NE(box.Settings().find("\r\n[web]\r\nType=Proxy\r\nHost=127.0.0.1\r\nPort=1080\r\n"
                                "User=alice\r\n"),
            std::string::npos) << box.Settings();
}

// Read as UTF-8 it would be garbage, and a save would mix the encodings.
TEST_F(SettingsReadTest, Utf16FileIsNeitherReadNorSaved) {
  const std::string text = "[Quorvane]\r\nUpdate=0\r\n[web]\r\nType=Proxy\r\n";
  std::string little = "\xFF\xFE";
  std::string big = "\xFE\xFF";
  // The text is plain ASCII, so a zero byte beside each character makes it UTF-16: after it for
  // little-endian, before it for big-endian, matching the two byte-order marks above.
  for (char c : text) {
    little += {c, '\0'};
    big += {'\0', c};
  }
  // One command that reads and two that would normally save, so that the refusal is seen to come
  // before a change is written.
  const std::vector<std::vector<std::string>> commands = {
      {"-list"}, {"-config", "idle", "-value", "1"}, {"-delete", "proxy", "-name", "web"}};
  for (const std::string& file : {little, big}) {
    box.WriteFile("Quorvane.ini", file);
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0]);
      EXPECT_EQ(Fail(args), "[Main] Settings not read: " + box.folder() +
                                "Quorvane.ini is UTF-16 text; it must be UTF-8\n");
      // Checked after each command, byte for byte. EXPECT_TRUE keeps a failure from printing the
      // zero bytes of both strings.
      EXPECT_TRUE(box.Settings() == file);
    }
  }
}

TEST_F(SettingsReadTest, EmptyTimeFormatIsKept) {
  box.WriteSettings({"[Quorvane]", "Update=0", "Time="});
  const std::string out = box.Run({"-config"}).output;
  // Two blanks stand before the dash because the value between them is empty. An empty Time is a
  // choice of its own and is not replaced by a default.
  EXPECT_NE(out.find("\ntime =  - Log time format\n"), std::string::npos) << out;
}

TEST_F(SettingsReadTest, PlainPasswordBecomesAHashAtTheNextSave) {
  UseSettings({"[web]", "Type=Proxy", "Host=0.0.0.0", "Port=1080", "User=bob",
               "Pass=plain-secret"});
  // The mask has eight asterisks while the password has twelve characters, so the listing does not
  // give away its length.
  EXPECT_NE(Run({"-list"}).find("U: bob | P: ******** |"), std::string::npos);
  Run({"-config", "stats", "-value", "1"});
  const std::string file = box.Settings();
  EXPECT_EQ(file.find("plain-secret"), std::string::npos) << file;
  const size_t pass = file.find("\r\nPass=");
  ASSERT_NE(pass, std::string::npos);
  // Cuts out the whole Pass line without its line breaks. The match starts at the CR LF before it,
  // hence the 2: with pass at 100 and the next break at 160, the line starts at 102 and is 58
  // characters long.
  const std::string line = file.substr(pass + 2, file.find("\r\n", pass + 2) - pass - 2);
  // More than 21 characters are required. A lost password would leave "Pass=" with 5, and the
  // plain one would make 17.
  EXPECT_GT(line.size(), std::string("Pass=").size() + 16) << line;

  // A stored hash is written back unchanged.
  Run({"-config", "stats", "-value", "0"});
  // The second save starts from the hash read back from the file. Hashing it again would give a
  // different line, and bob's password would no longer match.
  EXPECT_NE(box.Settings().find("\r\n" + line + "\r\n"), std::string::npos);
}

}  // namespace
}  // namespace qv
