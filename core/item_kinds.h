// The four item kinds in one table: what each is called on the command line,
// in the settings file, in messages and in the listing, and where its items
// live. Everything that treats the kinds alike walks this table.
#pragma once

#include <string>

#include "access/access_restriction.h"
#include "base/registry.h"
#include "mapper/port_mapper.h"
#include "proxy/proxy_server.h"
#include "resolver/domain_resolver.h"

namespace qv {

enum class ItemKind { Proxy, Mapper, Domain, Access };

struct KindTraits {
  ItemKind kind;
  const char* word;         // command-line kind word: "proxy"
  const char* sectionType;  // the settings file's "Type" value: "Proxy"
  const char* title;        // "Proxy server", as in "[*] Proxy server added:"
  const char* noun;         // "proxy server", as in "Requested proxy server not found: "
  const char* listHeader;   // "[*] Proxy servers:"
  bool listens;             // holds a listening endpoint that others may not share
  bool nameIsDomain;        // names are held in lower case and compared as they are
};

// The traits of the four kinds in listing and settings-file order: proxy
// servers, port mappers, domain resolvers, access restrictions.
const KindTraits& TraitsOf(ItemKind kind);
// The kind of a command-line kind word (trimmed, lower-cased), or null.
const KindTraits* KindOfWord(const std::string& word);
// The kind of a settings-file section type (exact), or null.
const KindTraits* KindOfSectionType(const std::string& type);

// "Requested " + noun + " not found: ".
std::string NotFoundText(const KindTraits& kind);

// The item class of each kind, its registry and its exact-name look-up.
template <class T> struct Items;
template <> struct Items<TProxyServer> {
  static constexpr ItemKind kKind = ItemKind::Proxy;
  static Registry<TProxyServer>& List() { return ProxyServers; }
  static int Find(const std::string& name) { return FindProxyServer(name); }
};
template <> struct Items<TPortMapper> {
  static constexpr ItemKind kKind = ItemKind::Mapper;
  static Registry<TPortMapper>& List() { return PortMappers; }
  static int Find(const std::string& name) { return FindPortMapper(name); }
};
template <> struct Items<TDomainResolver> {
  static constexpr ItemKind kKind = ItemKind::Domain;
  static Registry<TDomainResolver>& List() { return DomainResolvers; }
  static int Find(const std::string& name) { return FindDomainResolver(name); }
};
template <> struct Items<TAccessRestriction> {
  static constexpr ItemKind kKind = ItemKind::Access;
  static Registry<TAccessRestriction>& List() { return AccessRestrictions; }
  static int Find(const std::string& name) { return FindAccessRestriction(name); }
};

// Calls visit(traits, registry) for each kind in table order; visit is a
// generic lambda that receives each registry with its own item type.
template <class Visit>
void ForEachKind(Visit&& visit) {
  visit(TraitsOf(ItemKind::Proxy), ProxyServers);
  visit(TraitsOf(ItemKind::Mapper), PortMappers);
  visit(TraitsOf(ItemKind::Domain), DomainResolvers);
  visit(TraitsOf(ItemKind::Access), AccessRestrictions);
}

// Calls visit(registry) for the one kind given; returns what visit returns.
template <class Visit>
auto WithKind(ItemKind kind, Visit&& visit) {
  switch (kind) {
    case ItemKind::Proxy: return visit(ProxyServers);
    case ItemKind::Mapper: return visit(PortMappers);
    case ItemKind::Domain: return visit(DomainResolvers);
    case ItemKind::Access: break;
  }
  return visit(AccessRestrictions);
}

}  // namespace qv
