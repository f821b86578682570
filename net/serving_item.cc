/*
 * Keeps the books of a listening item: live and total connection figures, event lines in the log,
 * and the end of each connection's session. An opening raises two parallel sets of figures, the
 * item's own holders and the atomic counters, and a closing takes the live ones down. A denial
 * leaves the peer's text in one shared slot, which later failure and close events compare with
 * their own peer to stay silent.
 */
#include "net/serving_item.h"

#include "base/log.h"
#include "net/connection.h"
#include "net/tcp_server.h"

namespace qv::net {

ServingItem::ServingItem() {
  FRunning.Set(false);
  ResetFigures();
}

std::string ServingItem::PeerText(const ServerContext& ctx) {
  return ctx.peer_ip() + ":" + std::to_string(ctx.peer_port());
}

bool ServingItem::IsDenied(const ServerContext& ctx) const {
  const std::string deny = FDeny.Get();
  return !deny.empty() && deny == PeerText(ctx);
}

void ServingItem::Denied(ServerContext& ctx) {
  // The denied counter is not raised here: Finish() does that from this end reason, so adding to
  // it here would count the denial twice.
  ctx.session.SetEnd(SessionEnd::kDenied);
  const std::string peer = PeerText(ctx);
  FDeny.Set(peer);
  LogEvent(LogPrefix() + "Denied: " + peer, LogKind::Warning);
  FDropTot.Add(1);
}

void ServingItem::ConnectionOpened(ServerContext& ctx, bool httpLine) {
  FCounters.connections_total.fetch_add(1);
  FCounters.connections_active.fetch_add(1);
  FOnNow.Add(1);
  FOnTot.Add(1);
  LogEvent(LogPrefix() + "Connected: " + PeerText(ctx), httpLine);
}

void ServingItem::ConnectionClosed(ServerContext& ctx, bool httpLine) {
  FCounters.connections_active.fetch_sub(1);
  ctx.session.Finish();
  if (!FRunning.Get()) return;
  FOnNow.Add(-1);
  // Checked after the live figure went down: a denied peer loses just its line, not the count.
  if (IsDenied(ctx)) return;
  LogEvent(LogPrefix() + "Disconnected: " + PeerText(ctx), httpLine);
}

void ServingItem::ConnectionFailed(ServerContext& ctx, const std::exception& e) {
  if (!FRunning.Get() || !ExceptionLinesOn() || IsDenied(ctx)) return;
  LogEvent(LogPrefix() + "Exception: " + OneLine(e.what()), false, true);
}

void ServingItem::RefusedOverLimit(Connection& c, std::string_view via, int status,
                                   int64_t answered) {
  SessionRecord session;
  session.Start(FName.Get(), EndpointText(c.PeerIP(), c.PeerPort()), via, &FCounters);
  if (status > 0) session.SetStatus(status);
  if (answered > 0) session.CountDown(answered);
  // Finish() has no counter for this reason, so the totals get at most the answered bytes.
  session.SetEnd(SessionEnd::kLimit);
  session.Finish();
}

void ServingItem::ResetFigures() {
  FOnNow.Set(0);
  FOnTot.Set(0);
  FDropTot.Set(0);
  FTrafNow.Set(0);
  FTrafTot.Set(0);
  FCounters.Reset();
  FDeny.Set("");
}

}  // namespace qv::net
