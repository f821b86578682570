// Reading locale data through newlocale/nl_langinfo_l, never setlocale.
#include "base/user_locale.h"

#include <langinfo.h>

#include <atomic>
#include <memory>
#include <string_view>

namespace qv {

namespace {

struct LocaleDeleter {
  void operator()(locale_t l) const {
    if (l) freelocale(l);
  }
};
using LocalePtr = std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleDeleter>;

LocalePtr OpenLocale(int mask, const char* name) {
  locale_t l = newlocale(mask, name, static_cast<locale_t>(nullptr));
  if (!l) l = newlocale(mask, "C", static_cast<locale_t>(nullptr));
  return LocalePtr(l);
}

// Composite conversions spelt out, so that separators and the seconds field
// can be found in them.
std::string Expand(const std::string& fmt, locale_t loc) {
  std::string out;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 >= fmt.size()) {
      out += fmt[i];
      continue;
    }
    const char c = fmt[++i];
    switch (c) {
      case 'D': out += "%m/%d/%y"; break;
      case 'F': out += "%Y-%m-%d"; break;
      case 'T': out += "%H:%M:%S"; break;
      case 'R': out += "%H:%M"; break;
      case 'r': out += Expand(nl_langinfo_l(T_FMT_AMPM, loc), loc); break;
      default: out += '%'; out += c;
    }
  }
  return out;
}

// Index just past the conversion that starts at fmt[i] == '%', with glibc's
// flags ("%-d") and the E and O modifiers ("%Ey") taken in.
size_t PastConversion(const std::string& fmt, size_t i) {
  ++i;
  while (i < fmt.size() && std::string_view("-_0^#EO").find(fmt[i]) != std::string_view::npos) ++i;
  return i < fmt.size() ? i + 1 : i;
}

// The literal text between the first two conversions of an strftime format
// ("%d.%m.%Y" gives "."); fallback when there is none.
std::string SeparatorOf(const std::string& fmt, const char* fallback) {
  const size_t first = fmt.find('%');
  if (first == std::string::npos) return fallback;
  const size_t start = PastConversion(fmt, first);
  const size_t next = fmt.find('%', start);
  if (next == std::string::npos) return fallback;
  std::string sep = fmt.substr(start, next - start);
  return sep.empty() ? fallback : sep;
}

// Drops the seconds field with the separator in front of it.
std::string WithoutSeconds(const std::string& fmt) {
  std::string out = fmt;
  const size_t pos = out.find("%S");
  if (pos == std::string::npos) return out;
  size_t begin = pos;
  while (begin > 0 && out[begin - 1] != 'M' && out[begin - 1] != '%') --begin;
  out.erase(begin, pos + 2 - begin);
  return out;
}

// A long date in the order of the short one: weekday, then day, month name
// and full year ("Friday, 14 March 2025" or "Friday, March 14 2025").
std::string LongDateOf(const std::string& short_date) {
  std::string out = "%A,";
  for (size_t i = 0; i + 1 < short_date.size(); ++i) {
    if (short_date[i] != '%') continue;
    switch (short_date[++i]) {
      case 'd': case 'e': out += " %-d"; break;
      case 'm': case 'b': case 'B': out += " %B"; break;
      case 'y': case 'Y': out += " %Y"; break;
      default: break;
    }
  }
  return out == "%A," ? "%A, %-d %B %Y" : out;
}

UserLocale Read(const char* name) {
  UserLocale u;
  LocalePtr time = OpenLocale(LC_TIME_MASK, name);
  LocalePtr numeric = OpenLocale(LC_NUMERIC_MASK, name);
  if (numeric) {
    const char* radix = nl_langinfo_l(RADIXCHAR, numeric.get());
    if (radix && *radix) u.decimal_separator = radix;
  }
  if (!time) return u;
  locale_t l = time.get();
  for (int i = 0; i < 12; ++i) {
    u.short_months[i] = nl_langinfo_l(static_cast<nl_item>(ABMON_1 + i), l);
    u.long_months[i] = nl_langinfo_l(static_cast<nl_item>(MON_1 + i), l);
  }
  for (int i = 0; i < 7; ++i) {
    u.short_days[i] = nl_langinfo_l(static_cast<nl_item>(ABDAY_1 + i), l);
    u.long_days[i] = nl_langinfo_l(static_cast<nl_item>(DAY_1 + i), l);
  }
  u.am = nl_langinfo_l(AM_STR, l);
  u.pm = nl_langinfo_l(PM_STR, l);
  u.short_date = Expand(nl_langinfo_l(D_FMT, l), l);
  u.long_time = Expand(nl_langinfo_l(T_FMT, l), l);
  u.short_time = WithoutSeconds(u.long_time);
  u.long_date = LongDateOf(u.short_date);
  u.date_separator = SeparatorOf(u.short_date, "/");
  u.time_separator = SeparatorOf(u.long_time, ":");
  u.time_locale = time.release();
  return u;
}

struct Holder {
  UserLocale value;
  Holder() : value(Read("")) {}
  ~Holder() { Reset(); }
  void Reset() {
    if (value.time_locale) freelocale(value.time_locale);
    value.time_locale = nullptr;
  }
};

Holder& Storage() {
  static Holder holder;
  return holder;
}

std::atomic<uint64_t> g_loads{0};

}  // namespace

void LoadUserLocale(const char* name) {
  UserLocale fresh = Read(name ? name : "");
  Holder& h = Storage();
  h.Reset();
  h.value = std::move(fresh);
  g_loads.fetch_add(1, std::memory_order_relaxed);
}

const UserLocale& CurrentUserLocale() { return Storage().value; }

uint64_t UserLocaleLoads() { return g_loads.load(std::memory_order_relaxed); }

}  // namespace qv
