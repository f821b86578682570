// Access rules: order, wildcards, ports, the own-address shortcut, IPv6
// spellings, subnets, IPv4-mapped peers, target rules and rules that name a
// domain resolver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "access/access_restriction.h"
#include "resolver/domain_resolver.h"

namespace qv {
namespace {

// The full text form the network layer uses for IPv6 peers.
constexpr const char* kLoop6 = "0000:0000:0000:0000:0000:0000:0000:0001";
// The IPv6 any-address in full peer form. It serves the case where own host "::" and the peer are
// the same address by value, yet the own-address shortcut must not apply.
constexpr const char* kZero6 = "0000:0000:0000:0000:0000:0000:0000:0000";

// The tables fill this by position, so reordering the fields would silently change their meaning
// wherever the types still fit. A rule of five values is an enabled peer rule; to set target,
// enable has to be written out before it.
struct Rule {
  const char* ownHost;
  // Port 0 matches every port; the same holds for remPort.
  int ownPort;
  const char* remHost;
  int remPort;
  bool allow;
  bool enable = true;
  bool target = false;  // a rule on the destination of a proxy request
};

// Both hosts are wildcards and both ports are 0, so it matches every peer of either family. Since
// target stays false, it does not decide IsTargetAllowed.
const Rule kDenyAll{"0.0.0.0", 0, "0.0.0.0", 0, false};
const Rule kAllowAll{"0.0.0.0", 0, "0.0.0.0", 0, true};

// One question to the check and its expected answer, also filled by position. ownHost and ownPort
// are the listening side; remHost and remPort are the peer or, with targetCheck, the destination a
// proxy request wants to reach.
struct Case {
  const char* name;
  // Added in this order, which is also their priority: the first rule that matches decides.
  std::vector<Rule> rules;
  const char* ownHost;
  int ownPort;
  const char* remHost;
  int remPort;
  bool allowed;
  bool targetCheck = false;  // IsTargetAllowed instead of IsConnectionAllowed
};

// Appends one rule built from its table form. The fields are set before the rule enters the list,
// so a check never meets it half filled. It takes no lock itself: a test with checks running on
// other threads must hold AccessListsMutex around the call.
void AddRule(const Rule& r) {
  auto rule = std::make_unique<TAccessRestriction>();
  // The size is read before the push, so the first rule in an empty list becomes "rule0".
  rule->Name().Set("rule" + std::to_string(AccessRestrictions.size()));
  rule->OwnHost().Set(r.ownHost);
  rule->OwnPort().Set(r.ownPort);
  rule->RemHost().Set(r.remHost);
  rule->RemPort().Set(r.remPort);
  rule->IsAllow().Set(r.allow);
  rule->IsEnable().Set(r.enable);
  rule->IsTarget().Set(r.target);
  AccessRestrictions.push_back(std::move(rule));
}

// Puts a resolver in the list with its address already set. DoStart is not called, so no DNS
// question is asked and the tests need no network. The returned reference is good until
// DomainResolvers is cleared.
TDomainResolver& AddResolver(const std::string& name, const std::string& host, bool enable) {
  auto resolver = std::make_unique<TDomainResolver>();
  resolver->Name().Set(name);
  resolver->IsEnable().Set(enable);
  resolver->Host().Set(host);
  DomainResolvers.push_back(std::move(resolver));
  return *DomainResolvers.back();
}

// Both lists are global to the program, so each test has to start and end with them empty.
// Otherwise rules left by one test would decide the checks of the next.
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

// With no matching rule the answer is "allowed". A case that lists only deny rules and expects
// true therefore shows that none of them matched, or that the own-address shortcut answered first.
// A case that expects false shows that a deny was really found.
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

// Subnets and address values, both families, peers that arrive on IPv6
// sockets in IPv4-mapped form, and the prefix edges.
const Case kSubnetCases[] = {
    {"IPv4 /8 holds its address", {{"0.0.0.0", 0, "10.0.0.0/8", 0, false}}, "0.0.0.0", 1080,
     "10.1.2.3", 4000, false},
    {"IPv4 /8 leaves others", {{"0.0.0.0", 0, "10.0.0.0/8", 0, false}}, "0.0.0.0", 1080,
     "11.0.0.1", 4000, true},
    {"host bits of a subnet are ignored", {{"0.0.0.0", 0, "10.1.2.3/8", 0, false}}, "0.0.0.0",
     1080, "10.9.9.9", 4000, false},
    {"/25 splits a byte, inside", {{"0.0.0.0", 0, "192.168.1.128/25", 0, false}}, "0.0.0.0",
     1080, "192.168.1.200", 4000, false},
    {"/25 splits a byte, outside", {{"0.0.0.0", 0, "192.168.1.128/25", 0, false}}, "0.0.0.0",
     1080, "192.168.1.100", 4000, true},
    {"/32 holds exactly its address", {{"0.0.0.0", 0, "127.0.0.1/32", 0, false}}, "0.0.0.0",
     1080, "127.0.0.1", 4000, false},
    {"/32 leaves the next address", {{"0.0.0.0", 0, "127.0.0.1/32", 0, false}}, "0.0.0.0",
     1080, "127.0.0.2", 4000, true},
    {"IPv4 /0 holds every IPv4 peer", {{"0.0.0.0", 0, "0.0.0.0/0", 0, false}}, "0.0.0.0", 1080,
     "203.0.113.9", 4000, false},
    {"IPv4 /0 leaves IPv6 peers", {{"0.0.0.0", 0, "0.0.0.0/0", 0, false}}, "::", 1080, kLoop6,
     4000, true},
    {"IPv6 /0 holds IPv6 peers", {{"0.0.0.0", 0, "::/0", 0, false}}, "::", 1080, kLoop6, 4000,
     false},
    {"IPv6 /0 holds IPv4 peers too", {{"0.0.0.0", 0, "::/0", 0, false}}, "0.0.0.0", 1080,
     "10.0.0.5", 4000, false},
    {"/128 holds exactly its address", {{"0.0.0.0", 0, "::1/128", 0, false}}, "::", 1080, kLoop6,
     4000, false},
    {"/128 leaves the next address", {{"0.0.0.0", 0, "::1/128", 0, false}}, "::", 1080, "::2",
     4000, true},
    {"fd00::/8 holds its addresses", {{"0.0.0.0", 0, "fd00::/8", 0, false}}, "::", 1080,
     "fd12:3456:0000:0000:0000:0000:0000:0001", 4000, false},
    {"fd00::/8 leaves fe80::1", {{"0.0.0.0", 0, "fd00::/8", 0, false}}, "::", 1080, "fe80::1",
     4000, true},
    {"fd00::/8 leaves IPv4 peers", {{"0.0.0.0", 0, "fd00::/8", 0, false}}, "0.0.0.0", 1080,
     "10.0.0.5", 4000, true},
    {"fc00::/7 splits a byte", {{"0.0.0.0", 0, "fc00::/7", 0, false}}, "::", 1080, "fd00::1",
     4000, false},
    {"fc00::/7 leaves fe00::1", {{"0.0.0.0", 0, "fc00::/7", 0, false}}, "::", 1080, "fe00::1",
     4000, true},
    {"subnet in another IPv6 spelling", {{"0.0.0.0", 0, "FD00:0::/8", 0, false}}, "::", 1080,
     "fd00::5", 4000, false},
    {"mapped peer matches an IPv4 address", {{"0.0.0.0", 0, "10.0.0.5", 0, false}}, "::", 1080,
     "::ffff:10.0.0.5", 4000, false},
    {"mapped peer in full form matches an IPv4 subnet", {{"0.0.0.0", 0, "10.0.0.0/8", 0, false}},
     "::", 1080, "0000:0000:0000:0000:0000:ffff:0a00:0005", 4000, false},
    {"mapped rule matches an IPv4 peer", {{"0.0.0.0", 0, "::ffff:127.0.0.2", 0, false}}, "0.0.0.0",
     1080, "127.0.0.2", 4000, false},
    {"mapped subnet matches IPv4 peers", {{"0.0.0.0", 0, "::ffff:0:0/96", 0, false}}, "0.0.0.0",
     1080, "198.51.100.1", 4000, false},
    {"mapped peer is not its IPv6 neighbour", {{"0.0.0.0", 0, "::1", 0, false}}, "::", 1080,
     "::ffff:0.0.0.1", 4000, true},
    {"prefix beyond 32 is no IPv4 subnet", {{"0.0.0.0", 0, "10.0.0.0/33", 0, false}}, "0.0.0.0",
     1080, "10.0.0.5", 4000, true},
    {"prefix beyond 128 is no IPv6 subnet", {{"0.0.0.0", 0, "::/129", 0, false}}, "::", 1080,
     kLoop6, 4000, true},
    {"empty prefix is no subnet", {{"0.0.0.0", 0, "10.0.0.0/", 0, false}}, "0.0.0.0", 1080,
     "10.0.0.5", 4000, true},
    {"signed prefix is no subnet", {{"0.0.0.0", 0, "10.0.0.0/+8", 0, false}}, "0.0.0.0", 1080,
     "10.0.0.5", 4000, true},
    {"IPv4 subnet with an IPv6 prefix length is no subnet",
     {{"0.0.0.0", 0, "10.0.0.0/104", 0, false}}, "0.0.0.0", 1080, "10.0.0.5", 4000, true},
    {"own host subnet holds its item", {{"127.0.0.0/8", 0, "0.0.0.0", 0, false}}, "127.0.0.2",
     1080, "10.0.0.5", 4000, false},
    {"own host subnet leaves other items", {{"127.0.0.0/8", 0, "0.0.0.0", 0, false}},
     "192.168.1.10", 1080, "10.0.0.5", 4000, true},
    {"a subnet allow before deny-all",
     {{"0.0.0.0", 0, "192.168.0.0/16", 0, true}, kDenyAll}, "0.0.0.0", 1080, "192.168.7.7", 4000,
     true},
    {"mapped own-address shortcut", {kDenyAll}, "127.0.0.1", 1080, "::ffff:127.0.0.1", 4000,
     true},
};

// The check finds rules on addresses and subnets by their prefix, the rest
// in order; whichever way a rule is found, the first one in the list decides.
const Case kOrderCases[] = {
    {"an earlier subnet allow beats a later address deny",
     {{"0.0.0.0", 0, "10.0.0.0/8", 0, true}, {"0.0.0.0", 0, "10.1.2.3", 0, false}}, "0.0.0.0",
     1080, "10.1.2.3", 4000, true},
    {"an earlier address deny beats a later subnet allow",
     {{"0.0.0.0", 0, "10.1.2.3", 0, false}, {"0.0.0.0", 0, "10.0.0.0/8", 0, true}, kDenyAll},
     "0.0.0.0", 1080, "10.1.2.3", 4000, false},
    {"the shorter prefix first decides",
     {{"0.0.0.0", 0, "10.0.0.0/8", 0, false}, {"0.0.0.0", 0, "10.1.0.0/16", 0, true}},
     "0.0.0.0", 1080, "10.1.5.5", 4000, false},
    {"the longer prefix first decides",
     {{"0.0.0.0", 0, "10.1.0.0/16", 0, true}, {"0.0.0.0", 0, "10.0.0.0/8", 0, false}},
     "0.0.0.0", 1080, "10.1.5.5", 4000, true},
    {"an address rule on another port falls through to a subnet",
     {{"0.0.0.0", 0, "10.1.2.3", 22, true}, {"0.0.0.0", 0, "10.0.0.0/8", 0, false}}, "0.0.0.0",
     1080, "10.1.2.3", 4000, false},
    {"an address rule on another own host falls through to a wildcard",
     {{"192.168.1.10", 0, "10.1.2.3", 0, false}, kAllowAll, kDenyAll}, "0.0.0.0", 1080,
     "10.1.2.3", 4000, true},
    {"the first enabled of repeated address rules decides",
     {{"0.0.0.0", 0, "10.1.2.3", 0, true, false},
      {"0.0.0.0", 8080, "10.1.2.3", 0, true},
      {"0.0.0.0", 0, "10.1.2.3", 0, false},
      {"0.0.0.0", 0, "10.1.2.3", 0, true}},
     "0.0.0.0", 1080, "10.1.2.3", 4000, false},
    {"a wildcard after an address rule decides only the others",
     {{"0.0.0.0", 0, "10.1.2.3", 0, true}, kDenyAll}, "0.0.0.0", 1080, "10.1.2.4", 4000, false},
    {"an IPv4 rule holds the mapped peer among IPv6 rules",
     {{"0.0.0.0", 0, "::1", 0, true}, {"0.0.0.0", 0, "fd00::/8", 0, true},
      {"0.0.0.0", 0, "10.1.2.3", 0, false}},
     "::", 1080, "::ffff:10.1.2.3", 4000, false},
};

const Rule kDenyLoopTargets{"0.0.0.0", 0, "127.0.0.0/8", 0, false, true, true};
// Needed beside the IPv4 rule because an IPv4 subnet does not hold ::1.
const Rule kDenyLoop6Targets{"0.0.0.0", 0, "::1/128", 0, false, true, true};

// Target rules against the address and port a proxy is about to connect to.
const Case kTargetCases[] = {
    {"no rules reach everything", {}, "127.0.0.1", 1080, "127.0.0.1", 22, true, true},
    {"loopback subnet denies its targets", {kDenyLoopTargets}, "0.0.0.0", 1080, "127.0.0.1", 22,
     false, true},
    {"every loopback address is denied", {kDenyLoopTargets}, "0.0.0.0", 1080, "127.1.2.3", 80,
     false, true},
    {"mapped loopback is denied", {kDenyLoopTargets}, "::", 1080,
     "0000:0000:0000:0000:0000:ffff:7f00:0001", 80, false, true},
    {"other targets pass", {kDenyLoopTargets}, "0.0.0.0", 1080, "10.0.0.1", 80, true, true},
    {"IPv6 loopback in full form is denied", {kDenyLoop6Targets}, "::", 1080, kLoop6, 80, false,
     true},
    {"no own-address shortcut for targets", {kDenyLoopTargets}, "127.0.0.1", 1080, "127.0.0.1",
     1080, false, true},
    {"target port must match", {{"0.0.0.0", 0, "127.0.0.1", 22, false, true, true}}, "0.0.0.0",
     1080, "127.0.0.1", 80, true, true},
    {"target port matches", {{"0.0.0.0", 0, "127.0.0.1", 22, false, true, true}}, "0.0.0.0",
     1080, "127.0.0.1", 22, false, true},
    {"own port picks the item", {{"0.0.0.0", 8080, "0.0.0.0", 0, false, true, true}}, "0.0.0.0",
     1080, "10.0.0.1", 80, true, true},
    {"first target rule decides",
     {{"0.0.0.0", 0, "127.0.0.1", 8080, true, true, true}, kDenyLoopTargets}, "0.0.0.0", 1080,
     "127.0.0.1", 8080, true, true},
    {"later target rule decides the rest",
     {{"0.0.0.0", 0, "127.0.0.1", 8080, true, true, true}, kDenyLoopTargets}, "0.0.0.0", 1080,
     "127.0.0.1", 22, false, true},
    {"disabled target rule is skipped", {{"0.0.0.0", 0, "127.0.0.0/8", 0, false, false, true}},
     "0.0.0.0", 1080, "127.0.0.1", 22, true, true},
    {"peer rules do not decide targets", {kDenyAll}, "0.0.0.0", 1080, "10.0.0.1", 80, true, true},
    {"target rules do not decide peers", {kDenyLoopTargets}, "0.0.0.0", 1080, "127.0.0.1", 4000,
     true},
    {"a peer allow does not hide a target deny", {kAllowAll, kDenyLoopTargets}, "0.0.0.0", 1080,
     "127.0.0.1", 22, false, true},
};

// Sends a case to the peer check or the target check, so that one loop can run all the tables.
bool Decide(const Case& c) {
  // Both checks take the two hosts first and then the two ports, while Case and Rule keep each
  // host next to its port. Swapped ports would still compile, as both are integers.
  return c.targetCheck ? IsTargetAllowed(c.ownHost, c.remHost, c.ownPort, c.remPort)
                       : IsConnectionAllowed(c.ownHost, c.remHost, c.ownPort, c.remPort);
}

// All cases run inside one test, so SetUp runs once for the lot and the loop has to empty the
// lists itself. EXPECT rather than ASSERT lets the remaining cases run after one fails.
TEST_F(AccessTest, RuleTable) {
  // The tables differ in length and so in array type; as spans of the same type they fit into one
  // list.
  for (std::span<const Case> table : {std::span<const Case>(kCases),
                                      std::span<const Case>(kSubnetCases),
                                      std::span<const Case>(kOrderCases),
                                      std::span<const Case>(kTargetCases)}) {
    for (const Case& c : table) {
      // Lasts until the end of this iteration and adds the case name to a failure, which would
      // otherwise show only the shared EXPECT line.
      SCOPED_TRACE(c.name);
      AccessRestrictions.clear();
      DomainResolvers.clear();
      for (const Rule& r : c.rules) AddRule(r);
      EXPECT_EQ(Decide(c), c.allowed);
    }
  }
}

// A block list as admins write them: thousands of single addresses and
// networks, with a few exceptions placed before them.
TEST_F(AccessTest, LongBlockListDecidesLikeShortOne) {
  AddRule({"0.0.0.0", 0, "10.20.30.40", 0, true});  // the exception, first
  for (int i = 0; i < 20000; ++i) {
    const std::string address = "10." + std::to_string(i / 65536) + "." +
                                std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    // Rule keeps only the pointer, so the string must outlive this call; that is why it is a named
    // local and not a temporary stored in a Rule.
    AddRule({"0.0.0.0", 0, address.c_str(), 0, false});
  }
  for (int i = 0; i < 500; ++i) {
    const std::string net = "172." + std::to_string(16 + i / 256) + "." + std::to_string(i % 256) + ".0/24";
    AddRule({"0.0.0.0", 0, net.c_str(), 0, false});
  }
  // The only rule here with a remote port: it denies peers in this network that connect from port
  // 443 and leaves the same peers alone on other ports.
  AddRule({"0.0.0.0", 0, "2001:db8::/32", 443, false});
  EXPECT_FALSE(IsConnectionAllowed("0.0.0.0", "10.0.0.0", 1080, 4000));
  EXPECT_FALSE(IsConnectionAllowed("0.0.0.0", "10.0.78.31", 1080, 4000));  // the last one
  // One past the last listed address. No deny-all closes the list, so an address that matches
  // nothing is served.
  EXPECT_TRUE(IsConnectionAllowed("0.0.0.0", "10.0.78.32", 1080, 4000));
  EXPECT_TRUE(IsConnectionAllowed("0.0.0.0", "10.20.30.40", 1080, 4000));
  EXPECT_FALSE(IsConnectionAllowed("0.0.0.0", "172.17.243.9", 1080, 4000));
  EXPECT_TRUE(IsConnectionAllowed("0.0.0.0", "172.17.244.9", 1080, 4000));
  EXPECT_FALSE(IsConnectionAllowed("::", "::ffff:10.0.1.2", 1080, 4000));
  // 2001:db8:1::5 starts with the 32 bits 2001:0db8, so the /32 holds it and the port alone
  // separates this check from the next.
  EXPECT_FALSE(IsConnectionAllowed("::", "2001:db8:1::5", 1080, 443));
  EXPECT_TRUE(IsConnectionAllowed("::", "2001:db8:1::5", 1080, 80));
  EXPECT_TRUE(IsTargetAllowed("0.0.0.0", "10.0.0.0", 1080, 80));
}

// The check compiles the rules once; every way a rule or the list changes
// must reach the next check.
TEST_F(AccessTest, ChangesReachTheNextCheck) {
  // The check that follows matters as much as the rule: it makes the compiled form exist, so the
  // first change below has something out of date to replace.
  AddRule({"0.0.0.0", 0, "10.0.0.5", 0, false});
  EXPECT_FALSE(IsConnectionAllowed("0.0.0.0", "10.0.0.5", 1080, 4000));

  // Refers to the rule object, not to its position, so it still names the same rule after the swap
  // further down. Clearing the list ends it.
  TAccessRestriction& rule = *AccessRestrictions[0];
  rule.RemHost().Set("10.0.0.6");
  // Both addresses are asked: the old one must be free again and the new one denied, so a check on
  // stale rules fails twice.
  EXPECT_TRUE(IsConnectionAllowed("0.0.0.0", "10.0.0.5", 1080, 4000));
  EXPECT_FALSE(IsConnectionAllowed("0.0.0.0", "10.0.0.6", 1080, 4000));
  rule.RemPort().Set(22);
  // The peer comes from port 4000 and the rule now wants 22, so it no longer matches.
  EXPECT_TRUE(IsConnectionAllowed("0.0.0.0", "10.0.0.6", 1080, 4000));
  rule.RemPort().Set(0);
  rule.IsAllow().Set(true);
  EXPECT_TRUE(IsConnectionAllowed("0.0.0.0", "10.0.0.6", 1080, 4000));
  rule.IsAllow().Set(false);
  rule.IsTarget().Set(true);
  // As a target rule it no longer decides peers, but it now denies the same address as a
  // destination. The pair shows it moved from one check to the other.
  EXPECT_TRUE(IsConnectionAllowed("0.0.0.0", "10.0.0.6", 1080, 4000));
  EXPECT_FALSE(IsTargetAllowed("0.0.0.0", "10.0.0.6", 1080, 80));
  rule.IsTarget().Set(false);
  rule.IsEnable().Set(false);
  EXPECT_TRUE(IsConnectionAllowed("0.0.0.0", "10.0.0.6", 1080, 4000));
  rule.IsEnable().Set(true);
  rule.OwnPort().Set(8080);
  // The rule now belongs to own port 8080 and the check asks about 1080. The denial returns below,
  // once both own host and own port fit.
  EXPECT_TRUE(IsConnectionAllowed("0.0.0.0", "10.0.0.6", 1080, 4000));
  rule.OwnHost().Set("192.168.1.10");
  EXPECT_FALSE(IsConnectionAllowed("192.168.1.10", "10.0.0.6", 8080, 4000));

  // The order: an allow moved in front, with the list's size and storage
  // unchanged.
  AccessRestrictions.reserve(4);
  AddRule({"0.0.0.0", 0, "10.0.0.0/8", 0, true});
  EXPECT_FALSE(IsConnectionAllowed("192.168.1.10", "10.0.0.6", 8080, 4000));
  // Exchanges the two pointers without setting a field of either rule. AccessRulesChanged is what
  // reports such a reordering to the check.
  std::swap(AccessRestrictions[0], AccessRestrictions[1]);
  AccessRulesChanged();
  EXPECT_TRUE(IsConnectionAllowed("192.168.1.10", "10.0.0.6", 8080, 4000));

  // Removed and added: a deny-all left alone.
  AccessRestrictions.clear();
  AddRule(kDenyAll);
  EXPECT_FALSE(IsConnectionAllowed("0.0.0.0", "10.0.0.6", 1080, 4000));
  AccessRestrictions.clear();
  // An empty list serves everybody, so an answer of false here would come from the removed
  // deny-all.
  EXPECT_TRUE(IsConnectionAllowed("0.0.0.0", "10.0.0.6", 1080, 4000));
}

// Connection threads check while the main thread sets rule fields and a
// reload replaces the list: every check sees one whole state or the next,
// and the last one is seen by all once the changes stop.
TEST_F(AccessTest, ChecksRunWhileRulesChange) {
  // Setters and list replacement are raced against both checks. The answers are not tested while
  // the changes run, since either state may be seen; only the state after the join is fixed.
  AddRule({"0.0.0.0", 0, "10.0.0.5", 0, false});
  std::atomic<bool> done{false};
  std::atomic<int> checks{0};
  std::vector<std::thread> checkers;
  for (int t = 0; t < 3; ++t) {
    checkers.emplace_back([&] {
      // Ends on done or after 20000 turns, whichever comes first, so the threads finish even if
      // the main loop is slow.
      for (int i = 0; i < 20000 && !done.load(); ++i) {
        (void)IsConnectionAllowed("0.0.0.0", "10.0.0.5", 1080, 4000);
        (void)IsTargetAllowed("0.0.0.0", "10.0.0.5", 1080, 80);
        // Counted after both checks have returned, so a rise of 3 means three completed pairs.
        checks.fetch_add(1);
        // Connections come with gaps; the reload's exclusive lock needs one.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    // Some checks between the changes of each round.
    const int before = checks.load();
    // Waits for three more pairs, but for at most 1000 sleeps of 100 microseconds. Without that
    // limit the round would hang once the checkers had used up their turns.
    for (int i = 0; i < 1000 && checks.load() < before + 3; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // Set without the list lock on purpose: the holder itself is thread-safe, and only this thread
    // changes the list, so element 0 cannot vanish here.
    AccessRestrictions[0]->IsAllow().Set(round % 2 == 0);
    // Held to the end of the round, across both clear and AddRule. Released in between, it would
    // let a check see an empty list, which serves everybody.
    std::unique_lock lists(AccessListsMutex());
    AccessRestrictions.clear();
    // Alternates a subnet with a single address; both hold 10.0.0.5. In the last round, 199 % 3 is
    // 1, so the list ends with the single address.
    AddRule({"0.0.0.0", 0, round % 3 == 0 ? "10.0.0.0/8" : "10.0.0.5", 0, false});
  }
  done = true;
  for (std::thread& t : checkers) t.join();
  // Guards against a run in which no checker got a turn and nothing was raced.
  EXPECT_GT(checks.load(), 0);
  // The rule left by the last round was added after that round's IsAllow change and is a plain
  // deny, whatever the earlier rounds set.
  EXPECT_FALSE(IsConnectionAllowed("0.0.0.0", "10.0.0.5", 1080, 4000));
  AccessRestrictions[0]->IsAllow().Set(true);
  EXPECT_TRUE(IsConnectionAllowed("0.0.0.0", "10.0.0.5", 1080, 4000));
}

// A burst of connections after a change compiles the rules once, not once
// per thread: each compilation of a long list costs milliseconds and
// megabytes.
TEST_F(AccessTest, ABurstOfChecksCompilesTheRulesOnce) {
  for (int i = 0; i < 2000; ++i) {
    const std::string address = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    AddRule({"0.0.0.0", 0, address.c_str(), 0, false});
  }
  for (int round = 0; round < 3; ++round) {
    AccessRestrictions[0]->IsAllow().Set(round % 2 == 0);
    // Read after the change and before the threads start, so the difference counts only what their
    // checks caused.
    const uint64_t before = AccessRuleCompilations();
    std::atomic<int> ready{0};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 8; ++t) {
      checkers.emplace_back([&] {
        ready.fetch_add(1);
        // A starting gate: each thread waits until all eight have arrived, so that their checks
        // fall together. After 1000 sleeps it goes on regardless, so a late thread cannot block
        // the test.
        for (int i = 0; i < 1000 && ready.load() < 8; ++i) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        EXPECT_FALSE(IsConnectionAllowed("0.0.0.0", "10.1.3.4", 1080, 4000));
      });
    }
    for (std::thread& t : checkers) t.join();
    // No increase would mean the change went unnoticed; more than one would mean that threads
    // compiled the same state again.
    EXPECT_EQ(AccessRuleCompilations(), before + 1);
  }
  const uint64_t settled = AccessRuleCompilations();
  PrepareAccessChecks();  // nothing changed: nothing to compile
  EXPECT_EQ(AccessRuleCompilations(), settled);
}

TEST_F(AccessTest, EmptySlotsAreSkipped) {
  // The empty slot comes first, so the check has to get past it to reach the deny-all.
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
  // Setting Host is enough: neither the rule nor the list was touched, and AccessRulesChanged is
  // not called. The old address must be released as well as the new one denied.
  EXPECT_TRUE(IsConnectionAllowed("0.0.0.0", "10.0.0.7", 1080, 4000));
  EXPECT_FALSE(IsConnectionAllowed("0.0.0.0", "10.0.0.8", 1080, 4000));
}

TEST_F(AccessTest, TargetRuleNamingADomainFollowsItsResolver) {
  AddResolver("example.com", "10.0.0.7", true);
  AddRule({"0.0.0.0", 0, "example.com", 0, false, true, true});
  EXPECT_FALSE(IsTargetAllowed("0.0.0.0", "10.0.0.7", 1080, 443));
  EXPECT_TRUE(IsTargetAllowed("0.0.0.0", "10.0.0.8", 1080, 443));
  // The domain's address is denied only as a destination; as a peer it is still served.
  EXPECT_TRUE(IsConnectionAllowed("0.0.0.0", "10.0.0.7", 1080, 4000));
}

TEST_F(AccessTest, DomainRuleMatchesIPv6PeerByValue) {
  // The resolver holds the short spelling while the peer comes in the full one, so a comparison as
  // text would miss it.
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
  // The rule in each case is a deny, so a served peer shows that it matched nothing. In the first
  // case enable and host are not used, as no resolver is added.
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
    // Asks the host comparison directly as well, so a failure shows whether the name look-up or
    // the rule check is at fault.
    EXPECT_FALSE(MatchRemoteHost("example.com", "10.0.0.7"));
  }
}

TEST_F(AccessTest, MatchRemoteHostNames) {
  AddResolver("example.com", "10.0.0.7", true);
  EXPECT_TRUE(MatchRemoteHost("10.0.0.7", "10.0.0.7"));
  // The rule text is a leading part of the peer's text, which must not count as a match.
  EXPECT_FALSE(MatchRemoteHost("10.0.0.7", "10.0.0.70"));
  EXPECT_TRUE(MatchRemoteHost("::1", kLoop6));
  EXPECT_TRUE(MatchRemoteHost("example.com", "10.0.0.7"));
  // Look-ups are exact: another spelling of the name finds no resolver.
  EXPECT_FALSE(MatchRemoteHost("example.com.", "10.0.0.7"));
  EXPECT_FALSE(MatchRemoteHost("other.example", "10.0.0.7"));
}

}  // namespace
}  // namespace qv
