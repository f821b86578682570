// Access rules: order, wildcards, ports, the own-address shortcut, IPv6
// spellings and rules that name a domain resolver.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "access/access_restriction.h"
#include "resolver/domain_resolver.h"

namespace qv {
namespace {

// The full text form the network layer uses for IPv6 peers.
constexpr const char* kLoop6 = "0000:0000:0000:0000:0000:0000:0000:0001";
constexpr const char* kZero6 = "0000:0000:0000:0000:0000:0000:0000:0000";

struct Rule {
  const char* ownHost;
  int ownPort;
  const char* remHost;
  int remPort;
  bool allow;
  bool enable = true;
};

const Rule kDenyAll{"0.0.0.0", 0, "0.0.0.0", 0, false};
const Rule kAllowAll{"0.0.0.0", 0, "0.0.0.0", 0, true};

struct Case {
  const char* name;
  std::vector<Rule> rules;
  const char* ownHost;
  int ownPort;
  const char* remHost;
  int remPort;
  bool allowed;
};

void AddRule(const Rule& r) {
  auto rule = std::make_unique<TAccessRestriction>();
  rule->Name().Set("rule" + std::to_string(AccessRestrictions.size()));
  rule->OwnHost().Set(r.ownHost);
  rule->OwnPort().Set(r.ownPort);
  rule->RemHost().Set(r.remHost);
  rule->RemPort().Set(r.remPort);
  rule->IsAllow().Set(r.allow);
  rule->IsEnable().Set(r.enable);
  AccessRestrictions.push_back(std::move(rule));
}

TDomainResolver& AddResolver(const std::string& name, const std::string& host, bool enable) {
  auto resolver = std::make_unique<TDomainResolver>();
  resolver->Name().Set(name);
  resolver->IsEnable().Set(enable);
  resolver->Host().Set(host);
  DomainResolvers.push_back(std::move(resolver));
  return *DomainResolvers.back();
}

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AccessRestrictions.clear();
    DomainResolvers.clear();
  }
  void TearDown() override {
    AccessRestrictions.clear();
    DomainResolvers.clear();
  }
};

