// Session records: the one-line session log and the per-item totals.
#include "net/session_record.h"

#include <cerrno>
#include <cstdio>
#include <exception>

#include "base/globals.h"
#include "base/log.h"
#include "net/connection.h"
#include "net/socket.h"

namespace qv::net {

const char* SessionEndText(SessionEnd end) {
  switch (end) {
    case SessionEnd::kRefused: return "refused";
    case SessionEnd::kDenied: return "denied";
    case SessionEnd::kAuth: return "auth";
    case SessionEnd::kTimeout: return "timeout";
    case SessionEnd::kLimit: return "limit";
    case SessionEnd::kError: return "error";
    case SessionEnd::kNone:
    case SessionEnd::kClosed: break;
  }
  return "closed";
}

// Each store is atomic, but the set as a whole is not: a reader in between can see some totals at
// zero and others not yet.
void ItemCounters::Reset() {
  for (std::atomic<int64_t>* a :
       {&connections_total, &connections_active, &denied, &auth_failures, &timeouts_handshake,
        &timeouts_idle, &bytes_up, &bytes_down, &udp_sessions_active}) {
    a->store(0);
  }
}

void SessionRecord::Start(std::string_view item, std::string client, std::string_view via,
                          ItemCounters* counters) {
  item_ = item;
  counters_ = counters;
  client_ = std::move(client);
  via_ = via;
  // Cleared here and not in StartRequest(), so a user set once holds for the later requests of the
  // same connection.
  user_.clear();
  StartRequest({}, {});
  method_.clear();
  url_.clear();
}

// Call Finish() on a pending session first: this overwrites its end, start time and byte counts
// without writing a line or adding to a counter.
void SessionRecord::StartRequest(std::string_view method, std::string_view url) {
  method_ = method;
  url_ = UrlWithoutCredentials(url);
  status_ = 0;
  target_host_.clear();
  target_port_ = 0;
  end_ = SessionEnd::kNone;
  relaying_ = false;
  pending_ = true;
  start_ = Clock::now();
  // Unlike StartRelay(), this takes nothing off the item's totals, because these bytes belonged to
  // the request before.
  up_.store(0, std::memory_order_relaxed);
  down_.store(0, std::memory_order_relaxed);
}

void SessionRecord::SetTarget(std::string_view host, uint16_t port) {
  target_host_ = host;
  target_port_ = port;
}

void SessionRecord::StartRelay(bool reset) {
  relaying_ = true;
  if (!reset) return;
  // The item's totals drop the protocol's own bytes too (a CONNECT's 200):
  // they stay the sum of the session lines.
  const int64_t up = up_.exchange(0, std::memory_order_relaxed);
  // exchange() reads and zeroes in one step, so bytes added at the same moment are either taken
  // off the totals here or stay in the new count. With 39 bytes down so far, down_ becomes 0 and
  // bytes_down drops by 39.
  const int64_t down = down_.exchange(0, std::memory_order_relaxed);
  if (counters_) {
    counters_->bytes_up.fetch_sub(up, std::memory_order_relaxed);
    counters_->bytes_down.fetch_sub(down, std::memory_order_relaxed);
  }
}

void SessionRecord::CountUp(int64_t n) {
  up_.fetch_add(n, std::memory_order_relaxed);
  if (counters_) counters_->bytes_up.fetch_add(n, std::memory_order_relaxed);
}

void SessionRecord::CountDown(int64_t n) {
  down_.fetch_add(n, std::memory_order_relaxed);
  if (counters_) counters_->bytes_down.fetch_add(n, std::memory_order_relaxed);
}

std::string SessionRecord::Line(Clock::time_point now) const {
  // Whole milliseconds, split below into seconds and a zero-padded rest: 12045 ms prints as
  // "12.045". The clock is steady, so a change of the system time does not distort the result.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  std::string line = "Session: client=" + SessionValue(client_) + " user=" + SessionValue(user_);
  line += " target=";
  // The bare "-" must bypass SessionValue(), which would turn it into "%2D", the spelling of a
  // real value "-".
  line += target_host_.empty() ? "-" : SessionValue(EndpointText(target_host_, target_port_));
  line += " via=" + SessionValue(via_);
  if (via_ == "http") {
    line += " method=" + SessionValue(method_) + " url=" + SessionValue(url_);
    line += " status=" + (status_ > 0 ? std::to_string(status_) : std::string("-"));
  }
  line += " up=" + std::to_string(up()) + " down=" + std::to_string(down());
  line += " time=";
  line += seconds;
  line += " end=";
  line += SessionEndText(end_);
  return line;
}

void SessionRecord::Finish() {
  if (!pending_) return;
  // Cleared before anything else, so a second call neither counts nor logs the session again.
  pending_ = false;
  if (counters_) {
    switch (end_) {
      case SessionEnd::kDenied: counters_->denied.fetch_add(1); break;
      case SessionEnd::kAuth: counters_->auth_failures.fetch_add(1); break;
      // Before StartRelay() a time-out counts as a handshake one, after it as an idle one.
      case SessionEnd::kTimeout:
        (relaying_ ? counters_->timeouts_idle : counters_->timeouts_handshake).fetch_add(1);
        break;
      default: break;
    }
  }
  // Tested after the counters, which therefore stay right with the session log off.
  if (!SessionLog.load(std::memory_order_relaxed)) return;
  std::string text = "[";
  text.append(item_);
  text += "] ";
  text += Line(Clock::now());
  try {
    LogEvent(text);
  } catch (const std::exception&) {
    // A full disk must not turn the end of a session into a second error.
  }
}

std::string SessionValue(std::string_view text) {
  if (text.empty()) return "-";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would pass for
    // control bytes and index kHex out of range.
    const auto b = static_cast<unsigned char>(ch);
    // Works byte by byte: "a b%" becomes "a%20b%25", and a two-byte UTF-8 letter becomes two
    // escapes.
    if (b <= 0x20 || b >= 0x7F || ch == '%' || ch == '"') {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += ch;
    }
  }
  // A lone "-" means "none": a real value of "-" is told apart.
  if (out == "-") return "%2D";
  return out;
}

