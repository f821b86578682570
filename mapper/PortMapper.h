// A port mapper item: forwards TCP connections and UDP datagrams from a local
// address and port to a remote one.
#pragma once

#include <memory>

#include "platform/thread_safe.h"

namespace qv {

class TIdMappedPortTCP;
namespace net {
class UdpServer;
}

// Holders are safe from any thread. DoStart, DoStop and DoDrop run on the
// main thread; the handlers on the servers' threads.
class TPortMapper {
 public:
  TPortMapper();
  ~TPortMapper();
  TPortMapper(const TPortMapper&) = delete;
  TPortMapper& operator=(const TPortMapper&) = delete;

  TIdThreadSafeString& Name() { return FName; }
  TIdThreadSafeString& OwnHost() { return FOwnHost; }
  TIdThreadSafeString& MapHost() { return FMapHost; }
  TIdThreadSafeString& Domain() { return FDomain; }
  TIdThreadSafeInteger& OwnPort() { return FOwnPort; }
  TIdThreadSafeInteger& MapPort() { return FMapPort; }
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
  TIdThreadSafeBoolean& IsTCP() { return FIsTCP; }
  TIdThreadSafeBoolean& IsUDP() { return FIsUDP; }

  bool DoStart();
  void DoStop();
  void DoDrop();

 private:
  std::unique_ptr<TIdMappedPortTCP> FSockTCP;
  std::unique_ptr<net::UdpServer> FSockUDP;
  TIdThreadSafeString FDeny;
  TIdThreadSafeString FName;
  TIdThreadSafeString FOwnHost;
  TIdThreadSafeString FMapHost;
  TIdThreadSafeString FDomain;
  TIdThreadSafeInteger FOwnPort;
  TIdThreadSafeInteger FMapPort;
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
  TIdThreadSafeBoolean FIsTCP;
  TIdThreadSafeBoolean FIsUDP;
};

}  // namespace qv
