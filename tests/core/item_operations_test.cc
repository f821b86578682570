// The add and change operations with named values: defaults for empty
// texts, the kinds table, and rule placement.
#include "core/item_operations.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/globals.h"
#include "core/item_kinds.h"
#include "core/registries.h"

namespace qv {
namespace {

class ItemOperationsTest : public ::testing::Test {
 protected:
  void TearDown() override { ClearRegistries(); }

  static AccessRestrictionValues Rule(const char* name, const char* remPort) {
    AccessRestrictionValues v;
    v.name = name;
    v.ownHost = "0.0.0.0";
    v.ownPort = "0";
    v.remHost = "127.0.0.1";
    v.remPort = remPort;
    return v;
  }

  static std::string Order() {
    std::string order;
    for (const auto& rule : AccessRestrictions) {
      order += (order.empty() ? "" : " ") + rule->Name().Get();
    }
    return order;
  }
};

TEST_F(ItemOperationsTest, EmptyValuesTakeTheDefaults) {
  ProxyServerValues p;
  p.name = "web";
  p.host = "127.0.0.1";
  p.port = "1080";
  p.user = "bob";
  p.pass = "secret";
  ASSERT_EQ(AddProxyServer(p), 0);
  TProxyServer& proxy = *ProxyServers[0];
  EXPECT_EQ(proxy.User().Get(), "bob");
  EXPECT_EQ(proxy.Pass().Get(), "secret");
  EXPECT_TRUE(proxy.IsFive().Get());
  EXPECT_TRUE(proxy.IsFour().Get());
  EXPECT_FALSE(proxy.IsHTTP().Get());
  EXPECT_EQ(proxy.Queue().Get(), 15);
  EXPECT_EQ(proxy.Limit().Get(), 0);
  EXPECT_EQ(proxy.Buffer().Get(), 64);
  EXPECT_EQ(proxy.Wait().Get(), 5);
  EXPECT_TRUE(proxy.IsEnable().Get());

  // Each value lands in its own field: none is taken for its neighbour.
  PortMapperValues m;
  m.name = "m1";
  m.ownHost = "127.0.0.1";
  m.ownPort = "9000";
  m.remHost = "example.com";
  m.remPort = "443";
  m.isTCP = "1";
  m.isUDP = "0";
  m.serving = {
      .secure = "3", .enable = "0", .queue = "1", .limit = "2", .buffer = "3", .wait = "4"};
  ASSERT_EQ(AddPortMapper(m), 0);
  TPortMapper& mapper = *PortMappers[0];
  EXPECT_EQ(mapper.Domain().Get(), "example.com");
  EXPECT_EQ(mapper.MapPort().Get(), 443);
  EXPECT_TRUE(mapper.IsTCP().Get());
  EXPECT_FALSE(mapper.IsUDP().Get());
  EXPECT_EQ(mapper.Secure().Get(), 3);
  EXPECT_FALSE(mapper.IsEnable().Get());
  EXPECT_EQ(mapper.Queue().Get(), 1);
  EXPECT_EQ(mapper.Limit().Get(), 2);
  EXPECT_EQ(mapper.Buffer().Get(), 3);
  EXPECT_EQ(mapper.Wait().Get(), 4);

  AccessRestrictionValues r = Rule("r1", "22");
  r.isTarget = "1";
  r.allow = "0";
  ASSERT_EQ(NewAccessRestriction(r), 0);
  EXPECT_TRUE(AccessRestrictions[0]->IsTarget().Get());
  EXPECT_FALSE(AccessRestrictions[0]->IsAllow().Get());
  ASSERT_EQ(NewAccessRestriction(Rule("r2", "23")), 1);
  EXPECT_FALSE(AccessRestrictions[1]->IsTarget().Get());
}

TEST_F(ItemOperationsTest, RulesGoBeforeTheNamedRuleAndMove) {
  ASSERT_EQ(NewAccessRestriction(Rule("a", "1")), 0);
  ASSERT_EQ(NewAccessRestriction(Rule("c", "3")), 1);
  EXPECT_EQ(NewAccessRestriction(Rule("b", "2"), "c"), 1);
  EXPECT_EQ(NewAccessRestriction(Rule("head", "4"), "a"), 0);
  EXPECT_EQ(Order(), "head a b c");
  // A conflict adds nothing anywhere.
  EXPECT_EQ(NewAccessRestriction(Rule("B", "9"), "a"), -1);
  EXPECT_EQ(Order(), "head a b c");

  EXPECT_TRUE(MoveAccessRestriction("c", "head"));
  EXPECT_EQ(Order(), "c head a b");
  EXPECT_TRUE(MoveAccessRestriction("c", "b"));
  EXPECT_EQ(Order(), "head a c b");
  EXPECT_TRUE(MoveAccessRestriction("a", "a"));
  EXPECT_EQ(Order(), "head a c b");
  EXPECT_FALSE(MoveAccessRestriction("a", "nope"));
  EXPECT_FALSE(MoveAccessRestriction("nope", "a"));
  EXPECT_EQ(Order(), "head a c b");

  // The access check follows the moves: an allow moved before a deny of
  // the same peer decides for it.
  AccessRestrictionValues allow = Rule("allow", "0");
  allow.remHost = "10.0.0.5";
  allow.allow = "1";
  AccessRestrictionValues deny = Rule("deny", "0");
  deny.remHost = "10.0.0.0/8";
  deny.allow = "0";
  ASSERT_EQ(NewAccessRestriction(deny), 4);
  ASSERT_EQ(NewAccessRestriction(allow), 5);
  EXPECT_FALSE(IsConnectionAllowed("0.0.0.0", "10.0.0.5", 1080, 4000));
  EXPECT_TRUE(MoveAccessRestriction("allow", "deny"));
  EXPECT_TRUE(IsConnectionAllowed("0.0.0.0", "10.0.0.5", 1080, 4000));
  EXPECT_TRUE(MoveAccessRestriction("deny", "allow"));
  EXPECT_FALSE(IsConnectionAllowed("0.0.0.0", "10.0.0.5", 1080, 4000));
  ASSERT_TRUE(EditAccessRestriction("deny", [&] {
    AccessRestrictionValues v = deny;
    v.enable = "0";
    return v;
  }()));
  EXPECT_TRUE(IsConnectionAllowed("0.0.0.0", "10.0.0.5", 1080, 4000));

  // A target rule and a peer rule on the same values are two rules.
  AccessRestrictionValues target = Rule("t", "1");
  target.isTarget = "1";
  EXPECT_EQ(NewAccessRestriction(target), 6);
  EXPECT_EQ(NewAccessRestriction(Rule("t2", "1")), -1);
}

// Reading a settings file adds under an index of the items; every add must
// end as the walk over the registries ends it, with the same message, and
// a change or an insertion in between hands back to the walk.
TEST_F(ItemOperationsTest, AddsUnderTheIndexClashAsTheWalkSays) {
  const auto rule = [](const char* name, const char* remHost, const char* remPort = "0",
                       const char* target = "0") {
    AccessRestrictionValues v;
    v.name = name;
    v.ownHost = "0.0.0.0";
    v.ownPort = "0";
    v.remHost = remHost;
    v.remPort = remPort;
    v.isTarget = target;
    return v;
  };
  const auto script = [&] {
    std::string results;
    const auto note = [&](int result) { results += std::to_string(result) + " "; };
    ProxyServerValues p;
    p.name = "Web";
    p.host = "127.0.0.1";
    p.port = "1080";
    note(AddProxyServer(p));
    DomainResolverValues d;
    d.name = "r.example";
    note(AddDomainResolver(d));
    note(NewAccessRestriction(rule("a", "10.0.0.1")));
    note(NewAccessRestriction(rule("b", "10.0.0.2")));
    note(NewAccessRestriction(rule("c", "10.0.0.1")));             // a's values
    note(NewAccessRestriction(rule("WEB", "10.0.0.3")));           // the proxy's name
    note(NewAccessRestriction(rule("R.example", "10.0.0.3")));     // the resolver's name
    note(NewAccessRestriction(rule("B", "10.0.0.1")));             // a's values before b's name
    note(NewAccessRestriction(rule("A", "10.0.0.2")));             // a's name before b's values
    note(NewAccessRestriction(rule("web", "10.0.0.1")));           // a's values before the name
    note(NewAccessRestriction(rule("d", "10.0.0.1", "22")));       // another port
    note(NewAccessRestriction(rule("e", "10.0.0.1", "0", "1")));   // a target rule
    note(NewAccessRestriction(rule("f", "10.0.0.1", "0", "1")));   // e's values
    note(AddProxyServer([&] {
      ProxyServerValues q = p;
      q.name = "A";  // a rule's name, met after the proxies
      q.port = "1081";
      return q;
    }()));
    note(NewAccessRestriction(rule("i", "10.0.0.6")));
    note(EditAccessRestriction("i", rule("i", "10.0.0.5")) ? 1 : 0);
    note(NewAccessRestriction(rule("j", "10.0.0.5")));             // i's new values
    note(NewAccessRestriction(rule("k", "10.0.0.6")));             // i's old ones are free
    note(NewAccessRestriction(rule("g", "10.0.0.4"), "b"));        // an insertion
    note(NewAccessRestriction(rule("h", "10.0.0.4")));             // g's values, b moved on
    return results + "| " + Order();
  };
  const auto run = [&](bool indexed) {
    ClearRegistries();
    ::testing::internal::CaptureStdout();
    std::string outcome;
    if (indexed) {
      const ConflictIndexScope index;
      outcome = script();
    } else {
      outcome = script();
    }
    // Without the time stamps.
    return outcome + "\n" +
           std::regex_replace(::testing::internal::GetCapturedStdout(),
                              std::regex("^\\[[^\\]]*\\] ", std::regex::multiline), "");
  };
  const std::string walked = run(false);
  EXPECT_EQ(run(true), walked);
  EXPECT_NE(walked.find("conflicts with existing access restriction: a"), std::string::npos)
      << walked;
  EXPECT_NE(walked.find("Specified name conflicts with existing proxy server: Web"),
            std::string::npos)
      << walked;
  EXPECT_NE(walked.find("| a g b d e i k"), std::string::npos) << walked;
}

// A rule's remote host that is no address names a resolver; when there is
// none of that name (or, for the access check, none enabled) the rule
// matches nobody, and the note says so.
TEST_F(ItemOperationsTest, RulesThatNameNoResolverHaveANote) {
  for (const auto& [name, enabled] : {std::pair{"on.test", "1"}, std::pair{"off.test", "0"}}) {
    DomainResolverValues d;
    d.name = name;
    d.enable = enabled;
    ASSERT_GE(AddDomainResolver(d), 0);
  }
  struct Case {
    const char* remHost;
    bool enabledOnly;
    const char* note;
  };
  const Case kCases[] = {
      {"10.0.0.1", true, ""},
      {"10.0.0.0/8", true, ""},
      {"::", true, ""},
      {"0.0.0.0", true, ""},
      {"on.test", true, ""},
      {"off.test", false, ""},
      {"off.test", true,
       "Access restriction r names a disabled domain resolver: off.test; it matches nobody until "
       "that one is enabled"},
      {"localhost", false,
       "Access restriction r names no domain resolver: localhost; it matches nobody until one "
       "of that name exists"},
      {"ON.test", true,
       "Access restriction r names no domain resolver: ON.test; it matches nobody until one of "
       "that name exists"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.remHost);
    TAccessRestriction rule;
    rule.Name().Set("r");
    rule.RemHost().Set(c.remHost);
    EXPECT_EQ(MissingResolverNote(rule, c.enabledOnly), c.note);
  }
}

TEST(ItemKindsTest, OneRowPerKindInListingOrder) {
  const ItemKind kinds[] = {ItemKind::Proxy, ItemKind::Mapper, ItemKind::Domain,
                            ItemKind::Access};
  const char* words[] = {"proxy", "mapper", "domain", "access"};
  const char* types[] = {"Proxy", "Mapper", "Domain", "Access"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(words[i]);
    EXPECT_EQ(KindOfWord(words[i]), &TraitsOf(kinds[i]));
    EXPECT_EQ(KindOfSectionType(types[i]), &TraitsOf(kinds[i]));
  }
  EXPECT_EQ(KindOfWord("Proxy"), nullptr);
  EXPECT_EQ(KindOfSectionType("proxy"), nullptr);
  EXPECT_EQ(NotFoundText(TraitsOf(ItemKind::Mapper)), "Requested port mapper not found: ");
  std::string visited;
  ForEachKind([&](const KindTraits& kind, const auto& items) {
    visited += std::string(kind.word) + ":" + std::to_string(items.size()) + " ";
  });
  EXPECT_EQ(visited, "proxy:0 mapper:0 domain:0 access:0 ");
}

}  // namespace
}  // namespace qv
