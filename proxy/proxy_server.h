// A proxy server item: one listening endpoint serving HTTP or SOCKS.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "base/registry.h"
#include "net/session_record.h"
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
class TProxyServer {
 public:
  TProxyServer();
  ~TProxyServer();
  TProxyServer(const TProxyServer&) = delete;
  TProxyServer& operator=(const TProxyServer&) = delete;

  TIdThreadSafeString& Name() { return FName; }
  TIdThreadSafeString& Host() { return FHost; }
  TIdThreadSafeString& User() { return FUser; }
  TIdThreadSafeString& Pass() { return FPass; }
  TIdThreadSafeInteger& Port() { return FPort; }
  TIdThreadSafeInteger& Queue() { return FQueue; }
  TIdThreadSafeInteger& Limit() { return FLimit; }
  TIdThreadSafeInteger& Wait() { return FWait; }
  TIdThreadSafeInteger& Buffer() { return FBuffer; }
  TIdThreadSafeInteger& Secure() { return FSecure; }
  TIdThreadSafeInt64& OnNow() { return FOnNow; }
  TIdThreadSafeInt64& OnTot() { return FOnTot; }
  TIdThreadSafeInt64& DropTot() { return FDropTot; }
  TIdThreadSafeInt64& TrafNow() { return FTrafNow; }
  TIdThreadSafeInt64& TrafTot() { return FTrafTot; }
  TIdThreadSafeBoolean& Running() { return FRunning; }
  TIdThreadSafeBoolean& IsEnable() { return FIsEnable; }
  TIdThreadSafeBoolean& IsFive() { return FIsFive; }
  TIdThreadSafeBoolean& IsFour() { return FIsFour; }
  TIdThreadSafeBoolean& IsHTTP() { return FIsHTTP; }
  // Totals for the metrics; safe from any thread.
  net::ItemCounters& Counters() { return FCounters; }

  bool DoStart();
  void DoStop();
  void DoDrop();

 private:
  net::TcpServer& Chosen();
  void CheckAccess(net::ServerContext& ctx);
  void DetectTls(net::ServerContext& ctx);
  bool CheckTarget(net::ServerContext& ctx, const std::string& ip, uint16_t port);
  void Connected(net::ServerContext& ctx, bool http);
  void Disconnected(net::ServerContext& ctx, bool http);
  void ConnectionFailed(net::ServerContext& ctx, const std::exception& e);
  void RefusedOverLimit(net::Connection& c);
  bool CheckLogin(net::ServerContext& ctx, const std::string& user, const std::string& password);
  bool AuthenticateSocks(TIdSocksServerContext& ctx);
  void AuthenticateHttp(TIdHTTPProxyServerContext& ctx);

  std::unique_ptr<TIdHTTPProxyServer> FHTTP;
  std::unique_ptr<TIdSocksServer> FSock;
  TIdThreadSafeString FDeny;
  TIdThreadSafeString FName;
  TIdThreadSafeString FHost;
  TIdThreadSafeString FUser;
  TIdThreadSafeString FPass;
  TIdThreadSafeInteger FPort;
  TIdThreadSafeInteger FQueue;
  TIdThreadSafeInteger FLimit;
  TIdThreadSafeInteger FWait;
  TIdThreadSafeInteger FBuffer;
  TIdThreadSafeInteger FSecure;
  TIdThreadSafeInt64 FOnNow;
  TIdThreadSafeInt64 FOnTot;
  TIdThreadSafeInt64 FDropTot;
  TIdThreadSafeInt64 FTrafNow;
  TIdThreadSafeInt64 FTrafTot;
  TIdThreadSafeBoolean FRunning;
  TIdThreadSafeBoolean FIsEnable;
  TIdThreadSafeBoolean FIsFive;
  TIdThreadSafeBoolean FIsFour;
  TIdThreadSafeBoolean FIsHTTP;
  net::ItemCounters FCounters;
};

// Every configured ProxyServer item, in the order of the settings file.
extern Registry<TProxyServer> ProxyServers;
// Position of the first one whose Name equals name exactly, or -1.
int FindProxyServer(const std::string& name);

}  // namespace qv
