// Registry storage and look-ups.
#include "core/registries.h"

#include "access/AccessRestriction.h"
#include "mapper/PortMapper.h"
#include "proxy/ProxyServer.h"
#include "resolver/DomainResolver.h"

namespace qv {

Registry<TProxyServer> ProxyServers;
Registry<TPortMapper> PortMappers;
Registry<TDomainResolver> DomainResolvers;
Registry<TAccessRestriction> AccessRestrictions;

namespace {
template <typename T>
int FindByName(const Registry<T>& registry, const std::string& name) {
  for (size_t i = 0; i < registry.size(); ++i) {
    if (registry[i] && registry[i]->Name().Get() == name) return static_cast<int>(i);
  }
  return -1;
}
}  // namespace

int FindProxyServer(const std::string& name) { return FindByName(ProxyServers, name); }
int FindPortMapper(const std::string& name) { return FindByName(PortMappers, name); }
int FindDomainResolver(const std::string& name) { return FindByName(DomainResolvers, name); }
int FindAccessRestriction(const std::string& name) {
  return FindByName(AccessRestrictions, name);
}

void ClearRegistries() {
  ProxyServers.clear();
  PortMappers.clear();
  DomainResolvers.clear();
  AccessRestrictions.clear();
}

void UpdateMapperHost(const std::string& domain, const std::string& address, bool first) {
  // Every enabled mapper of the domain follows the new address, not only the
  // first one, so none keeps forwarding to a stale address.
  for (auto& mapper : PortMappers) {
    if (!mapper || !mapper->IsEnable().Get() || mapper->Domain().Get() != domain) continue;
    if (first) {
      mapper->MapHost().Set(address);
    } else {
      mapper->DoStop();
      mapper->MapHost().Set(address);
      mapper->DoStart();
    }
  }
}

}  // namespace qv
