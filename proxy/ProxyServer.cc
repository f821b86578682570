// Proxy server item.
#include "proxy/ProxyServer.h"

namespace qv {

// The components are attached when the item's serving code lands.
class TIdHTTPProxyServer {};
class TIdSocksServer {};

TProxyServer::TProxyServer() = default;
TProxyServer::~TProxyServer() { DoStop(); }

bool TProxyServer::DoStart() { return false; }
void TProxyServer::DoStop() {}
void TProxyServer::DoDrop() {}

}  // namespace qv
