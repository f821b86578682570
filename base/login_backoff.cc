// Failed logins per peer address, with a bounded table.
#include "base/login_backoff.h"

#include <algorithm>

namespace qv {

bool LoginBackoff::Blocked(const std::string& address, Clock::time_point now) {
  std::scoped_lock lock(mu_);
  const auto it = entries_.find(address);
  if (it == entries_.end()) return false;
  return it->second.failures >= kFailures && now - it->second.last < kWindow;
}

void LoginBackoff::Failed(const std::string& address, Clock::time_point now) {
  std::scoped_lock lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxAddresses) MakeRoomLocked(now);
    it = entries_.emplace(address, Entry{}).first;
  } else if (now - it->second.last >= kWindow) {
    it->second.failures = 0;  // a quiet minute starts the count afresh
  }
  // Capped: the count only needs to tell "blocked" apart.
  it->second.failures = std::min(it->second.failures + 1, kFailures);
  it->second.last = now;
}

void LoginBackoff::Succeeded(const std::string& address) {
  std::scoped_lock lock(mu_);
  entries_.erase(address);
}

size_t LoginBackoff::Size() {
  std::scoped_lock lock(mu_);
  return entries_.size();
}

void LoginBackoff::Clear() {
  std::scoped_lock lock(mu_);
  entries_.clear();
}

void LoginBackoff::MakeRoomLocked(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.last >= kWindow)
      it = entries_.erase(it);
    else
      ++it;
  }
  if (entries_.size() < kMaxAddresses) return;
  // Many addresses failing at once: forget one that is not blocked and has
  // been quiet longest (a blocked one only when all are), so that a flood
  // from fresh addresses cannot lift a block. The bound on concurrent
  // password checks still caps what the flood costs.
  const auto victim = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    const bool a_blocked = a.second.failures >= kFailures;
    const bool b_blocked = b.second.failures >= kFailures;
    if (a_blocked != b_blocked) return !a_blocked;
    return a.second.last < b.second.last;
  });
  entries_.erase(victim);
}

LoginBackoff& LoginFailures() {
  static LoginBackoff table;
  return table;
}

}  // namespace qv
