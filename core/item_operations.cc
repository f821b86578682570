// Item operations of the four kinds. The mechanics (name checks, the conflict
// walk, appending and changing in place) are written once below; the named
// operations at the end only say which fields a kind has.
#include "core/item_operations.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "access/access_restriction.h"
#include "base/log.h"
#include "base/text.h"
#include "core/item_kinds.h"
#include "mapper/own_address.h"
#include "mapper/port_mapper.h"
#include "platform/main_thread.h"
#include "proxy/proxy_server.h"
#include "resolver/domain_resolver.h"

namespace qv {

namespace {

// Defaults shared by the command line and the settings file.
constexpr int32_t kDefaultQueue = 15;
constexpr int32_t kDefaultLimit = 0;
constexpr int32_t kDefaultBuffer = 64;
constexpr int32_t kDefaultWait = 5;

// The global section of the settings file carries this name, so no item may.
constexpr const char* kReservedName = "quorvane";

using Kind = ItemKind;

const KindTraits& NamesOf(Kind kind) { return TraitsOf(kind); }

// The order in which adding or changing an item of a kind meets the others:
// its own registry first, so a clash with its own kind is the one reported.
constexpr std::array<Kind, 4> WalkOrder(Kind kind) {
  switch (kind) {
    case Kind::Proxy: return {Kind::Proxy, Kind::Mapper, Kind::Domain, Kind::Access};
    case Kind::Mapper: return {Kind::Mapper, Kind::Proxy, Kind::Domain, Kind::Access};
    case Kind::Domain: return {Kind::Domain, Kind::Proxy, Kind::Mapper, Kind::Access};
    case Kind::Access: break;
  }
  return {Kind::Access, Kind::Proxy, Kind::Mapper, Kind::Domain};
}

template <class T> constexpr Kind KindOf() { return Items<T>::kKind; }
template <class T> Registry<T>& ItemsOf() { return Items<T>::List(); }
template <class T> int FindByName(const std::string& name) { return Items<T>::Find(name); }

// Calls visit(index, item) for every item of the kind's registry in order
// until it returns true; returns whether one did.
template <class Visit>
bool VisitItems(Kind kind, Visit&& visit) {
  return WithKind(kind, [&](auto& registry) {
    for (size_t i = 0; i < registry.size(); ++i) {
      if (visit(static_cast<int>(i), *registry[i])) return true;
    }
    return false;
  });
}

struct Endpoint {
  std::string host;
  int32_t port = 0;
};

// The listening endpoint of the kinds that listen.
std::optional<Endpoint> ListenEndpoint(TProxyServer& p) {
  return Endpoint{p.Host().Get(), p.Port().Get()};
}
std::optional<Endpoint> ListenEndpoint(TPortMapper& m) {
  return Endpoint{m.OwnHost().Get(), m.OwnPort().Get()};
}
template <class T>
std::optional<Endpoint> ListenEndpoint(T&) { return std::nullopt; }

// What an item being added or changed shows the conflict walk.
struct Probe {
  Kind kind;
  std::string name;
  Endpoint own;     // listening endpoint (proxy, mapper) or rule's own side (access)
  Endpoint remote;  // rule's remote side (access)
  int skip = -1;    // the item being changed, in its own registry
  bool target = false;  // a rule on destinations (access)
};

bool HostsOverlap(const std::string& a, const std::string& b) {
  return IsAnyAddress(a) || IsAnyAddress(b) || a == b;
}

bool Listens(Kind kind) { return TraitsOf(kind).listens; }

// Does item (of kind met) hold the endpoint the probe wants?
template <class T>
bool EndpointClash(const Probe& probe, Kind met, T& item) {
  if (Listens(probe.kind) && Listens(met)) {
    const auto theirs = ListenEndpoint(item);
    return theirs && theirs->port == probe.own.port && HostsOverlap(theirs->host, probe.own.host);
  }
  if constexpr (std::is_same_v<T, TAccessRestriction>) {
    // Two rules on the same four values would only shadow each other.
    return probe.kind == Kind::Access && item.OwnHost().Get() == probe.own.host &&
           item.OwnPort().Get() == probe.own.port && item.RemHost().Get() == probe.remote.host &&
           item.RemPort().Get() == probe.remote.port && item.IsTarget().Get() == probe.target;
  }
  return false;
}

// The first conflict of the walk as its message, or nothing. Domain resolver
// names are held in lower case and compared as they are; every other name is
// folded first.
std::optional<std::string> FindConflict(const Probe& probe) {
  const bool exact = TraitsOf(probe.kind).nameIsDomain;
  const std::string wanted = exact ? probe.name : LowerText(probe.name);
  std::optional<std::string> conflict;
  for (Kind met : WalkOrder(probe.kind)) {
    const bool found = VisitItems(met, [&](int index, auto& item) {
      if (met == probe.kind && index == probe.skip) return false;
      const std::string stored = item.Name().Get();
      const std::string noun = NamesOf(met).noun;
      if ((TraitsOf(met).nameIsDomain ? stored : LowerText(stored)) == wanted) {
        conflict = "Specified name conflicts with existing " + noun + ": " + stored;
        return true;
      }
      if (EndpointClash(probe, met, item)) {
        conflict = "Specified port conflicts with existing " + noun + ": " + stored;
        return true;
      }
      return false;
    });
    if (found) break;
  }
  return conflict;
}

// The conflict walk's answers for a run of adds, kept up to date as items
// are appended: every name (names never repeat across the kinds, the walk
// sees to that) and every rule's values, each with its kind and position.
struct ConflictIndex {
  struct Held {
    Kind kind;
    size_t position;  // in its registry
    std::string stored;
  };
  std::unordered_map<std::string, Held> names;
  std::unordered_map<std::string, Held> rules;
  bool valid = true;
};
std::unique_ptr<ConflictIndex> g_conflictIndex;

std::string NameKey(Kind kind, const std::string& name) {
  return TraitsOf(kind).nameIsDomain ? name : LowerText(name);
}

std::string RuleKey(const std::string& ownHost, int32_t ownPort, const std::string& remHost,
                    int32_t remPort, bool target) {
  std::string key = ownHost;
  for (const std::string& part :
       {std::to_string(ownPort), remHost, std::to_string(remPort), std::string(target ? "1" : "0")}) {
    key += '\0';
    key += part;
  }
  return key;
}

void IndexItem(ConflictIndex& index, Kind kind, size_t position) {
  WithKind(kind, [&](auto& registry) {
    auto* item = registry[position].get();
    if (item == nullptr) return;
    const std::string stored = item->Name().Get();
    index.names.emplace(NameKey(kind, stored), ConflictIndex::Held{kind, position, stored});
    if constexpr (std::is_same_v<std::remove_pointer_t<decltype(item)>, TAccessRestriction>) {
      index.rules.emplace(RuleKey(item->OwnHost().Get(), item->OwnPort().Get(),
                                  item->RemHost().Get(), item->RemPort().Get(),
                                  item->IsTarget().Get()),
                          ConflictIndex::Held{kind, position, stored});
    }
  });
}

// The walk's first conflict for a new rule, from the index: the rules come
// first in its walk, so a rule on the same values comes before a name held
// by another kind, and within the rules the earlier one is met first.
std::optional<std::string> IndexedRuleConflict(const ConflictIndex& index, const Probe& probe) {
  const auto name = index.names.find(NameKey(probe.kind, probe.name));
  const auto rule = index.rules.find(
      RuleKey(probe.own.host, probe.own.port, probe.remote.host, probe.remote.port, probe.target));
  const ConflictIndex::Held* byName = name == index.names.end() ? nullptr : &name->second;
  const ConflictIndex::Held* byValues = rule == index.rules.end() ? nullptr : &rule->second;
  if (byValues && (!byName || byName->kind != Kind::Access || byValues->position < byName->position)) {
    return "Specified port conflicts with existing " + std::string(NamesOf(Kind::Access).noun) +
           ": " + byValues->stored;
  }
  if (byName) {
    return "Specified name conflicts with existing " + std::string(NamesOf(byName->kind).noun) +
           ": " + byName->stored;
  }
  return std::nullopt;
}

// Access checks read the rules from connection threads once servers run, so
// a rule is added or changed only through the main thread's facility.
template <class T, class Change>
void ApplyChange(Change&& change) {
  if constexpr (KindOf<T>() == Kind::Access) {
    RunOnMainThread([&] {
      change();
      AccessRulesChanged();  // a move keeps the list's size and storage
    });
  } else {
    change();
  }
}

// Adds a new item after a clean conflict walk, at position (the end when
// negative or past it); assign sets its fields.
template <class T, class Assign>
int AddItem(const Probe& probe, Assign&& assign, int position = -1) {
  Registry<T>& items = ItemsOf<T>();
  const size_t at = position < 0 || static_cast<size_t>(position) > items.size()
                        ? items.size()
                        : static_cast<size_t>(position);
  ConflictIndex* index = g_conflictIndex && g_conflictIndex->valid ? g_conflictIndex.get() : nullptr;
  if (index && at != items.size()) {
    index->valid = false;  // an insertion moves the positions it holds
    index = nullptr;
  }
  const auto conflict = index && probe.kind == Kind::Access ? IndexedRuleConflict(*index, probe)
                                                            : FindConflict(probe);
  if (conflict) {
    LogMainFailure(*conflict);
    return -1;
  }
  ApplyChange<T>([&] {
    auto item = std::make_unique<T>();
    assign(*item);
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
  });
  if (index) IndexItem(*index, KindOf<T>(), at);
  return static_cast<int>(at);
}

// Overwrites the fields of the item named oldName after a conflict walk that
// skips the item itself.
template <class T, class Assign>
bool ChangeItem(const std::string& oldName, Probe probe, Assign&& assign) {
  const int index = FindByName<T>(oldName);
  if (index < 0) {
    LogMainFailure(NotFoundText(NamesOf(KindOf<T>())) + oldName);
    return false;
  }
  probe.skip = index;
  if (g_conflictIndex) g_conflictIndex->valid = false;
  if (auto conflict = FindConflict(probe)) {
    LogMainFailure(*conflict);
    return false;
  }
  ApplyChange<T>([&] { assign(*ItemsOf<T>()[static_cast<size_t>(index)]); });
  return true;
}

// The checks every kind makes of a name: present and not reserved.
bool CheckName(Kind kind, const std::string& name) {
  const std::string title = NamesOf(kind).title;
  if (TrimText(name).empty()) {
    LogMainFailure(title + " name not specified");
    return false;
  }
  // Resolver names arrive lower-cased; the others are folded here.
  if ((TraitsOf(kind).nameIsDomain ? name : LowerText(name)) == kReservedName) {
    LogMainFailure(title + " name is reserved: " + name);
    return false;
  }
  return true;
}

// The checks of the kinds with endpoints, in the order the user meets them:
// name, own host, remote host, then the ports. remHost and remPort are absent
// for a proxy server.
bool ValidateEndpoints(Kind kind, const std::string& name, const std::string& ownHost,
                       const std::string& ownPort, const std::string* remHost,
                       const std::string* remPort) {
  const std::string title = NamesOf(kind).title;
  const std::string noun = NamesOf(kind).noun;
  const bool allowZero = kind == Kind::Access;  // port 0 means "any" in a rule
  if (!CheckName(kind, name)) return false;
  // A rule may name a subnet; a listener binds one address. Both are
  // checked by value, so a text that could never be an address is refused.
  if (kind == Kind::Access ? !IsAddressOrSubnetText(ownHost) : !IsIPText(ownHost)) {
    LogMainFailure("Invalid " + noun + " IP address specified: " + ownHost);
    return false;
  }
  if (remHost && remHost->empty()) {
    LogMainFailure("Invalid " + noun + " IP address or domain specified: " + *remHost);
    return false;
  }
  // A rule on a host no peer can have would silently never match: a deny
  // rule that fails open.
  if (kind == Kind::Access && !IsAddressOrSubnetText(*remHost) && !IsHostNameText(*remHost)) {
    LogMainFailure("Invalid " + noun + " IP address or domain specified: " + *remHost +
                   " (an IP address, a subnet such as 10.0.0.0/8 or a host name is expected)");
    return false;
  }
  for (const std::string* port : {&ownPort, remPort}) {
    if (port && !IsValidPort(*port, allowZero)) {
      LogMainFailure("Invalid " + noun + " port number specified: " + *port);
      return false;
    }
  }
  return true;
}

int32_t IntOr(const std::string& text, int32_t fallback) { return StrToIntDef(text, fallback); }

// The settings every listening item has, with their defaults.
void AssignServing(net::ServingItem& item, const ServingValues& v) {
  item.Secure().Set(IntOr(v.secure, 0));
  item.IsEnable().Set(StrToBoolDef(v.enable, true));
  item.Queue().Set(IntOr(v.queue, kDefaultQueue));
  item.Limit().Set(IntOr(v.limit, kDefaultLimit));
  item.Buffer().Set(IntOr(v.buffer, kDefaultBuffer));
  item.Wait().Set(IntOr(v.wait, kDefaultWait));
}

Probe ListeningProbe(Kind kind, const std::string& name, const std::string& host,
                     const std::string& port) {
  return Probe{kind, name, Endpoint{host, IntOr(port, 0)}, Endpoint{}, -1, false};
}

}  // namespace

int SecureFromWord(const std::string& word) {
  static constexpr const char* kWords[] = {"tls10", "tls11", "tls12", "tls13"};
  for (int i = 0; i < 4; ++i) {
    if (word == kWords[i]) return i + 1;
  }
  return 0;
}

std::string SecureWord(int value) {
  return value == 0 ? "none" : "tls1" + std::to_string(value - 1);
}

// ---- Proxy servers ----

bool ValidateProxyServer(const std::string& name, const std::string& host,
                         const std::string& port) {
  return ValidateEndpoints(Kind::Proxy, name, host, port, nullptr, nullptr);
}

// A login needs both halves: a user without a password would let everyone in
// while the listing suggests otherwise, and a password alone asks no one.
std::string ProxyLoginFault(const std::string& user, const std::string& pass) {
  if (!user.empty() && pass.empty()) return "A user needs a password";
  if (user.empty() && !pass.empty()) return "A password needs a user";
  return {};
}

namespace {
auto AssignProxy(const ProxyServerValues& v) {
  return [v](TProxyServer& p) {
    p.Name().Set(v.name);
    p.Host().Set(v.host);
    p.Port().Set(IntOr(v.port, 0));
    p.IsFive().Set(StrToBoolDef(v.isFive, true));
    p.IsFour().Set(StrToBoolDef(v.isFour, true));
    p.IsHTTP().Set(StrToBoolDef(v.isHTTP, false));
    p.User().Set(v.user);
    p.Pass().Set(v.pass);
    AssignServing(p, v.serving);
  };
}
}  // namespace

int AddProxyServer(const ProxyServerValues& v) {
  return AddItem<TProxyServer>(ListeningProbe(Kind::Proxy, v.name, v.host, v.port),
                               AssignProxy(v));
}

bool ChangeProxyServer(const std::string& oldName, const ProxyServerValues& v) {
  return ChangeItem<TProxyServer>(oldName, ListeningProbe(Kind::Proxy, v.name, v.host, v.port),
                                  AssignProxy(v));
}

// ---- Port mappers ----

bool ValidatePortMapper(const std::string& name, const std::string& ownHost,
                        const std::string& ownPort, const std::string& remHost,
                        const std::string& remPort) {
  return ValidateEndpoints(Kind::Mapper, name, ownHost, ownPort, &remHost, &remPort) &&
         CheckMapperRemote(ownHost, ownPort, remHost, remPort);
}

namespace {
// An IP address is forwarded to directly; any other remote host is a domain
// whose address a resolver supplies. A new domain leaves MapHost alone: it is
// where the resolver puts the address.
auto AssignMapper(const PortMapperValues& v) {
  return [v](TPortMapper& m) {
    m.Name().Set(v.name);
    m.OwnHost().Set(v.ownHost);
    m.OwnPort().Set(IntOr(v.ownPort, 0));
    if (IsIPText(v.remHost)) {
      m.MapHost().Set(v.remHost);
      m.Domain().Set("");
    } else {
      m.Domain().Set(v.remHost);
    }
    m.MapPort().Set(IntOr(v.remPort, 0));
    m.IsTCP().Set(StrToBoolDef(v.isTCP, true));
    m.IsUDP().Set(StrToBoolDef(v.isUDP, true));
    AssignServing(m, v.serving);
  };
}
}  // namespace

int AddPortMapper(const PortMapperValues& v) {
  return AddItem<TPortMapper>(ListeningProbe(Kind::Mapper, v.name, v.ownHost, v.ownPort),
                              AssignMapper(v));
}

bool ChangePortMapper(const std::string& oldName, const PortMapperValues& v) {
  return ChangeItem<TPortMapper>(
      oldName, ListeningProbe(Kind::Mapper, v.name, v.ownHost, v.ownPort), AssignMapper(v));
}

// ---- Domain resolvers ----

bool ValidateDomainResolver(const std::string& name) {
  if (!CheckName(Kind::Domain, name)) return false;
  if (IsIPText(name)) {
    LogMainFailure("Invalid domain resolver name specified: " + name);
    return false;
  }
  return true;
}

namespace {
auto AssignResolver(const DomainResolverValues& v) {
  return [v](TDomainResolver& r) {
    r.IsEnable().Set(StrToBoolDef(v.enable, true));
    r.IsFour().Set(StrToBoolDef(v.isFour, true));
    r.Name().Set(v.name);
    r.Wait().Set(IntOr(v.wait, kDefaultResolverWait));
  };
}
Probe NameProbe(Kind kind, const std::string& name) { return Probe{kind, name, {}, {}, -1, false}; }
}  // namespace

int AddDomainResolver(const DomainResolverValues& v) {
  return AddItem<TDomainResolver>(NameProbe(Kind::Domain, v.name), AssignResolver(v));
}

bool ChangeDomainResolver(const std::string& oldName, const DomainResolverValues& v) {
  return ChangeItem<TDomainResolver>(oldName, NameProbe(Kind::Domain, v.name),
                                     AssignResolver(v));
}

// ---- Access restrictions ----

bool IsHostNameText(const std::string& text) {
  std::string_view name = text;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  while (true) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  // A name whose last label is all digits reads as an address ("127.1").
  for (char c : last) {
    if (c < '0' || c > '9') return true;
  }
  return false;
}

bool ValidateAccessRestriction(const std::string& name, const std::string& ownHost,
                               const std::string& ownPort, const std::string& remHost,
                               const std::string& remPort) {
  return ValidateEndpoints(Kind::Access, name, ownHost, ownPort, &remHost, &remPort);
}

namespace {
Probe RuleProbe(const AccessRestrictionValues& v) {
  return Probe{Kind::Access, v.name, Endpoint{v.ownHost, IntOr(v.ownPort, 0)},
               Endpoint{v.remHost, IntOr(v.remPort, 0)}, -1, StrToBoolDef(v.isTarget, false)};
}

auto AssignRule(const AccessRestrictionValues& v) {
  return [v](TAccessRestriction& a) {
    a.IsEnable().Set(StrToBoolDef(v.enable, true));
    a.IsAllow().Set(StrToBoolDef(v.allow, true));
    a.IsTarget().Set(StrToBoolDef(v.isTarget, false));
    a.Name().Set(v.name);
    a.OwnHost().Set(v.ownHost);
    a.OwnPort().Set(IntOr(v.ownPort, 0));
    a.RemHost().Set(v.remHost);
    a.RemPort().Set(IntOr(v.remPort, 0));
  };
}
}  // namespace

ConflictIndexScope::ConflictIndexScope() {
  if (g_conflictIndex) return;
  auto index = std::make_unique<ConflictIndex>();
  for (Kind kind : {Kind::Proxy, Kind::Mapper, Kind::Domain, Kind::Access}) {
    const size_t count = WithKind(kind, [](auto& registry) { return registry.size(); });
    for (size_t i = 0; i < count; ++i) IndexItem(*index, kind, i);
  }
  g_conflictIndex = std::move(index);
  owner_ = true;
}

ConflictIndexScope::~ConflictIndexScope() {
  if (owner_) g_conflictIndex.reset();
}

int FindRulePlace(const std::string& before) {
  return FindByNameIgnoringCase(AccessRestrictions, before);
}

int NewAccessRestriction(const AccessRestrictionValues& v, const std::string& before) {
  const int position = before.empty() ? -1 : FindRulePlace(before);
  return AddItem<TAccessRestriction>(RuleProbe(v), AssignRule(v), position);
}

bool EditAccessRestriction(const std::string& oldName, const AccessRestrictionValues& v) {
  return ChangeItem<TAccessRestriction>(oldName, RuleProbe(v), AssignRule(v));
}

bool MoveAccessRestriction(const std::string& name, const std::string& before) {
  const int from = FindAccessRestriction(name);
  if (from < 0) {
    LogMainFailure(NotFoundText(TraitsOf(Kind::Access)) + name);
    return false;
  }
  const int place = FindRulePlace(before);
  if (place < 0) {
    LogMainFailure("Access restriction to place before not found: " + before);
    return false;
  }
  if (place == from) return true;
  if (g_conflictIndex) g_conflictIndex->valid = false;
  ApplyChange<TAccessRestriction>([&] {
    auto& rules = AccessRestrictions;
    auto moved = std::move(rules[static_cast<size_t>(from)]);
    rules.erase(rules.begin() + from);
    const int to = FindRulePlace(before);
    rules.insert(rules.begin() + to, std::move(moved));
  });
  return true;
}

}  // namespace qv
