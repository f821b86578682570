// Access rules on the command line: hosts that could never match are
// refused, -before places a rule, -target marks a rule on destinations.
#include <gtest/gtest.h>

#include <sstream>

#include "core/item_operations.h"
#include "tests/support/cli_fixture.h"

namespace qv {
namespace {

using test::CliTest;
using test::kSettingsLoaded;
using test::kSettingsSaved;

// The two checks are run on the same texts because a rule's remote host may satisfy either one. No
// row expects both to be true, and rows with two false values are the texts a rule must refuse.
TEST(RuleHostTextTest, AddressesSubnetsAndHostNames) {
  struct Case {
    const char* text;
    bool addressOrSubnet;
    bool hostName;
  };
  const Case cases[] = {
      {"10.0.0.0/8", true, false},
      {"127.0.0.1/32", true, false},
      {"0.0.0.0/0", true, false},
      {"fd00::/8", true, false},
      {"::/0", true, false},
      {"::1/128", true, false},
      {"::ffff:127.0.0.2", true, false},
      {"0.0.0.0", true, false},
      {"192.0.2.1", true, false},
      {"10.0.0.0/33", false, false},
      {"fd00::/129", false, false},
      {"10.0.0.0/", false, false},
      {"10.0.0.0/-1", false, false},
      {"10.0.0.0/08", false, false},
      {"10.0.0.0/8/8", false, false},
      {"10.0.0.0/ 8", false, false},
      {"127.1", false, false},
      {"2130706433", false, false},
      {"999.1.1.1", false, false},
      {"example.com", false, true},
      {"example.com.", false, true},
      {"localhost", false, true},
      {"xn--bcher-kva.example", false, true},
      {"3com.example", false, true},
      {"cafe", false, true},
      {"bad_host", false, false},
      {"a..b", false, false},
      {"host-.example", false, false},
      {"-host.example", false, false},
      {"*.example.com", false, false},
      {"", false, false},
      {".", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsAddressOrSubnetText(c.text), c.addressOrSubnet);
    EXPECT_EQ(IsHostNameText(c.text), c.hostName);
  }
  // One label may have 63 characters, and the next line shows that 64 are too many.
  EXPECT_TRUE(IsHostNameText(std::string(63, 'a') + ".example"));
  EXPECT_FALSE(IsHostNameText(std::string(64, 'a') + ".example"));
  // Adds ten characters at a time and stops at 260, so the name tested has 263 with "com". Its
  // labels have only nine characters, which leaves the total length as the reason for the refusal.
  std::string longName;
  while (longName.size() < 260) longName += "abcdefghi.";
  EXPECT_FALSE(IsHostNameText(longName + "com"));
}

// One rule section as it stands in the settings file. Allow, Enable and Target are left out, so
// tests that load it also see the values the program assumes: allowed, enabled and not a target
// rule.
std::vector<std::string> Rule(const char* name, const char* remPort) {
  return {"[" + std::string(name) + "]", "Type=Access", "OwnHost=0.0.0.0", "OwnPort=0",
          "RemHost=127.0.0.1", std::string("RemPort=") + remPort, ""};
}

// Joins the sections in the order given, which is the order the placement tests start from. Two
// pairs give 14 lines, seven for each rule.
std::vector<std::string> Rules(std::initializer_list<std::pair<const char*, const char*>> rules) {
  std::vector<std::string> lines;
  for (const auto& [name, port] : rules) {
    const std::vector<std::string> rule = Rule(name, port);
    lines.insert(lines.end(), rule.begin(), rule.end());
  }
  return lines;
}

// The -host and -port switches fill the rule's own side and -remhost and -remport the remote side.
// The name has to stay at index 3, since the resolver note test reads it from there for its trace.
std::vector<std::string> NewRule(const char* name, const char* remHost, const char* remPort) {
  return {"-new", "access", "-name", name, "-host", "0.0.0.0", "-port", "0",
          "-remhost", remHost, "-remport", remPort};
}

// Offers two views of the rule order: ListedOrder starts the program and reads what it loaded,
// while FileOrder parses the saved text. Agreement between them shows that an order survives being
// written and read back.
class RuleCommandsTest : public CliTest {
 protected:
  // The rule names in the order the listing shows them.
  std::string ListedOrder() {
    const std::string out = Run({"-list", "access"});
    std::string order;
    // Searches for the heading instead of assuming an offset, because the settings line comes
    // before it.
    size_t at = out.find("[*] Access restrictions:\n\n");
    EXPECT_NE(at, std::string::npos) << out;
    std::istringstream lines(out.substr(at));
    std::string line;
    // Skips the heading and the empty line under it. Without this the loop below would stop at
    // once on that empty line.
    std::getline(lines, line);
    std::getline(lines, line);
    while (std::getline(lines, line) && !line.empty()) {
      order += (order.empty() ? "" : " ") + line.substr(0, line.find(" | "));
    }
    return order;
  }
  // The rule sections in the order of the settings file.
  std::string FileOrder() {
    const std::string file = box.Settings();
    std::string order;
    // Looking for the line break as well as the bracket finds only headers at the start of a line.
    // It also means that a header in the very first line of the file is not counted.
    for (size_t at = file.find("\r\n["); at != std::string::npos; at = file.find("\r\n[", at + 1)) {
      // The 3 skips the two line break characters and the bracket. With a match at 10 and "]" at
      // 15, the name starts at 13 and has 15 - 10 - 3 = 2 characters.
      const std::string name = file.substr(at + 3, file.find(']', at) - at - 3);
      // The type must appear before the next header, otherwise it belongs to a later section. For
      // the last section the second search gives npos, the largest value, so a found type still
      // counts. If no type is found either, npos < npos is false and the section is left out.
      if (file.find("Type=Access", at) < file.find("\r\n[", at + 1)) {
        order += (order.empty() ? "" : " ") + name;
      }
    }
    return order;
  }
};

TEST_F(RuleCommandsTest, RefusesHostsThatCanNeverMatch) {
  UseSettings(Rules({{"r1", "1"}}));
  const std::string before = box.Settings();
  const std::string remoteHint =
      " (an IP address, a subnet such as 10.0.0.0/8 or a host name is expected)\n";
  // Covers a prefix too long for IPv4, a shortened address, a name with an underscore and a prefix
  // too long for IPv6. Both -new and -edit have to refuse them with the same message.
  for (const char* host : {"10.0.0.0/33", "127.1", "bad_host", "fd00::/200"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Fail(NewRule("r2", host, "0")),
              std::string(kSettingsLoaded) +
                  "[Main] Invalid access restriction IP address or domain specified: " + host +
                  remoteHint);
    EXPECT_EQ(Fail({"-edit", "access", "-name", "r1", "-remhost", host}),
              std::string(kSettingsLoaded) +
                  "[Main] Invalid access restriction IP address or domain specified: " + host +
                  remoteHint);
  }
  // The rule's own side has a separate message that speaks only of an IP address and carries no
  // hint about host names.
  EXPECT_EQ(Fail({"-edit", "access", "-name", "r1", "-host", "10.0.0.0/40"}),
            std::string(kSettingsLoaded) +
                "[Main] Invalid access restriction IP address specified: 10.0.0.0/40\n");
  EXPECT_EQ(box.Settings(), before);

  // Subnets of both families are taken, on either side.
  EXPECT_NE(Run(NewRule("lan", "10.0.0.0/8", "0")).find("lan | 0.0.0.0:0 | 10.0.0.0/8:0 |"),
            std::string::npos);
  // One edit moves both sides from IPv4 to IPv6. In "::/0:0" the last number is the port, after
  // the subnet ::/0.
  EXPECT_NE(Run({"-edit", "access", "-name", "lan", "-host", "fd00::/8", "-remhost", "::/0"})
                .find("lan | fd00::/8:0 | ::/0:0 |"),
            std::string::npos);
}

// A rule may name a domain resolver that is added later, so a name that is
// none is kept, with one note on standard error: it matches nobody until then.
TEST_F(RuleCommandsTest, ARuleThatNamesNoResolverIsKeptWithANote) {
  // The resolver is disabled on purpose: the cases below expect no note for it, so it is enough
  // that one of that name exists.
  UseSettings({"[res.test]", "Type=Domain", "Enable=0", ""});
  const std::string note =
      "[Main] Access restriction typo names no domain resolver: localhost; it matches nobody "
      "until one of that name exists\n";
  struct Case {
    std::vector<std::string> args;
    std::string errors;
  };
  // The rows build on each other and must run in this order. The first adds "typo", the second
  // changes only its port and gets the note again because the name is still unknown, and the third
  // points it at res.test, which ends the note. An IP address needs no resolver at all.
  const Case kCases[] = {
      {NewRule("typo", "localhost", "0"), note},
      {{"-edit", "access", "-name", "typo", "-remport", "5"}, note},
      {{"-edit", "access", "-name", "typo", "-remhost", "res.test"}, ""},
      {NewRule("named", "res.test", "0"), ""},
      {NewRule("address", "10.0.0.1", "0"), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[3]);
    // Uses the box directly because the exit code and the error text are checked separately here:
    // the note must not turn the command into a failure.
    const test::RunResult r = box.Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
    EXPECT_EQ(r.errorText(), c.errors);
  }
  // The rule with the unknown name was kept, and the two edits did not move it.
  EXPECT_EQ(ListedOrder(), "typo named address");
}

TEST_F(RuleCommandsTest, TheLoaderReportsARuleThatCanNeverMatch) {
  std::vector<std::string> lines = Rules({{"r1", "1"}});
  // Appends a rule whose only fault is the /33 prefix, after the valid r1.
  for (const char* line : {"[bad]", "Type=Access", "OwnHost=0.0.0.0", "OwnPort=0",
                           "RemHost=10.0.0.0/33", "RemPort=0", ""}) {
    lines.push_back(line);
  }
  UseSettings(lines);
  // The messages come before the settings line because they arise while loading. A refused section
  // is skipped alone: r1 is still listed and the command still succeeds.
  EXPECT_EQ(Run({"-list", "access"}),
            "[Main] Invalid access restriction IP address or domain specified: 10.0.0.0/33 (an "
            "IP address, a subnet such as 10.0.0.0/8 or a host name is expected)\n"
            "[Main] Settings section skipped: [bad] refused by the check above\n" +
                std::string(kSettingsLoaded) +
                "[*] Access restrictions:\n\nr1 | 0.0.0.0:0 | 127.0.0.1:1 | Allow | Enabled\n\n");
}

TEST_F(RuleCommandsTest, BeforePlacesAtHeadMiddleAndEndAndTheFileKeepsIt) {
  // The rules here differ in their remote port, and the ones added later use further ports, so no
  // two have the same values and only the placement is tested.
  UseSettings(Rules({{"r1", "1"}, {"r2", "2"}, {"r3", "3"}}));
  // Takes the arguments by value, so the caller's command is extended in a copy.
  auto before = [](std::vector<std::string> args, const char* name) {
    args.push_back("--before");
    args.push_back(name);
    return args;
  };
  // Placing before the first rule, before the last and, without -before, at the end covers the
  // three positions.
  Run(before(NewRule("head", "127.0.0.1", "10"), "r1"));
  EXPECT_EQ(FileOrder(), "head r1 r2 r3");
  Run(before(NewRule("mid", "127.0.0.1", "11"), "r3"));
  EXPECT_EQ(FileOrder(), "head r1 r2 mid r3");
  Run(NewRule("tail", "127.0.0.1", "12"));
  EXPECT_EQ(FileOrder(), "head r1 r2 mid r3 tail");
  // A fresh run reads the file back in that order.
  EXPECT_EQ(ListedOrder(), "head r1 r2 mid r3 tail");

  // -edit moves a rule: to the head, into the middle, and before the last.
  Run({"-edit", "access", "-name", "tail", "-before", "head"});
  EXPECT_EQ(ListedOrder(), "tail head r1 r2 mid r3");
  // A move towards the end: once tail leaves index 0, mid slides from 4 to 3, and tail has to land
  // at 3, directly in front of it.
  Run({"-edit", "access", "-name", "tail", "-before", "mid"});
  EXPECT_EQ(ListedOrder(), "head r1 r2 tail mid r3");
  // A move and a change of value in one command. The check of the file below proves that the new
  // port was saved along with the new place.
  Run({"-edit", "access", "-name", "head", "-before", "r3", "-remport", "20"});
  EXPECT_EQ(ListedOrder(), "r1 r2 tail mid head r3");
  EXPECT_NE(box.Settings().find("[head]\r\nType=Access\r\nOwnHost=0.0.0.0\r\nOwnPort=0\r\n"
                                "RemHost=127.0.0.1\r\nRemPort=20\r\n"),
            std::string::npos);
  // Before itself: nothing moves.
  Run({"-edit", "access", "-name", "r2", "-before", "r2"});
  EXPECT_EQ(FileOrder(), "r1 r2 tail mid head r3");
  // The place is named without regard to case, as names clash.
  Run({"-edit", "access", "-name", "r2", "-before", "R2"});
  EXPECT_EQ(FileOrder(), "r1 r2 tail mid head r3");
  Run({"-edit", "access", "-name", "r3", "-before", "R1"});
  EXPECT_EQ(FileOrder(), "r3 r1 r2 tail mid head");
  Run(before(NewRule("up", "127.0.0.1", "13"), "HEAD"));
  EXPECT_EQ(FileOrder(), "r3 r1 r2 tail mid up head");

  // A place that is no rule changes nothing.
  const std::string file = box.Settings();
  // The rule itself is valid and its port unused, so the unknown place is the only reason to
  // refuse it. The message repeats the name as typed.
  EXPECT_EQ(Fail(before(NewRule("x", "127.0.0.1", "30"), "nope")),
            std::string(kSettingsLoaded) + "[Main] Access restriction to place before not found: nope\n");
  EXPECT_EQ(Fail({"-edit", "access", "-name", "r1", "-before", "R9"}),
            std::string(kSettingsLoaded) + "[Main] Access restriction to place before not found: R9\n");
  // Here -before is the last argument and has no name to take, which gets its own message rather
  // than "not found".
  EXPECT_EQ(Fail({"-edit", "access", "-name", "r1", "-before"}),
            std::string(kSettingsLoaded) + "[Main] No rule name taken for -before\n");
  // Neither the refused -new nor the two refused edits left a trace in the file.
  EXPECT_EQ(box.Settings(), file);
}

TEST_F(RuleCommandsTest, TargetRulesAreStoredAndMarked) {
  // A file from before target rules: every rule is a peer rule.
  UseSettings(Rules({{"peer", "1"}}));
  EXPECT_EQ(Run({"-list", "access"}), std::string(kSettingsLoaded) +
                                          "[*] Access restrictions:\n\n"
                                          "peer | 0.0.0.0:0 | 127.0.0.1:1 | Allow | Enabled\n\n");
  // Starts as a peer rule. The switches appended below make it a target rule that denies, which
  // differs from the assumed values in both respects.
  std::vector<std::string> args = NewRule("dst", "10.0.0.0/8", "0");
  for (const char* a : {"-target", "1", "-allow", "0"}) args.push_back(a);
  EXPECT_EQ(Run(args), std::string(kSettingsLoaded) +
                           "[*] Access restriction added:\n\n"
                           "dst | 0.0.0.0:0 | 10.0.0.0/8:0 | Deny | Enabled | Target\n\n" +
                           kSettingsSaved);
  const std::string file = box.Settings();
  EXPECT_NE(file.find("RemHost=10.0.0.0/8\r\nRemPort=0\r\nAllow=0\r\nEnable=1\r\nTarget=1\r\n"),
            std::string::npos)
      << file;
  // The old rule had no Allow, Enable or Target line. Adding another rule saves the whole file,
  // and the assumed values are then written out for it, with Target=0.
  EXPECT_NE(file.find("RemPort=1\r\nAllow=1\r\nEnable=1\r\nTarget=0\r\n"), std::string::npos)
      << file;
  // A peer rule and a target rule on the same values do not shadow each other.
  std::vector<std::string> twin = NewRule("dst2", "10.0.0.0/8", "0");
  Run(twin);
  // -edit keeps the mark unless told.
  EXPECT_NE(Run({"-edit", "access", "-name", "dst", "-remport", "443"})
                .find("dst | 0.0.0.0:0 | 10.0.0.0/8:443 | Deny | Enabled | Target\n"),
            std::string::npos);
  // The line break after "Enabled" matters: while the mark is still there, " | Target" follows
  // instead and the text is not found.
  EXPECT_NE(Run({"-edit", "access", "-name", "dst", "-target", "0"})
                .find("dst | 0.0.0.0:0 | 10.0.0.0/8:443 | Deny | Enabled\n"),
            std::string::npos);
}

}  // namespace
}  // namespace qv
