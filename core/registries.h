// The four ordered registries that own every configured item, and their
// exact-name look-ups. Changed only on the main thread before servers start.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qv {

class TProxyServer;
class TPortMapper;
class TDomainResolver;
class TAccessRestriction;

template <typename T>
using Registry = std::vector<std::unique_ptr<T>>;

extern Registry<TProxyServer> ProxyServers;
extern Registry<TPortMapper> PortMappers;
extern Registry<TDomainResolver> DomainResolvers;
extern Registry<TAccessRestriction> AccessRestrictions;

// Position of the first item whose Name equals name exactly, or -1.
int FindProxyServer(const std::string& name);
int FindPortMapper(const std::string& name);
int FindDomainResolver(const std::string& name);
int FindAccessRestriction(const std::string& name);

// Empties all four registries (proxy servers, port mappers, resolvers, rules).
void ClearRegistries();

// Hands a resolver's new address to the enabled port mappers of that domain:
// the first address is only stored; a changed one restarts each mapper.
void UpdateMapperHost(const std::string& domain, const std::string& address, bool first);

}  // namespace qv
