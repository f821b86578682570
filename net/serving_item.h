// What a proxy server and a port mapper have in common: the settings of a
// listening item, its figures, and the lines and counts of each
// connection's life.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "net/session_record.h"
#include "platform/thread_safe.h"

namespace qv::net {

class Connection;
class ServerContext;

// Holders are safe from any thread. The connection events run on the
// servers' threads, ResetFigures on the main thread.
class ServingItem {
 public:
  ServingItem(const ServingItem&) = delete;
  ServingItem& operator=(const ServingItem&) = delete;

  TIdThreadSafeString& Name() { return FName; }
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
  // Totals for the metrics; safe from any thread.
  ItemCounters& Counters() { return FCounters; }

 protected:
  ServingItem();
  ~ServingItem() = default;

  // "[name] ", the start of every line of this item.
  std::string LogPrefix() const { return "[" + FName.Get() + "] "; }
  // Client bytes, in the item's own traffic figures.
  void CountTraffic(int64_t bytes) {
    FTrafTot.Add(bytes);
    FTrafNow.Add(bytes);
  }

  // A connection refused by the access rules: its session ends "denied",
  // the "Denied" line, and the marker that keeps its later lines out of the
  // log. The caller closes it.
  void Denied(ServerContext& ctx);
  // The counts go up and the "Connected" line is logged. httpLine lines
  // are logged only when HTTP lines are on.
  void ConnectionOpened(ServerContext& ctx, bool httpLine);
  // The session line (also while stopping: a dropped session still gets
  // one), then, while running, the counts go down and the "Disconnected"
  // line follows unless the connection was the denied one.
  void ConnectionClosed(ServerContext& ctx, bool httpLine);
  // The "Exception" line, when those are on, for a running item and a
  // connection that was not denied.
  void ConnectionFailed(ServerContext& ctx, const std::exception& e);
  // A connection over Limit, which has no context: only its session line,
  // with the status and the bytes of the refusal it was sent, if any.
  void RefusedOverLimit(Connection& c, std::string_view via, int status, int64_t answered);
  // After a stop the figures start again from zero.
  void ResetFigures();

  static std::string PeerText(const ServerContext& ctx);

  TIdThreadSafeString FName;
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
  ItemCounters FCounters;

 private:
  // The peer ("IP:PORT") of the last denied connection: its own closing
  // events stay silent.
  bool IsDenied(const ServerContext& ctx) const;
  TIdThreadSafeString FDeny;
};

}  // namespace qv::net
