// The date-time pattern formatter of the "Time" setting: the first eight
// input bytes pick a moment between 1970 and 2100 (milliseconds included),
// the rest is the pattern.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/date_time_format.h"
#include "base/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > 4096) return -1;
  uint64_t raw;
  std::memcpy(&raw, data, sizeof raw);
  constexpr uint64_t kSpanMs = 130ull * 365 * 24 * 3600 * 1000;  // 1970 to 2100
  const auto when = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(static_cast<int64_t>(raw % kSpanMs)));
  const std::string_view pattern(reinterpret_cast<const char*>(data) + 8, size - 8);
  const std::string text = qv::FormatDateTime(pattern, when);
  // A pattern can only grow so much: each letter gives a bounded field.
  if (text.size() > 64 * pattern.size() + 64) __builtin_trap();
  return 0;
}
