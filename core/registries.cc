// The registries together: clearing, and the hooks between item kinds.
#include "core/registries.h"

namespace qv {

void ClearRegistries() {
  ProxyServers.clear();
  PortMappers.clear();
  DomainResolvers.clear();
  AccessRestrictions.clear();
}

void ConnectItemHooks() { SetAddressChangedHook(UpdateMapperHost); }

}  // namespace qv
