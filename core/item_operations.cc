// Item operations of the four kinds. The mechanics (name checks, the conflict
// walk, appending and changing in place) are written once below; the named
// operations at the end only say which fields a kind has.
#include "core/item_operations.h"

#include <array>
#include <memory>
#include <optional>

#include "access/access_restriction.h"
#include "base/log.h"
#include "base/text.h"
#include "core/registries.h"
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

enum class Kind { Proxy, Mapper, Domain, Access };

struct KindNames {
  const char* title;  // starts a validation message: "Proxy server name ..."
  const char* noun;   // ends a conflict message: "... existing proxy server: "
};

constexpr KindNames kNames[] = {
    {"Proxy server", "proxy server"},
    {"Port mapper", "port mapper"},
    {"Domain resolver", "domain resolver"},
    {"Access restriction", "access restriction"},
};

const KindNames& NamesOf(Kind kind) { return kNames[static_cast<int>(kind)]; }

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

template <class T> constexpr Kind KindOf();
template <> constexpr Kind KindOf<TProxyServer>() { return Kind::Proxy; }
template <> constexpr Kind KindOf<TPortMapper>() { return Kind::Mapper; }
template <> constexpr Kind KindOf<TDomainResolver>() { return Kind::Domain; }
template <> constexpr Kind KindOf<TAccessRestriction>() { return Kind::Access; }

template <class T> Registry<T>& ItemsOf();
template <> Registry<TProxyServer>& ItemsOf() { return ProxyServers; }
template <> Registry<TPortMapper>& ItemsOf() { return PortMappers; }
template <> Registry<TDomainResolver>& ItemsOf() { return DomainResolvers; }
template <> Registry<TAccessRestriction>& ItemsOf() { return AccessRestrictions; }

template <class T> int FindByName(const std::string& name);
template <> int FindByName<TProxyServer>(const std::string& n) { return FindProxyServer(n); }
template <> int FindByName<TPortMapper>(const std::string& n) { return FindPortMapper(n); }
template <> int FindByName<TDomainResolver>(const std::string& n) { return FindDomainResolver(n); }
template <> int FindByName<TAccessRestriction>(const std::string& n) {
  return FindAccessRestriction(n);
}

// Calls visit(index, item) for every item of the kind's registry in order
// until it returns true; returns whether one did.
template <class Visit>
bool VisitItems(Kind kind, Visit&& visit) {
  auto walk = [&](auto& registry) {
    for (size_t i = 0; i < registry.size(); ++i) {
      if (visit(static_cast<int>(i), *registry[i])) return true;
    }
    return false;
  };
  switch (kind) {
    case Kind::Proxy: return walk(ProxyServers);
    case Kind::Mapper: return walk(PortMappers);
    case Kind::Domain: return walk(DomainResolvers);
    case Kind::Access: return walk(AccessRestrictions);
  }
  return false;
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
};

bool HostsOverlap(const std::string& a, const std::string& b) {
  return IsAnyAddress(a) || IsAnyAddress(b) || a == b;
}

bool Listens(Kind kind) { return kind == Kind::Proxy || kind == Kind::Mapper; }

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
           item.RemPort().Get() == probe.remote.port;
  }
  return false;
}

