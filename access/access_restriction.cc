// Access check over the AccessRestrictions registry: the first enabled rule
// that matches a connection decides; no match serves the peer.
#include "access/access_restriction.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/text.h"
#include "resolver/domain_resolver.h"

namespace qv {

namespace {

// Two address texts name the same address. IPv4 texts compare as typed.
// IPv6 has many spellings ("::1", the eight-group form the network layer
// prints for peers, the form a resolver stores), so two IPv6 texts compare by
// address value. The unspecified address stays textual: "::" means "every
// address" only as typed, and no peer spelling of it may pass as the own
// address.
bool SameAddress(const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (!IsIPv6Text(a) || !IsIPv6Text(b)) return false;
  in6_addr x{};
  in6_addr y{};
  if (inet_pton(AF_INET6, a.c_str(), &x) != 1 || inet_pton(AF_INET6, b.c_str(), &y) != 1) {
    return false;
  }
  if (IN6_IS_ADDR_UNSPECIFIED(&x)) return false;
  return std::memcmp(&x, &y, sizeof x) == 0;
}

}  // namespace

bool MatchRemoteHost(const std::string& ruleHost, const std::string& peer) {
  if (IsIPText(ruleHost)) return SameAddress(ruleHost, peer);
  // Anything else names a domain resolver; its last answer stands for the
  // domain. No lookup happens here: the check must never block.
  const int index = FindDomainResolver(ruleHost);
  if (index < 0) return false;
  TDomainResolver* resolver = DomainResolvers[static_cast<size_t>(index)].get();
  if (resolver == nullptr || !resolver->IsEnable().Get()) return false;
  const std::string host = resolver->Host().Get();
  // A resolver that has not answered yet matches nobody.
  return !host.empty() && SameAddress(host, peer);
}

bool IsConnectionAllowed(const std::string& ownHost, const std::string& remoteHost,
                         int ownPort, int remotePort) {
  // A peer on the item's own configured address is always served.
  if (SameAddress(ownHost, remoteHost)) return true;

  // A reload may replace rules and resolvers; it waits for this walk to end.
  // Each field is read through its holder.
  std::shared_lock lists(AccessListsMutex());
  for (const auto& slot : AccessRestrictions) {
    if (!slot) continue;
    TAccessRestriction& rule = *slot;
    if (!rule.IsEnable().Get()) continue;

    const std::string ruleOwnHost = rule.OwnHost().Get();
    if (!IsAnyAddress(ruleOwnHost) && !SameAddress(ruleOwnHost, ownHost)) continue;
    const int32_t ruleOwnPort = rule.OwnPort().Get();
    if (ruleOwnPort != 0 && ruleOwnPort != ownPort) continue;
    const std::string ruleRemHost = rule.RemHost().Get();
    if (!IsAnyAddress(ruleRemHost) && !MatchRemoteHost(ruleRemHost, remoteHost)) continue;
    const int32_t ruleRemPort = rule.RemPort().Get();
    if (ruleRemPort != 0 && ruleRemPort != remotePort) continue;

    return rule.IsAllow().Get();
  }
  return true;
}

Registry<TAccessRestriction> AccessRestrictions;

std::shared_mutex& AccessListsMutex() {
  static std::shared_mutex mu;
  return mu;
}

int FindAccessRestriction(const std::string& name) { return FindByName(AccessRestrictions, name); }

}  // namespace qv
