// Failed logins per peer address: after a few within a minute, that address
// is refused without a password check until it stays quiet for a minute.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qv {

// Safe from any thread (one mutex around the table). Memory is bounded:
// beyond kMaxAddresses entries, lapsed ones go first, then the one whose
// last failure is oldest.
class LoginBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFailures = 3;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr size_t kMaxAddresses = 4096;

  // True when logins from address are refused without a check right now.
  bool Blocked(const std::string& address, Clock::time_point now = Clock::now());
  // A failed login (a refusal while blocked included: it keeps the block on).
  void Failed(const std::string& address, Clock::time_point now = Clock::now());
  // A successful login forgets the address's failures.
  void Succeeded(const std::string& address);
  size_t Size();
  void Clear();

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last;
  };
  void MakeRoomLocked(Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

// The process's one table, shared by every proxy item.
LoginBackoff& LoginFailures();

}  // namespace qv
