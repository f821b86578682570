// A proxy server item: one listening endpoint serving HTTP or SOCKS.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "base/registry.h"
#include "net/serving_item.h"
#include "platform/thread_safe.h"

namespace qv {

class TIdHTTPProxyServer;
class TIdHTTPProxyServerContext;
class TIdSocksServer;
class TIdSocksServerContext;
namespace net {
class Connection;
class ServerContext;
class TcpServer;
}  // namespace net

// Holders are safe from any thread. Create, DoStart, DoStop and DoDrop run
// on the main thread; the event handlers on the component's threads.
class TProxyServer : public net::ServingItem {
 public:
  TProxyServer();
  ~TProxyServer();
  TProxyServer(const TProxyServer&) = delete;
  TProxyServer& operator=(const TProxyServer&) = delete;

  TIdThreadSafeString& Host() { return FHost; }
  TIdThreadSafeString& User() { return FUser; }
  TIdThreadSafeString& Pass() { return FPass; }
  TIdThreadSafeInteger& Port() { return FPort; }
  TIdThreadSafeBoolean& IsFive() { return FIsFive; }
  TIdThreadSafeBoolean& IsFour() { return FIsFour; }
  TIdThreadSafeBoolean& IsHTTP() { return FIsHTTP; }

  bool DoStart();
  void DoStop();
  void DoDrop();

 private:
  net::TcpServer& Chosen();
  void CheckAccess(net::ServerContext& ctx);
  bool RecheckAccess(net::ServerContext& ctx);
  void DetectTls(net::ServerContext& ctx);
  bool CheckTarget(net::ServerContext& ctx, const std::string& ip, uint16_t port);
  bool CheckLogin(net::ServerContext& ctx, const std::string& user, const std::string& password);
  bool AuthenticateSocks(TIdSocksServerContext& ctx);
  void AuthenticateHttp(TIdHTTPProxyServerContext& ctx);

  std::unique_ptr<TIdHTTPProxyServer> FHTTP;
  std::unique_ptr<TIdSocksServer> FSock;
  TIdThreadSafeString FHost;
  TIdThreadSafeString FUser;
  TIdThreadSafeString FPass;
  TIdThreadSafeInteger FPort;
  TIdThreadSafeBoolean FIsFive;
  TIdThreadSafeBoolean FIsFour;
  TIdThreadSafeBoolean FIsHTTP;
};

// Every configured ProxyServer item, in the order of the settings file.
extern Registry<TProxyServer> ProxyServers;
// Position of the first one whose Name equals name exactly, or -1.
int FindProxyServer(const std::string& name);

}  // namespace qv
