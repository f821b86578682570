// The text toolkit shared by every subsystem: trimming, letter case, address
// and port shapes, numbers, sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Removes leading and trailing characters up to and including the blank
// (every control character and the space).
std::string TrimText(std::string_view text);
// The same from one end only, without a copy.
std::string_view TrimLeft(std::string_view text);
std::string_view TrimRight(std::string_view text);
// Removes leading and trailing blanks and tabs only: the optional white
// space around protocol header values, where other control characters count.
std::string_view TrimBlanks(std::string_view text);

// Letter-case folding for names, hosts and option words. ASCII letters only,
// so that the command line, the conflict checks and the settings reader all
// agree on which names are "the same".
std::string LowerText(std::string_view text);
std::string UpperText(std::string_view text);
bool SameTextIgnoringCase(std::string_view a, std::string_view b);
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix);

// "1" or "0".
inline const char* BoolText(bool value) { return value ? "1" : "0"; }

// True when the text holds a control character (below the blank, or DEL).
// Such a text would not survive a round trip through the line-based settings file.
bool HasControlCharacter(std::string_view text);

// Lenient shape tests that tell address texts from domain names; they do not
// check values. IPv4: four groups of one to three ASCII digits joined by dots
// ("999.1.1.1" passes). IPv6: 2 to 39 characters, each a hex digit or ':'.
bool IsIPv4Text(std::string_view text);
bool IsIPv6Text(std::string_view text);
bool IsIPText(std::string_view text);
// Exactly "0.0.0.0" or exactly "::" (other spellings of the any-address are
// not taken as such).
bool IsAnyAddress(std::string_view text);
// An integer text from 1 (0 when allowZero) to 65535.
bool IsValidPort(std::string_view text, bool allowZero = false);

// "0 B", "1.5 KB", "12 MB" ... (1024 steps, at most two decimals, the user's
// decimal separator); perSecond appends "/s".
std::string FormatByteSize(int64_t bytes, bool perSecond);

// Integer texts as the settings file and the command line accept them: an
// optional sign, then decimal digits, or hexadecimal digits after a "$", "x"
// or "0x" prefix (either letter case). Nothing else, no blanks, not empty;
// nullopt when the text is no signed 32-bit number.
std::optional<int32_t> ParseInt32(std::string_view text);
// Integer text with a fallback.
int32_t StrToIntDef(std::string_view text, int32_t fallback);
// A whole decimal number as the command line takes it: an optional sign,
// then decimal digits only, within the signed 32-bit range.
std::optional<int32_t> ParseDecimalInt32(std::string_view text);

// Boolean texts: a number (zero is false, any other number true) or "True" /
// "False" in any letter case; nullopt for anything else, the empty text too.
std::optional<bool> ParseBool(std::string_view text);
// Boolean text with a fallback.
bool StrToBoolDef(std::string_view text, bool fallback);

}  // namespace qv
