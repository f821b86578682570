// What one client session did (who, where to, how, how many bytes, why it
// ended), and the per-item totals that sessions add to, for the session log
// line and the metrics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace qv::net {

class Connection;

// Why a session ended. The first reason set wins: a refusal recorded by the
// protocol code is not overwritten by the close that follows it.
enum class SessionEnd : uint8_t { kNone, kClosed, kRefused, kDenied, kAuth, kTimeout, kLimit, kError };

// "closed", "refused", ...; kNone reads as "closed".
const char* SessionEndText(SessionEnd end);

// Totals of one item. Every field is an atomic: connection threads add,
// the metrics listener reads, the main thread resets on stop.
struct ItemCounters {
  std::atomic<int64_t> connections_total{0};
  std::atomic<int64_t> connections_active{0};
  std::atomic<int64_t> denied{0};
  std::atomic<int64_t> auth_failures{0};
  std::atomic<int64_t> timeouts_handshake{0};
  std::atomic<int64_t> timeouts_idle{0};
  std::atomic<int64_t> bytes_up{0};    // client to target
  std::atomic<int64_t> bytes_down{0};  // target to client
  std::atomic<int64_t> udp_sessions_active{0};

  void Reset();
};

// One session (for the HTTP relay: one request). Owned and written by the
// connection's worker only; the byte counts are atomics because the item's
// counters are fed at the same moment and a relay may move to another thread.
class SessionRecord {
 public:
  using Clock = std::chrono::steady_clock;

  // A new session of the named item from client "IP:PORT" (IPv6 in
  // brackets) via kind; counters (may be null) get the byte counts too.
  void Start(std::string_view item, std::string client, std::string_view via,
             ItemCounters* counters);
  // HTTP keep-alive: the next request on the same connection starts afresh.
  void StartRequest(std::string_view method, std::string_view url);
  // The target as the client named it (a domain stays a domain).
  void SetTarget(std::string_view host, uint16_t port);
  void SetUser(std::string_view user) { user_ = user; }
  void SetStatus(int status) { status_ = status; }
  void SetVia(std::string_view via) { via_ = via; }
  // A session that began before its record (a UDP session, written at its end).
  void SetStarted(Clock::time_point when) { start_ = when; }
  void SetEnd(SessionEnd end) {
    if (end_ == SessionEnd::kNone) end_ = end;
  }
  // The target is connected: a time-out from now on is an idle one. With
  // reset, bytes so far were the protocol's own (greeting, reply) and the
  // counts start over.
  void StartRelay(bool reset = true);

  void CountUp(int64_t n);
  void CountDown(int64_t n);

  bool pending() const { return pending_; }
  bool relaying() const { return relaying_; }
  SessionEnd end() const { return end_; }
  int64_t up() const { return up_.load(std::memory_order_relaxed); }
  int64_t down() const { return down_.load(std::memory_order_relaxed); }
  const std::string& via() const { return via_; }

  // The log line's text after "[item] ", "Session: client=...".
  std::string Line(Clock::time_point now) const;

  // Ends the pending session: adds its end to the counters (denied, auth,
  // time-outs) and, when the session log is on, writes its line. Does
  // nothing when no session is pending.
  void Finish();

 private:
  std::string item_;
  std::string client_;
  std::string user_;
  std::string target_host_;
  uint16_t target_port_ = 0;
  std::string via_;
  std::string method_;
  std::string url_;
  int status_ = 0;
  bool pending_ = false;
  bool relaying_ = false;
  SessionEnd end_ = SessionEnd::kNone;
  Clock::time_point start_{};
  std::atomic<int64_t> up_{0};
  std::atomic<int64_t> down_{0};
  ItemCounters* counters_ = nullptr;
};

// A value made fit for one "key=value" field: never empty ("-"), no blank,
// no line break or other control byte, no '"'; '%' itself escaped so the
// text can be decoded (percent-encoding, upper-case hex).
std::string SessionValue(std::string_view text);

// A URL as logged: without "user:password@" in its authority.
std::string UrlWithoutCredentials(std::string_view url);

// The end reason for an error that ended a connection's worker.
SessionEnd EndForError(const std::exception& e);
SessionEnd EndForError(const std::exception_ptr& error);

// Bytes written to target count as the session's "up" bytes (the client
// side's writes are the "down" ones, counted by the item).
void CountAsUp(Connection& target, SessionRecord& session);

// "IP:PORT", IPv6 addresses in brackets.
std::string EndpointText(std::string_view ip, uint16_t port);

}  // namespace qv::net
