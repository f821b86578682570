// Ordered allow/deny rules on inbound connections and datagrams.
#pragma once

#include <shared_mutex>
#include <string>

#include "base/registry.h"
#include "platform/thread_safe.h"

namespace qv {

// One rule. Every field is a holder, safe to read from any thread.
class TAccessRestriction {
 public:
  TAccessRestriction() = default;

  TIdThreadSafeString& Name() { return FName; }
  TIdThreadSafeString& OwnHost() { return FOwnHost; }
  TIdThreadSafeString& RemHost() { return FRemHost; }
  TIdThreadSafeInteger& OwnPort() { return FOwnPort; }
  TIdThreadSafeInteger& RemPort() { return FRemPort; }
  TIdThreadSafeBoolean& IsEnable() { return FIsEnable; }
  TIdThreadSafeBoolean& IsAllow() { return FIsAllow; }
  TIdThreadSafeBoolean& IsTarget() { return FIsTarget; }

 private:
  TIdThreadSafeString FName;
  TIdThreadSafeString FOwnHost;
  TIdThreadSafeString FRemHost;
  TIdThreadSafeInteger FOwnPort;
  TIdThreadSafeInteger FRemPort;
  TIdThreadSafeBoolean FIsEnable;
  TIdThreadSafeBoolean FIsAllow;
  TIdThreadSafeBoolean FIsTarget;
};

// Connection threads read the rule and resolver lists only through the access
// check, which holds this lock shared while it walks them; the main thread
// holds it exclusive while a reload replaces entries of either list. Changes
// at other times happen before servers start or after they stop. Lock order:
// the reload holding this one may write log lines (base/log.cc's locks come
// second); a holder never waits for this lock again.
std::shared_mutex& AccessListsMutex();

// Peer rules (IsTarget false): the first matching enabled rule decides; no
// match allows. Own host and port are the item's configured ones; remote ones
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
