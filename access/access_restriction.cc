// Access checks over the AccessRestrictions registry: the first enabled rule
// of the right kind (peer or target) that matches decides; no match allows.
// The checks read a compiled copy of the rules, made again after a change:
// host texts parsed once, and rules on single addresses in hash buckets.
#include "access/access_restriction.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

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

// An address of a check: its text and, when it is one, its value.
struct Queried {
  const std::string& text;
  std::optional<Address> value;
};

Queried Query(const std::string& text) { return Queried{text, ParseAddress(text)}; }

// Two addresses are the same. The unspecified address never matches
// anything: as typed it means "every address", and no peer or target
// spelling of it may pass as a concrete one. A text that is no address
// (a legacy spelling inet_pton refuses) only equals itself.
bool SameAddress(const Queried& a, const Queried& b) {
  if (!a.value || !b.value) return a.text == b.text && !IsAnyAddress(a.text);
  return !IsUnspecified(*a.value) && *a.value == *b.value;
}

bool SameAddress(const std::string& a, const std::string& b) {
  return SameAddress(Query(a), Query(b));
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

// How a rule's host text matches an address, decided once when the rules
// are compiled; Match gives the same answers as reading the text each time.
struct HostMatch {
  enum class Kind : uint8_t {
    Any,       // "0.0.0.0" or "::": every address
    Subnet,    // prefix form
    Single,    // an address text; `address` when inet_pton reads it
    Resolver,  // anything else, on the remote side: a domain resolver's name
    Never,     // anything else, on the own side
  };
  Kind kind = Kind::Never;
  Subnet subnet{};
  std::optional<Address> address;
  std::string text;  // kept where Match reads it: legacy spellings, resolver names
};

HostMatch CompileHost(const std::string& text, bool remote) {
  HostMatch m;
  if (IsAnyAddress(text)) {
    m.kind = HostMatch::Kind::Any;
  } else if (const std::optional<Subnet> subnet = ParseSubnet(text)) {
    m.kind = HostMatch::Kind::Subnet;
    m.subnet = *subnet;
  } else if (std::optional<Address> a = ParseAddress(text); a || IsIPText(text)) {
    m.kind = HostMatch::Kind::Single;
    m.address = a;
    if (!a) m.text = text;  // a spelling only its own text equals
  } else {
    m.kind = remote ? HostMatch::Kind::Resolver : HostMatch::Kind::Never;
    if (remote) m.text = text;
  }
  return m;
}

// A rule naming a domain resolver: the resolver's last answer stands for
// the domain. No lookup happens here: the check must never block.
bool MatchResolver(const std::string& name, const Queried& peer) {
  const int index = FindDomainResolver(name);
  if (index < 0) return false;
  TDomainResolver* resolver = DomainResolvers[static_cast<size_t>(index)].get();
  if (resolver == nullptr || !resolver->IsEnable().Get()) return false;
  const std::string host = resolver->Host().Get();
  // A resolver that has not answered yet matches nobody.
  return !host.empty() && SameAddress(Query(host), peer);
}

bool Match(const HostMatch& m, const Queried& q) {
  switch (m.kind) {
    case HostMatch::Kind::Any: return true;
    case HostMatch::Kind::Subnet: return q.value && InSubnet(*q.value, m.subnet);
    case HostMatch::Kind::Single:
      // An address by value; a spelling inet_pton refuses only as its text
      // (the text of an address that parses never equals one that does not).
      if (m.address) return q.value && !IsUnspecified(*m.address) && *m.address == *q.value;
      return m.text == q.text && !IsAnyAddress(m.text);
    case HostMatch::Kind::Resolver: return MatchResolver(m.text, q);
    case HostMatch::Kind::Never: break;
  }
  return false;
}

struct CompiledRule {
  size_t position = 0;  // in AccessRestrictions
  HostMatch own;
  int32_t ownPort = 0;
  HostMatch remote;
  int32_t remotePort = 0;
  bool allow = false;
};

// A prefix length and an address with the bits below it cleared: the key
// under which a rule on that subnet (or, at 128 bits, that one address)
// waits for the addresses it can match.
struct PrefixKey {
  int bits = 0;
  Address masked{};
  bool operator==(const PrefixKey&) const = default;
};

Address Masked(const Address& a, int bits) {
  Address m{};
  const size_t whole = static_cast<size_t>(bits / 8);
  std::memcpy(m.data(), a.data(), whole);
  if (const int rest = bits % 8; rest != 0) {
    m[whole] = static_cast<uint8_t>(a[whole] & (0xFF << (8 - rest)));
  }
  return m;
}

struct PrefixKeyHash {
  size_t operator()(const PrefixKey& k) const {
    uint64_t x, y;
    std::memcpy(&x, k.masked.data(), sizeof x);
    std::memcpy(&y, k.masked.data() + sizeof x, sizeof y);
    return std::hash<uint64_t>()(x ^ (y * 0x9E3779B97F4A7C15ULL) ^ static_cast<uint64_t>(k.bits));
  }
};

constexpr int kAddressBits = 128;

// The enabled rules of one kind (peer or target). A rule whose remote side
// is a subnet or one concrete address can match only addresses under that
// prefix, so it waits in the prefix's bucket; every other rule is in
// `ordered`. Both keep the list's order, and a check looks into one bucket
// per prefix length in use: a block list of thousands of addresses or
// networks costs a connection a few look-ups.
struct RuleSet {
  std::unordered_map<PrefixKey, std::vector<CompiledRule>, PrefixKeyHash> byPrefix;
  std::vector<int> prefixLengths;  // those in use, each once
  std::vector<CompiledRule> ordered;

  void Add(CompiledRule rule) {
    std::optional<PrefixKey> key;
    if (rule.remote.kind == HostMatch::Kind::Subnet) {
      key = PrefixKey{rule.remote.subnet.bits, Masked(rule.remote.subnet.base, rule.remote.subnet.bits)};
    } else if (const std::optional<Address>& a = rule.remote.address;
               rule.remote.kind == HostMatch::Kind::Single && a && !IsUnspecified(*a)) {
      key = PrefixKey{kAddressBits, *a};
    }
    if (!key) {
      ordered.push_back(std::move(rule));
      return;
    }
    if (std::find(prefixLengths.begin(), prefixLengths.end(), key->bits) == prefixLengths.end()) {
      prefixLengths.push_back(key->bits);
    }
    byPrefix[*key].push_back(std::move(rule));
  }

  // The first rule in list order that matches, or null.
  const CompiledRule* FirstMatch(const Queried& own, int ownPort, const Queried& remote,
                                 int remotePort) const {
    const auto matches = [&](const CompiledRule& r) {
      return (r.ownPort == 0 || r.ownPort == ownPort) &&
             (r.remotePort == 0 || r.remotePort == remotePort) && Match(r.own, own) &&
             Match(r.remote, remote);
    };
    const CompiledRule* first = nullptr;
    // A remote that is no address value matches no bucket's rule: they all
    // need one.
    if (remote.value) {
      for (const int bits : prefixLengths) {
        const auto it = byPrefix.find(PrefixKey{bits, Masked(*remote.value, bits)});
        if (it == byPrefix.end()) continue;
        for (const CompiledRule& r : it->second) {
          if (first && r.position > first->position) break;
          if (matches(r)) {
            first = &r;
            break;
          }
        }
      }
    }
    for (const CompiledRule& r : ordered) {
      if (first && r.position > first->position) break;
      if (matches(r)) return &r;
    }
    return first;
  }
};

// The compiled rules and what they were compiled from. The list's storage
// and size catch entries added or removed; the change count catches a field
// set and anything that said AccessRulesChanged().
struct RuleTables {
  uint64_t changes = 0;
  const void* storage = nullptr;
  size_t size = 0;
  RuleSet peer;
  RuleSet target;
};

std::atomic<uint64_t> g_ruleChanges{1};
std::atomic<uint64_t> g_compilations{0};

struct TableCache {
  std::mutex mu;  // guards tables
  std::shared_ptr<const RuleTables> tables;
  // One thread compiles while the others that need the new rules wait for
  // it: a burst of connections after a change compiles them once.
  std::mutex compiling;
};

TableCache& Cache() {
  static TableCache cache;
  return cache;
}

std::shared_ptr<const RuleTables> Compile() {
  g_compilations.fetch_add(1);
  auto t = std::make_shared<RuleTables>();
  // Read before the fields: a change made meanwhile leaves this out of date.
  t->changes = g_ruleChanges.load();
  t->storage = AccessRestrictions.data();
  t->size = AccessRestrictions.size();
  for (size_t i = 0; i < AccessRestrictions.size(); ++i) {
    TAccessRestriction* rule = AccessRestrictions[i].get();
    if (rule == nullptr || !rule->IsEnable().Get()) continue;
    CompiledRule r;
    r.position = i;
    r.own = CompileHost(rule->OwnHost().Get(), false);
    r.ownPort = rule->OwnPort().Get();
    r.remote = CompileHost(rule->RemHost().Get(), true);
    r.remotePort = rule->RemPort().Get();
    r.allow = rule->IsAllow().Get();
    (rule->IsTarget().Get() ? t->target : t->peer).Add(std::move(r));
  }
  return t;
}

// The compiled rules for the list as it is now. Callers hold
// AccessListsMutex shared, so the list itself does not change meanwhile.
std::shared_ptr<const RuleTables> CurrentTables() {
  TableCache& cache = Cache();
  const auto fresh = [](const RuleTables& t) {
    return t.changes == g_ruleChanges.load() && t.storage == AccessRestrictions.data() &&
           t.size == AccessRestrictions.size();
  };
  const auto current = [&]() -> std::shared_ptr<const RuleTables> {
    std::scoped_lock lock(cache.mu);
    if (cache.tables && fresh(*cache.tables)) return cache.tables;
    return nullptr;
  };
  if (auto tables = current()) return tables;
  std::scoped_lock compiling(cache.compiling);
  if (auto tables = current()) return tables;  // compiled while this one waited
  std::shared_ptr<const RuleTables> compiled = Compile();
  std::scoped_lock lock(cache.mu);
  cache.tables = compiled;
  return compiled;
}

// The one walk behind both checks.
bool FirstMatchDecides(bool targetRules, const Queried& own, const Queried& remote, int ownPort,
                       int remotePort) {
  // A reload may replace rules and resolvers; it waits for this check to end.
  std::shared_lock lists(AccessListsMutex());
  const std::shared_ptr<const RuleTables> tables = CurrentTables();
  const RuleSet& rules = targetRules ? tables->target : tables->peer;
  const CompiledRule* first = rules.FirstMatch(own, ownPort, remote, remotePort);
  return first == nullptr || first->allow;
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
  // Anything else names a domain resolver.
  return MatchResolver(ruleHost, Query(peer));
}

bool IsConnectionAllowed(const std::string& ownHost, const std::string& remoteHost,
                         int ownPort, int remotePort) {
  const Queried own = Query(ownHost);
  const Queried remote = Query(remoteHost);
  // A peer on the item's own configured address is always served.
  if (SameAddress(own, remote)) return true;
  return FirstMatchDecides(false, own, remote, ownPort, remotePort);
}

bool IsTargetAllowed(const std::string& ownHost, const std::string& targetHost, int ownPort,
                     int targetPort) {
  return FirstMatchDecides(true, Query(ownHost), Query(targetHost), ownPort, targetPort);
}

Registry<TAccessRestriction> AccessRestrictions;

void AccessRulesChanged() { g_ruleChanges.fetch_add(1); }

void PrepareAccessChecks() { (void)CurrentTables(); }

uint64_t AccessRuleCompilations() { return g_compilations.load(); }

std::shared_mutex& AccessListsMutex() {
  static std::shared_mutex mu;
  return mu;
}

int FindAccessRestriction(const std::string& name) { return FindByName(AccessRestrictions, name); }

}  // namespace qv
