// UDP server.
#include "net/udp_server.h"

namespace qv::net {

struct UdpServer::Impl {};
UdpServer::UdpServer() = default;
UdpServer::~UdpServer() = default;

}  // namespace qv::net
