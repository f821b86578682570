// A port mapper item: forwards TCP connections and UDP datagrams from a local
// address and port to a remote one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "base/registry.h"
#include "net/serving_item.h"
#include "platform/thread_safe.h"

namespace qv {

class TIdMappedPortTCP;
class TMappedPortUDP;
namespace net {
class ServerContext;
struct Endpoint;
}  // namespace net

// Holders are safe from any thread. DoStart, DoStop and DoDrop run on the
// main thread; the handlers on the servers' threads.
class TPortMapper : public net::ServingItem {
 public:
  TPortMapper();
  ~TPortMapper();
  TPortMapper(const TPortMapper&) = delete;
  TPortMapper& operator=(const TPortMapper&) = delete;

  TIdThreadSafeString& OwnHost() { return FOwnHost; }
  TIdThreadSafeString& MapHost() { return FMapHost; }
  TIdThreadSafeString& Domain() { return FDomain; }
  TIdThreadSafeInteger& OwnPort() { return FOwnPort; }
  TIdThreadSafeInteger& MapPort() { return FMapPort; }
  TIdThreadSafeBoolean& IsTCP() { return FIsTCP; }
  TIdThreadSafeBoolean& IsUDP() { return FIsUDP; }

  bool DoStart();
  void DoStop();
  void DoDrop();

  // Port the TCP / UDP side actually listens on (0 when not listening);
  // tells the port the system picked for an OwnPort of 0.
  uint16_t BoundTCPPort() const;
  uint16_t BoundUDPPort() const;
  // UDP clients with an open session now.
  size_t UDPSessions() const;

 private:
  void PrepareSecure();
  // Handlers of the servers' events; they run on the servers' threads.
  void InboundCreated(net::ServerContext& ctx);
  void InboundConnect(net::ServerContext& ctx);
  void InboundDisconnect(net::ServerContext& ctx);
  void StatReceive(size_t length);
  // The access check of one client datagram; true lets it through.
  bool DatagramRead(const net::Endpoint& client);
  void DatagramForwarded(size_t size);
  void SessionRefused(const net::Endpoint& client);

  std::unique_ptr<TIdMappedPortTCP> FSockTCP;
  std::unique_ptr<TMappedPortUDP> FSockUDP;
  TIdThreadSafeString FOwnHost;
  TIdThreadSafeString FMapHost;
  TIdThreadSafeString FDomain;
  TIdThreadSafeInteger FOwnPort;
  TIdThreadSafeInteger FMapPort;
  TIdThreadSafeBoolean FIsTCP;
  TIdThreadSafeBoolean FIsUDP;
  // A start failed because the domain had no address yet; the first
  // address starts the item (UpdateMapperHost).
  TIdThreadSafeBoolean FAwaitingAddress;

  friend void UpdateMapperHost(const std::string&, const std::string&, bool);
};

// Every configured PortMapper item, in the order of the settings file.
extern Registry<TPortMapper> PortMappers;
// Position of the first one whose Name equals name exactly, or -1.
int FindPortMapper(const std::string& name);

// Hands a resolver's new address to the enabled port mappers of that domain:
// the first address is only stored, unless a running mapper forwards to
// another one; a changed one restarts each mapper.
void UpdateMapperHost(const std::string& domain, const std::string& address, bool first);

}  // namespace qv
