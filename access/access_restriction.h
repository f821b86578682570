// Ordered allow/deny rules on inbound connections and datagrams.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/registry.h"
#include "platform/thread_safe.h"

namespace qv {

// The access check works from its own compiled copy of the rules; whatever
// changes a rule or the order of AccessRestrictions tells it through this.
// Setting a rule's field does so by itself; code that reorders or replaces
// entries of the list in place calls it. A list whose size or storage
// changed is noticed without it.
void AccessRulesChanged();

// Compiles the rules now, so that the first check after a start or a
// reload does not wait for it (nor count it as the memory of a connection).
// Callers on other threads than the main one hold AccessListsMutex shared.
void PrepareAccessChecks();

// How many times the rules have been compiled since the program started.
// For tests.
uint64_t AccessRuleCompilations();

// A rule's setting: a holder like every item's, safe to read from any
// thread, whose Set also marks the compiled rules out of date.
template <typename T>
class RuleValue {
 public:
  RuleValue() = default;
  RuleValue(const RuleValue&) = delete;
  RuleValue& operator=(const RuleValue&) = delete;

  T Get() const { return value_.Get(); }
  void Set(T v) {
    value_.Set(std::move(v));
    AccessRulesChanged();
  }

 private:
  ThreadSafeValue<T> value_;
};

// One rule.
class TAccessRestriction {
 public:
  TAccessRestriction() = default;

  RuleValue<std::string>& Name() { return FName; }
  RuleValue<std::string>& OwnHost() { return FOwnHost; }
  RuleValue<std::string>& RemHost() { return FRemHost; }
  RuleValue<int32_t>& OwnPort() { return FOwnPort; }
  RuleValue<int32_t>& RemPort() { return FRemPort; }
  RuleValue<bool>& IsEnable() { return FIsEnable; }
  RuleValue<bool>& IsAllow() { return FIsAllow; }
  RuleValue<bool>& IsTarget() { return FIsTarget; }

 private:
  RuleValue<std::string> FName;
  RuleValue<std::string> FOwnHost;
  RuleValue<std::string> FRemHost;
  RuleValue<int32_t> FOwnPort;
  RuleValue<int32_t> FRemPort;
  RuleValue<bool> FIsEnable;
  RuleValue<bool> FIsAllow;
  RuleValue<bool> FIsTarget;
};

// Connection threads read the rule and resolver lists only through the access
// check, which holds this lock shared while it walks them; the main thread
// holds it exclusive while a reload replaces entries of either list. Changes
// at other times happen before servers start or after they stop. Lock order:
// the reload holding this one may write log lines (base/log.cc's locks come
// second); a holder never waits for this lock again.
std::shared_mutex& AccessListsMutex();

// Peer rules (IsTarget false): the first matching enabled rule decides; no
// match allows. Rules on single addresses are found by a hash look-up, the
// others in order, so a long block list costs a connection little. Own host and port are the item's configured ones; remote ones
// the peer's.
bool IsConnectionAllowed(const std::string& ownHost, const std::string& remoteHost,
                         int ownPort, int remotePort);
// Target rules (IsTarget true), the same way, against the address and port a
// proxy is about to connect to. There is no own-address shortcut: a client
// must not reach the host's own services just because the item listens there.
bool IsTargetAllowed(const std::string& ownHost, const std::string& targetHost, int ownPort,
                     int targetPort);
// True for an address ("10.1.2.3", "fd00::1") or a subnet in prefix form
// with a prefix length the family allows; strict, unlike IsIPText.
bool IsAddressOrSubnetText(const std::string& text);
// A rule's remote host (address, subnet in prefix form or resolver name)
// against a peer address. Addresses compare by value; an IPv4 address and its
// IPv4-mapped IPv6 form are the same address. Callers on connection threads
// hold AccessListsMutex shared.
bool MatchRemoteHost(const std::string& ruleHost, const std::string& peer);
// True for a rule's remote host that MatchRemoteHost reads as the name of a
// domain resolver item: no address, subnet or any-address.
bool IsResolverNameText(const std::string& ruleHost);

// Every configured AccessRestriction item, in the order of the settings file.
extern Registry<TAccessRestriction> AccessRestrictions;
// Position of the first one whose Name equals name exactly, or -1.
int FindAccessRestriction(const std::string& name);

}  // namespace qv
