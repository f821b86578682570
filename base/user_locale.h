// The user's locale, read once: month and day names, date and time formats
// and separators (LC_TIME), and the decimal separator (LC_NUMERIC). The
// process's own C locale is never switched, so number parsing everywhere
// keeps its "C" form.
#pragma once

#include <locale.h>

#include <array>
#include <cstdint>
#include <string>

namespace qv {

struct UserLocale {
  std::array<std::string, 12> short_months, long_months;
  std::array<std::string, 7> short_days, long_days;  // Sunday first
  std::string am, pm;
  std::string date_separator = "/";
  std::string time_separator = ":";
  std::string decimal_separator = ".";
  // strftime formats of the short and long date and time.
  std::string short_date, long_date, short_time, long_time;
  locale_t time_locale = nullptr;  // owned; for strftime_l
};

// Reads the named locale ("" = the user's, from the environment) and makes it
// current. A name that does not exist falls back to "C". Start-up (and tests)
// only: not safe while other threads format times.
void LoadUserLocale(const char* name = "");

// The current locale; the user's one when LoadUserLocale was never called.
const UserLocale& CurrentUserLocale();

// Counts the loads, so that texts made with an earlier locale can be told.
uint64_t UserLocaleLoads();

}  // namespace qv
