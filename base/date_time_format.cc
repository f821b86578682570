// The date-time pattern language of the log time-stamp ("yy-mm-dd hh:nn:ss"
// and the like). Names and separators come from the user's locale.
#include <time.h>

#include <cstdio>
#include <string>

#include "base/date_time_format.h"
#include "base/user_locale.h"

namespace qv {

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsLetter(char c) { return Upper(c) >= 'A' && Upper(c) <= 'Z'; }

bool StartsWithNoCase(std::string_view text, size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k) {
    if (Upper(text[at + k]) != Upper(prefix[k])) return false;
  }
  return true;
}

void AppendNumber(std::string& out, int value, int min_digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", min_digits, value);
  out += buf;
}

std::string Strftime(const char* fmt, const tm& t, locale_t loc) {
  if (!*fmt) return {};
  for (size_t size = 128; size <= 4096; size *= 4) {
    std::string buf(size, '\0');
    const size_t n = loc ? strftime_l(buf.data(), size, fmt, &t, loc) : strftime(buf.data(), size, fmt, &t);
    if (n > 0) return buf.substr(0, n);
  }
  return {};
}

// The am/pm marker that starts at text[at], if any: its length, else 0.
size_t AmPmLength(std::string_view text, size_t at) {
  if (StartsWithNoCase(text, at, "am/pm")) return 5;
  if (StartsWithNoCase(text, at, "a/p")) return 3;
  if (StartsWithNoCase(text, at, "ampm")) return 4;
  return 0;
}

// An hour runs on the 12-hour clock when an am/pm marker follows it, outside
// quoted text, before the next hour pattern.
bool TwelveHourClockAfter(std::string_view pattern, size_t from) {
  char quote = 0;
  for (size_t j = from; j < pattern.size(); ++j) {
    const char c = pattern[j];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == 'h' || c == 'H') {
      return false;
    } else if ((c == 'a' || c == 'A') && AmPmLength(pattern, j) > 0) {
      return true;
    }
  }
  return false;
}

class Formatter {
 public:
  Formatter(const tm& t, int ms, const UserLocale& loc) : t_(t), ms_(ms), loc_(loc) {}

  void Append(std::string& out, std::string_view p) const {
    char last_letter = 0;
    size_t i = 0;
    while (i < p.size()) {
      const char start = p[i];
      char token = Upper(start);
      size_t count = 1;
      if (IsLetter(start)) {
        while (i + count < p.size() && Upper(p[i + count]) == token) ++count;
        // "m" right after an hour pattern is a minute.
        if (token == 'M' && last_letter == 'H') token = 'N';
        last_letter = token;
      }
      switch (token) {
        case 'Y':
          if (count <= 2) AppendNumber(out, (t_.tm_year + 1900) % 100, 2);
          else AppendNumber(out, t_.tm_year + 1900, 4);
          break;
        case 'M':
          if (count <= 2) AppendNumber(out, t_.tm_mon + 1, static_cast<int>(count));
          else if (count == 3) out += loc_.short_months[t_.tm_mon];
          else out += loc_.long_months[t_.tm_mon];
          break;
        case 'D':
          if (count <= 2) AppendNumber(out, t_.tm_mday, static_cast<int>(count));
          else if (count == 3) out += loc_.short_days[t_.tm_wday];
          else if (count == 4) out += loc_.long_days[t_.tm_wday];
          else if (count == 5) out += Strftime(loc_.short_date.c_str(), t_, loc_.time_locale);
          else out += Strftime(loc_.long_date.c_str(), t_, loc_.time_locale);
          break;
        case 'H': {
          int hour = t_.tm_hour;
          if (TwelveHourClockAfter(p, i + count)) {
            if (hour == 0) hour = 12;
            else if (hour > 12) hour -= 12;
          }
          AppendNumber(out, hour, count >= 2 ? 2 : 1);
          break;
        }
        case 'N': AppendNumber(out, t_.tm_min, count >= 2 ? 2 : 1); break;
        case 'S': AppendNumber(out, t_.tm_sec, count >= 2 ? 2 : 1); break;
        case 'Z': AppendNumber(out, ms_, count >= 3 ? 3 : static_cast<int>(count)); break;
        case 'T':
          out += Strftime(count == 1 ? loc_.short_time.c_str() : loc_.long_time.c_str(), t_,
                          loc_.time_locale);
          break;
        case 'C':
          out += Strftime(loc_.short_date.c_str(), t_, loc_.time_locale);
          if (t_.tm_hour != 0 || t_.tm_min != 0 || t_.tm_sec != 0) {
            out += ' ';
            out += Strftime(loc_.long_time.c_str(), t_, loc_.time_locale);
          }
          break;
        case 'E':  // era year, as the platform renders it
          out += Strftime(count == 1 ? "%Ey" : "%EY", t_, loc_.time_locale);
          break;
        case 'G':  // era name
          out += Strftime("%EC", t_, loc_.time_locale);
          break;
        case 'A': {
          count = AmPmLength(p, i);
          const bool pm = t_.tm_hour >= 12;
          if (count == 5) out.append(p.substr(i + (pm ? 3 : 0), 2));  // letter case as written
          else if (count == 3) out += p[i + (pm ? 2 : 0)];
          else if (count == 4) out += pm ? loc_.pm : loc_.am;
          else { out += start; count = 1; }
          break;
        }
        case '/': out += loc_.date_separator; break;
        case ':': out += loc_.time_separator; break;
        case '"':
        case '\'': {
          // Quoted text is copied as it is; an unclosed quote runs to the end.
          const size_t close = p.find(start, i + 1);
          const size_t end = close == std::string_view::npos ? p.size() : close;
          out.append(p.substr(i + 1, end - i - 1));
          count = (close == std::string_view::npos ? end : end + 1) - i;
          break;
        }
        default:
          out += start;
          count = 1;
          break;
      }
      i += count;
    }
  }

 private:
  const tm& t_;
  int ms_;
  const UserLocale& loc_;
};

}  // namespace

std::string FormatDateTime(std::string_view pattern, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = duration_cast<milliseconds>(when.time_since_epoch()).count();
  // Floor division, so that times before 1970 get the right second as well.
  int64_t secs = since / 1000;
  int64_t ms = since % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  // Log lines come by the thousand each second with the same pattern: each
  // thread keeps its last text. Milliseconds are part of the key only where
  // the pattern may show them (z, or the locale's own formats through c).
  struct Last {
    std::string pattern;
    uint64_t locale = 0;
    int64_t secs = 0;
    int64_t ms = -1;
    std::string text;
  };
  thread_local Last last;
  const bool shows_ms = pattern.empty() || pattern.find_first_of("zZcC") != std::string_view::npos;
  const int64_t key_ms = shows_ms ? ms : 0;
  const uint64_t locale = UserLocaleLoads();
  if (last.ms >= 0 && last.secs == secs && last.ms == key_ms && last.locale == locale &&
      last.pattern == pattern)
    return last.text;
  const time_t tt = static_cast<time_t>(secs);
  tm local{};
  localtime_r(&tt, &local);
  std::string out;
  Formatter(local, static_cast<int>(ms), CurrentUserLocale()).Append(out, pattern.empty() ? "c" : pattern);
  last.pattern.assign(pattern);
  last.locale = locale;
  last.secs = secs;
  last.ms = key_ms;
  last.text = out;
  return out;
}

}  // namespace qv
