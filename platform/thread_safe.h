// Thread-safe value holders: every item setting and counter lives in one of
// these, so the main thread and connection workers may touch it at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace qv {

// One value behind its own mutex. Get returns a copy; Set replaces the value.
// No caller ever holds two holders' locks at once.
template <typename T>
class ThreadSafeValue {
 public:
  ThreadSafeValue() = default;
  explicit ThreadSafeValue(T v) : value_(std::move(v)) {}
  ThreadSafeValue(const ThreadSafeValue&) = delete;
  ThreadSafeValue& operator=(const ThreadSafeValue&) = delete;

  T Get() const {
    std::scoped_lock lock(mu_);
    return value_;
  }
  void Set(T v) {
    std::scoped_lock lock(mu_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

using TIdThreadSafeString = ThreadSafeValue<std::string>;
using TIdThreadSafeInteger = ThreadSafeValue<int32_t>;
using TIdThreadSafeBoolean = ThreadSafeValue<bool>;
using TIdThreadSafeDateTime = ThreadSafeValue<std::chrono::system_clock::time_point>;

// The counters: lock-free, so connection workers never contend on a mutex
// for a byte count. Add and Exchange are single atomic operations.
class TIdThreadSafeInt64 {
 public:
  TIdThreadSafeInt64() = default;
  TIdThreadSafeInt64(const TIdThreadSafeInt64&) = delete;
  TIdThreadSafeInt64& operator=(const TIdThreadSafeInt64&) = delete;

  int64_t Get() const { return value_.load(std::memory_order_relaxed); }
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  int64_t Add(int64_t delta) { return value_.fetch_add(delta, std::memory_order_relaxed) + delta; }
  // Takes the value and leaves zero behind, so nothing added in between is lost.
  int64_t ExchangeZero() { return value_.exchange(0, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

}  // namespace qv