const Case kCases[] = {
    {"no rules serve everybody", {}, "0.0.0.0", 1080, "10.0.0.5", 4000, true},
    {"only disabled rules serve everybody",
     {{"0.0.0.0", 0, "0.0.0.0", 0, false, false}}, "0.0.0.0", 1080, "10.0.0.5", 4000, true},
    {"deny-all denies", {kDenyAll}, "0.0.0.0", 1080, "10.0.0.5", 4000, false},
    {"own address served despite deny-all", {kDenyAll}, "127.0.0.1", 1080, "127.0.0.1", 4000,
     true},
    {"no own-address shortcut on 0.0.0.0", {kDenyAll}, "0.0.0.0", 1080, "127.0.0.1", 4000, false},
    {"shortcut is exact for IPv4", {kDenyAll}, "127.0.0.1", 1080, "127.0.0.2", 4000, false},
    {"deny before allow-all denies",
     {{"0.0.0.0", 0, "10.0.0.5", 0, false}, kAllowAll}, "0.0.0.0", 1080, "10.0.0.5", 4000, false},
    {"allow-all before deny serves",
     {kAllowAll, {"0.0.0.0", 0, "10.0.0.5", 0, false}}, "0.0.0.0", 1080, "10.0.0.5", 4000, true},
    {"allow before deny-all lets its peer through",
     {{"0.0.0.0", 0, "10.0.0.5", 0, true}, kDenyAll}, "0.0.0.0", 1080, "10.0.0.5", 4000, true},
    {"allow before deny-all leaves others denied",
     {{"0.0.0.0", 0, "10.0.0.5", 0, true}, kDenyAll}, "0.0.0.0", 1080, "10.0.0.6", 4000, false},
    {"disabled allow is skipped",
     {{"0.0.0.0", 0, "10.0.0.5", 0, true, false}, kDenyAll}, "0.0.0.0", 1080, "10.0.0.5", 4000,
     false},
    {"concrete own host does not match an item on 0.0.0.0",
     {{"192.168.1.10", 0, "0.0.0.0", 0, false}}, "0.0.0.0", 1080, "10.0.0.5", 4000, true},
    {"concrete own host matches its item",
     {{"192.168.1.10", 0, "0.0.0.0", 0, false}}, "192.168.1.10", 1080, "10.0.0.5", 4000, false},
    {"own host 0.0.0.0 matches every item",
     {kDenyAll}, "192.168.1.10", 1080, "10.0.0.5", 4000, false},
    {"own host :: matches IPv4 items",
     {{"::", 0, "0.0.0.0", 0, false}}, "192.168.1.10", 1080, "10.0.0.5", 4000, false},
    {"own port matches", {{"0.0.0.0", 8080, "0.0.0.0", 0, false}}, "0.0.0.0", 8080, "10.0.0.5",
     4000, false},
    {"own port differs", {{"0.0.0.0", 8080, "0.0.0.0", 0, false}}, "0.0.0.0", 8081, "10.0.0.5",
     4000, true},
    {"remote port 0 matches every port", {{"0.0.0.0", 0, "10.0.0.5", 0, false}}, "0.0.0.0", 1080,
     "10.0.0.5", 65535, false},
    {"remote port matches", {{"0.0.0.0", 0, "0.0.0.0", 5000, false}}, "0.0.0.0", 1080, "10.0.0.5",
     5000, false},
    {"remote port differs", {{"0.0.0.0", 0, "0.0.0.0", 5000, false}}, "0.0.0.0", 1080, "10.0.0.5",
     5001, true},
    {"remote :: is a wildcard for IPv4 peers", {{"0.0.0.0", 0, "::", 0, false}}, "0.0.0.0", 1080,
     "10.0.0.5", 4000, false},
    {"remote 0.0.0.0 is a wildcard for IPv6 peers", {kDenyAll}, "::", 1080, kLoop6, 4000, false},
    {"0:0:0:0:0:0:0:0 is no wildcard for IPv4",
     {{"0.0.0.0", 0, "0:0:0:0:0:0:0:0", 0, false}}, "0.0.0.0", 1080, "10.0.0.5", 4000, true},
    {"0:0:0:0:0:0:0:0 is no wildcard for IPv6",
     {{"0.0.0.0", 0, "0:0:0:0:0:0:0:0", 0, false}}, "::", 1080, kLoop6, 4000, true},
    {"IPv4 rule compares as text",
     {{"0.0.0.0", 0, "10.0.0.05", 0, false}}, "0.0.0.0", 1080, "10.0.0.5", 4000, true},
    {"IPv4 rule does not match an IPv6 peer",
     {{"0.0.0.0", 0, "127.0.0.1", 0, false}}, "::", 1080, kLoop6, 4000, true},
    {"rule ::1 matches the full peer form", {{"::", 0, "::1", 0, false}}, "::", 1080, kLoop6, 4000,
     false},
    {"rule ::1 matches a short peer form", {{"::", 0, "::1", 0, false}}, "::", 1080, "::1", 4000,
     false},
    {"rule in another spelling matches", {{"::", 0, "0:0::0:1", 0, false}}, "::", 1080, kLoop6,
     4000, false},
    {"rule ::2 does not match ::1", {{"::", 0, "::2", 0, false}}, "::", 1080, kLoop6, 4000, true},
    {"IPv6 own host rule by value", {{"::1", 0, "0.0.0.0", 0, false}}, "0:0:0:0:0:0:0:1", 1080,
     "10.0.0.5", 4000, false},
    {"IPv6 own-address shortcut by value", {kDenyAll}, "::1", 1080, kLoop6, 4000, true},
    {"no shortcut for the IPv6 any-address", {kDenyAll}, "::", 1080, kZero6, 4000, false},
    {"all four coordinates must match",
     {{"127.0.0.1", 1080, "10.0.0.5", 5000, false}}, "127.0.0.1", 1080, "10.0.0.5", 5001, true},
};

