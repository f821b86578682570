// Port mapper item.
#include "mapper/PortMapper.h"

#include "net/udp_server.h"

namespace qv {

// The TCP relay is attached when the item's serving code lands.
class TIdMappedPortTCP {};

TPortMapper::TPortMapper() = default;
TPortMapper::~TPortMapper() { DoStop(); }

bool TPortMapper::DoStart() { return false; }
void TPortMapper::DoStop() {}
void TPortMapper::DoDrop() {}

}  // namespace qv