std::string UrlWithoutCredentials(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const size_t authority = sep + 3;
  // The search stops at the end of the authority, so an '@' in a path or query is kept. With none
  // of these characters, npos is cut down to the length of the text.
  const size_t end = std::min(url.find_first_of("/?#", authority), url.size());
  const size_t at = url.substr(authority, end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

SessionEnd EndForError(const std::exception& e) {
  // Tested before the error code: both types are NetErrors with code 0 and would otherwise end as
  // kError.
  if (dynamic_cast<const ConnectionClosedGracefully*>(&e) != nullptr ||
      dynamic_cast<const NotConnected*>(&e) != nullptr) {
    return SessionEnd::kClosed;
  }
  const auto* net = dynamic_cast<const NetError*>(&e);
  if (net != nullptr && net->err() == ETIMEDOUT) return SessionEnd::kTimeout;
  return SessionEnd::kError;
}

SessionEnd EndForError(const std::exception_ptr& error) {
  // The two shared errors are recognised without a throw; others must be rethrown to learn their
  // type. The pointer must not be null, as rethrow_exception() requires an exception.
  if (const NetError* usual = UsualEnd(error)) return EndForError(*usual);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return EndForError(e);
  } catch (...) {
    return SessionEnd::kError;
  }
}

void CountAsUp(Connection& target, SessionRecord& session) {
  // Replaces any handler already set on target. The session is held by reference, so it must
  // outlive the handler's last call.
  target.on_work = [&session](WorkMode mode, int64_t n) {
    if (mode == WorkMode::Write) session.CountUp(n);
  };
}

std::string EndpointText(std::string_view ip, uint16_t port) {
  // A colon marks IPv6. Without brackets the port would read as one more group: "::1" with port 80
  // gives "[::1]:80".
  const bool v6 = ip.find(':') != std::string_view::npos;
  std::string out;
  if (v6) out += '[';
  out += ip;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace qv::net
