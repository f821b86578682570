// Text toolkit: trimming, letter case, address shapes, numbers and sizes.
#include "base/text.h"

#include <cmath>
#include <cstdio>

#include "base/user_locale.h"

namespace qv {

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Needs a character IsHexDigit accepts. Setting bit 0x20 folds upper case to lower: 'B' (0x42)
// becomes 'b' (0x62), giving 1 + 10 = 11.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
// Folds only a, so b must already be lower case, as the literals in ParseBool are.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] | 0x20) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// Splits an integer text into sign, base and digits; false when its shape is
// wrong (the digits are then known to be valid for the base and non-empty).
bool SplitInteger(std::string_view text, bool& negative, bool& hex, std::string_view& digits) {
  negative = false;
  hex = false;
  size_t i = 0;
  // The sign comes before the base prefix: "-$1F" is negative, hex, with digits "1F".
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i < text.size() && text[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  } else if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  }
  digits = text.substr(i);
  // Catches an empty text, a lone sign and a bare prefix such as "0x".
  if (digits.empty()) return false;
  for (char c : digits) {
    if (hex ? !IsHexDigit(c) : !IsDigit(c)) return false;
  }
  return true;
}
}  // namespace

bool IsIPv4Text(std::string_view text) {
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    // Reads up to a fourth digit so that the check below can refuse a group that is too long.
    while (i < text.size() && IsDigit(text[i]) && digits < 4) {
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3) return false;
    ++groups;
    if (i == text.size()) return groups == 4;
    if (text[i] != '.' || groups == 4) return false;
    ++i;
  }
}

// A coarse test of length and characters: 39 is eight groups of four digits plus seven colons.
// "abcd" passes without a colon, while a form with a dotted IPv4 tail or a zone suffix fails.
bool IsIPv6Text(std::string_view text) {
  if (text.size() < 2 || text.size() > 39) return false;
  for (char c : text) {
    if (!IsHexDigit(c) && c != ':') return false;
  }
  return true;
}

bool IsIPText(std::string_view text) { return IsIPv4Text(text) || IsIPv6Text(text); }

// Compares spellings, not values: "0:0:0:0:0:0:0:0" is not recognised.
bool IsAnyAddress(std::string_view text) { return text == "0.0.0.0" || text == "::"; }

bool IsValidPort(std::string_view text, bool allowZero) {
  // Text that is no number becomes -1, below both lower bounds. Hex forms count too, so "$50" is
  // port 80.
  const int32_t value = StrToIntDef(text, -1);
  return value >= (allowZero ? 0 : 1) && value <= 65535;
}

// Gives at most two decimals: 1536 becomes 1.50, then "1.5 KB" where the separator is a dot.
// Negative counts stay in bytes, as they never exceed a power of 1024.
std::string FormatByteSize(int64_t bytes, bool perSecond) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  const double count = static_cast<double>(bytes);
  int exponent = 0;
  // Strictly greater: exactly 1024 bytes stay "1024 B".
  while (exponent < 8 && count > std::pow(1024.0, exponent + 1)) ++exponent;
  const double value = count / std::pow(1024.0, exponent);
  // The process stays in the C locale, so "%.2f" gives a '.' to replace.
  char buf[64];
  // Rounding comes after the unit is chosen, so 1048575 bytes read "1024 KB", not "1 MB".
  std::snprintf(buf, sizeof buf, "%.2f", value);
  std::string text = buf;
  const size_t dot = text.find('.');
  if (dot != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    // The zeros stop at the dot, so "100.00" shrinks to "100." and then "100"; a separator is put
    // in only when decimals remain.
    if (text.back() == '.') text.pop_back();
    else text.replace(dot, 1, CurrentUserLocale().decimal_separator);
  }
  if (text == "-0") text = "0";
  text += ' ';
  text += kUnits[exponent];
  if (perSecond) text += "/s";
  return text;
}

std::optional<int32_t> ParseInt32(std::string_view text) {
  bool negative = false;
  bool hex = false;
  std::string_view digits;
  if (!SplitInteger(text, negative, hex, digits)) return std::nullopt;
  // The negative range reaches one further, so "-2147483648" parses and "2147483648" does not.
  const int64_t limit = negative ? 2147483648LL : 2147483647LL;
  int64_t value = 0;
  for (char c : digits) {
    value = value * (hex ? 16 : 10) + HexValue(c);
    // Checked after every digit, so value stays far inside 64 bits however long the text is.
    if (value > limit) return std::nullopt;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

int32_t StrToIntDef(std::string_view text, int32_t fallback) {
  return ParseInt32(text).value_or(fallback);
}

// Refuses the hex prefixes before ParseInt32 sees them: "0x10" gives nullopt here but 16 there.
// The range check is still ParseInt32's.
std::optional<int32_t> ParseDecimalInt32(std::string_view text) {
  const size_t sign = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  const std::string_view digits = text.substr(sign);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return ParseInt32(text);
}

std::optional<bool> ParseBool(std::string_view text) {
  bool negative = false;
  bool hex = false;
  std::string_view digits;
  // Any integer text is a number here, however large.
  if (SplitInteger(text, negative, hex, digits)) {
    // Only a nonzero digit matters, so "-0" and "$00" are false and "-1" is true.
    return digits.find_first_not_of('0') != std::string_view::npos;
  }
  if (EqualsNoCase(text, "true")) return true;
  if (EqualsNoCase(text, "false")) return false;
  return std::nullopt;
}

bool StrToBoolDef(std::string_view text, bool fallback) { return ParseBool(text).value_or(fallback); }

namespace {
// The cast matters where char is signed: bytes from 0x80 up would be negative there, and parts of
// UTF-8 letters would be trimmed.
bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= ' '; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

// The result is a view into the caller's characters and must not outlive them; TrimText returns a
// copy instead.
std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
  return text;
}

std::string TrimText(std::string_view text) { return std::string(TrimLeft(TrimRight(text))); }

// Unlike TrimLeft and TrimRight, leaves CR, LF and other control characters in place.
std::string_view TrimBlanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Changes ASCII letters only; UTF-8 bytes of other letters pass through unchanged.
std::string LowerText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string UpperText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Upper(c);
  return out;
}

// Folds both sides, so neither needs to be lower case; non-ASCII bytes must match exactly.
bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  // The size test comes first because substr would silently shorten a text smaller than the
  // prefix. An empty prefix matches every text.
  return text.size() >= prefix.size() && SameTextIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    // Unsigned, so that UTF-8 bytes do not compare below 0x20; tab, CR and LF do count as control
    // characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

}  // namespace qv
