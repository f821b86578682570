// Address, port, size, number and password helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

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

// Boolean texts: a number (zero is false, any other number true) or "True" /
// "False" in any letter case; nullopt for anything else, the empty text too.
std::optional<bool> ParseBool(std::string_view text);
// Boolean text with a fallback.
bool StrToBoolDef(std::string_view text, bool fallback);

// Salted, slow password hash in one printable line that starts with a fixed
// tag: "$pbkdf2-sha256$" + iterations + "$" + salt + "$" + hash, salt and hash
// in Base64 without padding (PBKDF2-HMAC-SHA-256, 16-byte random salt).
std::string MakePasswordHash(std::string_view password);
bool IsPasswordHash(std::string_view text);
// True when presented matches stored, which is either a hash text or a plain
// password. Verifications that succeeded are remembered so that repeated
// logins stay cheap (a keyed digest of both texts is kept, never the
// password). Safe from any thread.
bool PasswordMatches(std::string_view stored, std::string_view presented);
// How many successful verifications are remembered (1024 unless changed);
// the oldest is forgotten first. Tests lower it to reach that path quickly.
void SetRememberedPasswordLimit(size_t entries);

}  // namespace qv