// The first conflict of the walk as its message, or nothing. Domain resolver
// names are held in lower case and compared as they are; every other name is
// folded first.
std::optional<std::string> FindConflict(const Probe& probe) {
  const std::string wanted = probe.kind == Kind::Domain ? probe.name : LowerText(probe.name);
  std::optional<std::string> conflict;
  for (Kind met : WalkOrder(probe.kind)) {
    const bool found = VisitItems(met, [&](int index, auto& item) {
      if (met == probe.kind && index == probe.skip) return false;
      const std::string stored = item.Name().Get();
      const std::string noun = NamesOf(met).noun;
      if ((met == Kind::Domain ? stored : LowerText(stored)) == wanted) {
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

// Access checks read the rules from connection threads once servers run, so
// a rule is added or changed only through the main thread's facility.
template <class T, class Change>
void ApplyChange(Change&& change) {
  if constexpr (KindOf<T>() == Kind::Access) {
    RunOnMainThread(change);
  } else {
    change();
  }
}

// Appends a new item after a clean conflict walk; assign sets its fields.
template <class T, class Assign>
int AddItem(const Probe& probe, Assign&& assign) {
  if (auto conflict = FindConflict(probe)) {
    LogMainError(*conflict);
    return -1;
  }
  Registry<T>& items = ItemsOf<T>();
  ApplyChange<T>([&] {
    auto item = std::make_unique<T>();
    assign(*item);
    items.push_back(std::move(item));
  });
  return static_cast<int>(items.size() - 1);
}

// Overwrites the fields of the item named oldName after a conflict walk that
// skips the item itself.
template <class T, class Assign>
bool ChangeItem(const std::string& oldName, Probe probe, Assign&& assign) {
  const int index = FindByName<T>(oldName);
  if (index < 0) {
    LogMainError(std::string("Requested ") + NamesOf(KindOf<T>()).noun + " not found: " + oldName);
    return false;
  }
  probe.skip = index;
  if (auto conflict = FindConflict(probe)) {
    LogMainError(*conflict);
    return false;
  }
  ApplyChange<T>([&] { assign(*ItemsOf<T>()[static_cast<size_t>(index)]); });
  return true;
}

// The checks every kind makes of a name: present and not reserved.
bool CheckName(Kind kind, const std::string& name) {
  const std::string title = NamesOf(kind).title;
  if (TrimText(name).empty()) {
    LogMainError(title + " name not specified");
    return false;
  }
  // Resolver names arrive lower-cased; the others are folded here.
  if ((kind == Kind::Domain ? name : LowerText(name)) == kReservedName) {
    LogMainError(title + " name is reserved: " + name);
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
  if (!IsIPText(ownHost)) {
    LogMainError("Invalid " + noun + " IP address specified: " + ownHost);
    return false;
  }
  if (remHost && remHost->empty()) {
    LogMainError("Invalid " + noun + " IP address or domain specified: " + *remHost);
    return false;
  }
  for (const std::string* port : {&ownPort, remPort}) {
    if (port && !IsValidPort(*port, allowZero)) {
      LogMainError("Invalid " + noun + " port number specified: " + *port);
      return false;
    }
  }
  return true;
}

int32_t IntOr(const std::string& text, int32_t fallback) { return StrToIntDef(text, fallback); }

// The settings every listening item has, with their defaults.
template <class T>
void AssignServing(T& item, const std::string& secure, const std::string& enable,
                   const std::string& queue, const std::string& limit,
                   const std::string& buffer, const std::string& wait) {
  item.Secure().Set(IntOr(secure, 0));
  item.IsEnable().Set(StrToBoolDef(enable, true));
  item.Queue().Set(IntOr(queue, kDefaultQueue));
  item.Limit().Set(IntOr(limit, kDefaultLimit));
  item.Buffer().Set(IntOr(buffer, kDefaultBuffer));
  item.Wait().Set(IntOr(wait, kDefaultWait));
}

Probe ListeningProbe(Kind kind, const std::string& name, const std::string& host,
                     const std::string& port) {
  return Probe{kind, name, Endpoint{host, IntOr(port, 0)}, Endpoint{}, -1};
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

namespace {
auto AssignProxy(const std::string& name, const std::string& host, const std::string& port,
                 const std::string& isFive, const std::string& isFour,
                 const std::string& isHTTP, const std::string& user, const std::string& pass,
                 const std::string& secure, const std::string& enable,
                 const std::string& queue, const std::string& limit,
                 const std::string& buffer, const std::string& wait) {
  return [=](TProxyServer& p) {
    p.Name().Set(name);
    p.Host().Set(host);
    p.Port().Set(IntOr(port, 0));
    p.IsFive().Set(StrToBoolDef(isFive, true));
    p.IsFour().Set(StrToBoolDef(isFour, true));
    p.IsHTTP().Set(StrToBoolDef(isHTTP, false));
    p.User().Set(user);
    p.Pass().Set(pass);
    AssignServing(p, secure, enable, queue, limit, buffer, wait);
  };
}
}  // namespace

int AddProxyServer(const std::string& name, const std::string& host, const std::string& port,
                   const std::string& isFive, const std::string& isFour,
                   const std::string& isHTTP, const std::string& user,
                   const std::string& pass, const std::string& secure,
                   const std::string& enable, const std::string& queue,
                   const std::string& limit, const std::string& buffer,
                   const std::string& wait) {
  return AddItem<TProxyServer>(
      ListeningProbe(Kind::Proxy, name, host, port),
      AssignProxy(name, host, port, isFive, isFour, isHTTP, user, pass, secure, enable, queue,
                  limit, buffer, wait));
}

bool ChangeProxyServer(const std::string& oldName, const std::string& name,
                       const std::string& host, const std::string& port,
                       const std::string& isFive, const std::string& isFour,
                       const std::string& isHTTP, const std::string& user,
                       const std::string& pass, const std::string& secure,
                       const std::string& enable, const std::string& queue,
                       const std::string& limit, const std::string& buffer,
                       const std::string& wait) {
  return ChangeItem<TProxyServer>(
      oldName, ListeningProbe(Kind::Proxy, name, host, port),
      AssignProxy(name, host, port, isFive, isFour, isHTTP, user, pass, secure, enable, queue,
                  limit, buffer, wait));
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
auto AssignMapper(const std::string& name, const std::string& ownHost,
                  const std::string& ownPort, const std::string& remHost,
                  const std::string& remPort, const std::string& isTCP,
                  const std::string& isUDP, const std::string& secure,
                  const std::string& enable, const std::string& queue,
                  const std::string& limit, const std::string& buffer,
                  const std::string& wait) {
  return [=](TPortMapper& m) {
    m.Name().Set(name);
    m.OwnHost().Set(ownHost);
    m.OwnPort().Set(IntOr(ownPort, 0));
    if (IsIPText(remHost)) {
      m.MapHost().Set(remHost);
      m.Domain().Set("");
    } else {
      m.Domain().Set(remHost);
    }
    m.MapPort().Set(IntOr(remPort, 0));
    m.IsTCP().Set(StrToBoolDef(isTCP, true));
    m.IsUDP().Set(StrToBoolDef(isUDP, true));
    AssignServing(m, secure, enable, queue, limit, buffer, wait);
  };
}
}  // namespace

int AddPortMapper(const std::string& name, const std::string& ownHost,
                  const std::string& ownPort, const std::string& remHost,
                  const std::string& remPort, const std::string& isTCP,
                  const std::string& isUDP, const std::string& secure,
                  const std::string& enable, const std::string& queue,
                  const std::string& limit, const std::string& buffer,
                  const std::string& wait) {
  return AddItem<TPortMapper>(
      ListeningProbe(Kind::Mapper, name, ownHost, ownPort),
      AssignMapper(name, ownHost, ownPort, remHost, remPort, isTCP, isUDP, secure, enable,
                   queue, limit, buffer, wait));
}

bool ChangePortMapper(const std::string& oldName, const std::string& name,
                      const std::string& ownHost, const std::string& ownPort,
                      const std::string& remHost, const std::string& remPort,
                      const std::string& isTCP, const std::string& isUDP,
                      const std::string& secure, const std::string& enable,
                      const std::string& queue, const std::string& limit,
                      const std::string& buffer, const std::string& wait) {
  return ChangeItem<TPortMapper>(
      oldName, ListeningProbe(Kind::Mapper, name, ownHost, ownPort),
      AssignMapper(name, ownHost, ownPort, remHost, remPort, isTCP, isUDP, secure, enable,
                   queue, limit, buffer, wait));
}

// ---- Domain resolvers ----

bool ValidateDomainResolver(const std::string& name) {
  if (!CheckName(Kind::Domain, name)) return false;
  if (IsIPText(name)) {
    LogMainError("Invalid domain resolver name specified: " + name);
    return false;
  }
  return true;
}

namespace {
auto AssignResolver(const std::string& name, const std::string& isFour,
                    const std::string& enable, const std::string& wait) {
  return [=](TDomainResolver& r) {
    r.IsEnable().Set(StrToBoolDef(enable, true));
    r.IsFour().Set(StrToBoolDef(isFour, true));
    r.Name().Set(name);
    r.Wait().Set(IntOr(wait, kDefaultWait));
  };
}
Probe NameProbe(Kind kind, const std::string& name) { return Probe{kind, name, {}, {}, -1}; }
}  // namespace

int AddDomainResolver(const std::string& name, const std::string& isFour,
                      const std::string& enable, const std::string& wait) {
  return AddItem<TDomainResolver>(NameProbe(Kind::Domain, name),
                                  AssignResolver(name, isFour, enable, wait));
}

bool ChangeDomainResolver(const std::string& oldName, const std::string& name,
                          const std::string& isFour, const std::string& enable,
                          const std::string& wait) {
  return ChangeItem<TDomainResolver>(oldName, NameProbe(Kind::Domain, name),
                                     AssignResolver(name, isFour, enable, wait));
}

// ---- Access restrictions ----

bool ValidateAccessRestriction(const std::string& name, const std::string& ownHost,
                               const std::string& ownPort, const std::string& remHost,
                               const std::string& remPort) {
  return ValidateEndpoints(Kind::Access, name, ownHost, ownPort, &remHost, &remPort);
}

namespace {
Probe RuleProbe(const std::string& name, const std::string& ownHost, const std::string& ownPort,
                const std::string& remHost, const std::string& remPort) {
  return Probe{Kind::Access, name, Endpoint{ownHost, IntOr(ownPort, 0)},
               Endpoint{remHost, IntOr(remPort, 0)}, -1};
}

auto AssignRule(const std::string& name, const std::string& ownHost, const std::string& ownPort,
                const std::string& remHost, const std::string& remPort,
                const std::string& enable, const std::string& allow) {
  return [=](TAccessRestriction& a) {
    a.IsEnable().Set(StrToBoolDef(enable, true));
    a.IsAllow().Set(StrToBoolDef(allow, true));
    a.Name().Set(name);
    a.OwnHost().Set(ownHost);
    a.OwnPort().Set(IntOr(ownPort, 0));
    a.RemHost().Set(remHost);
    a.RemPort().Set(IntOr(remPort, 0));
  };
}
}  // namespace

int NewAccessRestriction(const std::string& AName, const std::string& AOwnHost,
                         const std::string& AOwnPort, const std::string& ARemHost,
                         const std::string& ARemPort, const std::string& AEnable,
                         const std::string& AAllow) {
  return AddItem<TAccessRestriction>(
      RuleProbe(AName, AOwnHost, AOwnPort, ARemHost, ARemPort),
      AssignRule(AName, AOwnHost, AOwnPort, ARemHost, ARemPort, AEnable, AAllow));
}

bool EditAccessRestriction(const std::string& oldName, const std::string& AName,
                           const std::string& AOwnHost, const std::string& AOwnPort,
                           const std::string& ARemHost, const std::string& ARemPort,
                           const std::string& AEnable, const std::string& AAllow) {
  return ChangeItem<TAccessRestriction>(
      oldName, RuleProbe(AName, AOwnHost, AOwnPort, ARemHost, ARemPort),
      AssignRule(AName, AOwnHost, AOwnPort, ARemHost, ARemPort, AEnable, AAllow));
}

}  // namespace qv
