// Access checks over the AccessRestrictions registry: the first enabled rule
// of the right kind (peer or target) that matches decides; no match allows.
#include "access/access_restriction.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "resolver/domain_resolver.h"

namespace qv {

namespace {

// An address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form: a peer that
// reached an IPv6 socket as ::ffff:a.b.c.d is the IPv4 address it carries,
// and every spelling of an address is the same value.
using Address = std::array<uint8_t, 16>;

constexpr int kMappedPrefixBits = 96;

std::optional<Address> ParseAddress(const std::string& text) {
  Address a{};
  if (inet_pton(AF_INET6, text.c_str(), a.data()) == 1) return a;
  uint8_t v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) != 1) return std::nullopt;
  a[10] = a[11] = 0xFF;
  std::memcpy(a.data() + 12, v4, sizeof v4);
  return a;
}

bool IsUnspecified(const Address& a) {
  static const Address kZero6{};
  static const Address kZero4 = *ParseAddress("0.0.0.0");
  return a == kZero6 || a == kZero4;
}

struct Subnet {
  Address base;
  int bits;  // of the 16-byte form: an IPv4 /n is a /96+n
};

// "a.b.c.d/n" (n up to 32) or an IPv6 address "/n" (n up to 128); nullopt
// for anything else. Host bits below the prefix are ignored.
std::optional<Subnet> ParseSubnet(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string length = text.substr(slash + 1);
  // Plain decimal only: "+8", " 8" or "08" are not how anyone writes a prefix.
  if (length.empty() || length.size() > 3 || (length.size() > 1 && length[0] == '0')) {
    return std::nullopt;
  }
  int bits = 0;
  for (char ch : length) {
    if (ch < '0' || ch > '9') return std::nullopt;
    bits = bits * 10 + (ch - '0');
  }
  const std::string address = text.substr(0, slash);
  Subnet s{};
  if (inet_pton(AF_INET6, address.c_str(), s.base.data()) == 1) {
    if (bits > 128) return std::nullopt;
    s.bits = bits;
    return s;
  }
  // The IPv4 form only: an IPv4 text can never parse as IPv6.
  if (bits > 32 || address.find(':') != std::string::npos) return std::nullopt;
  const std::optional<Address> v4 = ParseAddress(address);
  if (!v4) return std::nullopt;
  s.base = *v4;
  s.bits = kMappedPrefixBits + bits;
  return s;
}

bool InSubnet(const Address& a, const Subnet& s) {
  const size_t whole = static_cast<size_t>(s.bits / 8);
  if (std::memcmp(a.data(), s.base.data(), whole) != 0) return false;
  const int rest = s.bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (s.base[whole] & mask);
}

// Two address texts name the same address. The unspecified address never
// matches anything: as typed it means "every address", and no peer or target
// spelling of it may pass as a concrete one. A text that is no address
// (a legacy spelling inet_pton refuses) only equals itself.
bool SameAddress(const std::string& a, const std::string& b) {
  const std::optional<Address> x = ParseAddress(a);
  const std::optional<Address> y = ParseAddress(b);
  if (!x || !y) return a == b && !IsAnyAddress(a);
  return !IsUnspecified(*x) && *x == *y;
}

// A rule's address or subnet text against an address; nullopt when the rule
// text is neither (a domain, for instance).
std::optional<bool> MatchAddressOrSubnet(const std::string& ruleHost, const std::string& address) {
  if (const std::optional<Subnet> subnet = ParseSubnet(ruleHost)) {
    const std::optional<Address> a = ParseAddress(address);
    return a && InSubnet(*a, *subnet);
  }
  if (ParseAddress(ruleHost) || IsIPText(ruleHost)) return SameAddress(ruleHost, address);
  return std::nullopt;
}

// The one walk behind both checks.
bool FirstMatchDecides(bool targetRules, const std::string& ownHost,
                       const std::string& remoteHost, int ownPort, int remotePort) {
  // A reload may replace rules and resolvers; it waits for this walk to end.
  // Each field is read through its holder.
  std::shared_lock lists(AccessListsMutex());
  for (const auto& slot : AccessRestrictions) {
    if (!slot) continue;
    TAccessRestriction& rule = *slot;
    if (!rule.IsEnable().Get() || rule.IsTarget().Get() != targetRules) continue;

    const std::string ruleOwnHost = rule.OwnHost().Get();
    if (!IsAnyAddress(ruleOwnHost) && !MatchAddressOrSubnet(ruleOwnHost, ownHost).value_or(false))
      continue;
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

}  // namespace

bool IsAddressOrSubnetText(const std::string& text) {
  return ParseSubnet(text).has_value() ||
         (text.find('/') == std::string::npos && ParseAddress(text).has_value());
}

bool IsResolverNameText(const std::string& ruleHost) {
  return !IsAnyAddress(ruleHost) && !MatchAddressOrSubnet(ruleHost, "::").has_value();
}

bool MatchRemoteHost(const std::string& ruleHost, const std::string& peer) {
  if (const std::optional<bool> matched = MatchAddressOrSubnet(ruleHost, peer)) return *matched;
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
  return FirstMatchDecides(false, ownHost, remoteHost, ownPort, remotePort);
}

bool IsTargetAllowed(const std::string& ownHost, const std::string& targetHost, int ownPort,
                     int targetPort) {
  return FirstMatchDecides(true, ownHost, targetHost, ownPort, targetPort);
}

Registry<TAccessRestriction> AccessRestrictions;

std::shared_mutex& AccessListsMutex() {
  static std::shared_mutex mu;
  return mu;
}

int FindAccessRestriction(const std::string& name) { return FindByName(AccessRestrictions, name); }

}  // namespace qv