TEST_F(AccessTest, RuleTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AccessRestrictions.clear();
    DomainResolvers.clear();
    for (const Rule& r : c.rules) AddRule(r);
    EXPECT_EQ(IsConnectionAllowed(c.ownHost, c.remHost, c.ownPort, c.remPort), c.allowed);
  }
}

TEST_F(AccessTest, EmptySlotsAreSkipped) {
  AccessRestrictions.push_back(nullptr);
  AddRule(kDenyAll);
  EXPECT_FALSE(IsConnectionAllowed("0.0.0.0", "10.0.0.5", 1080, 4000));
}

TEST_F(AccessTest, DomainRuleFollowsResolverHost) {
  TDomainResolver& resolver = AddResolver("example.com", "10.0.0.7", true);
  AddRule({"0.0.0.0", 0, "example.com", 0, false});
  EXPECT_FALSE(IsConnectionAllowed("0.0.0.0", "10.0.0.7", 1080, 4000));
  EXPECT_TRUE(IsConnectionAllowed("0.0.0.0", "10.0.0.8", 1080, 4000));

  // Re-resolution replaces the address; the rule follows from the next call on.
  resolver.Host().Set("10.0.0.8");
  EXPECT_TRUE(IsConnectionAllowed("0.0.0.0", "10.0.0.7", 1080, 4000));
  EXPECT_FALSE(IsConnectionAllowed("0.0.0.0", "10.0.0.8", 1080, 4000));
}

TEST_F(AccessTest, DomainRuleMatchesIPv6PeerByValue) {
  AddResolver("example.com", "2001:db8::1", true);
  AddRule({"0.0.0.0", 0, "example.com", 0, false});
  EXPECT_FALSE(
      IsConnectionAllowed("::", "2001:0db8:0000:0000:0000:0000:0000:0001", 1080, 4000));
  EXPECT_TRUE(IsConnectionAllowed("::", kLoop6, 1080, 4000));
}

TEST_F(AccessTest, DomainWithoutUsableResolverMatchesNothing) {
  struct DomainCase {
    const char* name;
    bool addResolver;
    bool enable;
    const char* host;
  };
  const DomainCase cases[] = {
      {"no resolver", false, true, ""},
      {"disabled resolver", true, false, "10.0.0.7"},
      {"resolver without an address", true, true, ""},
  };
  for (const DomainCase& c : cases) {
    SCOPED_TRACE(c.name);
    AccessRestrictions.clear();
    DomainResolvers.clear();
    if (c.addResolver) AddResolver("example.com", c.host, c.enable);
    AddRule({"0.0.0.0", 0, "example.com", 0, false});
    EXPECT_TRUE(IsConnectionAllowed("0.0.0.0", "10.0.0.7", 1080, 4000));
    EXPECT_FALSE(MatchRemoteHost("example.com", "10.0.0.7"));
  }
}

TEST_F(AccessTest, MatchRemoteHostNames) {
  AddResolver("example.com", "10.0.0.7", true);
  EXPECT_TRUE(MatchRemoteHost("10.0.0.7", "10.0.0.7"));
  EXPECT_FALSE(MatchRemoteHost("10.0.0.7", "10.0.0.70"));
  EXPECT_TRUE(MatchRemoteHost("::1", kLoop6));
  EXPECT_TRUE(MatchRemoteHost("example.com", "10.0.0.7"));
  // Look-ups are exact: another spelling of the name finds no resolver.
  EXPECT_FALSE(MatchRemoteHost("example.com.", "10.0.0.7"));
  EXPECT_FALSE(MatchRemoteHost("other.example", "10.0.0.7"));
}

}  // namespace
}  // namespace qv
