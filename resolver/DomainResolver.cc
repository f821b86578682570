// Domain resolver item.
#include "resolver/DomainResolver.h"

namespace qv {

TDomainResolver::TDomainResolver() = default;
TDomainResolver::~TDomainResolver() { DoStop(); }

void TDomainResolver::DoStart() {}
void TDomainResolver::DoStop() { FHost.Set(""); }

}  // namespace qv
