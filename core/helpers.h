// Address, port, size, number and password helpers shared by every subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

bool IsIPv4Text(std::string_view text);
bool IsIPv6Text(std::string_view text);
bool IsIPText(std::string_view text);
// "0.0.0.0" or "::" (and the other textual forms of the IPv6 any-address).
bool IsAnyAddress(std::string_view text);
bool IsValidPort(std::string_view text);

// "0 B", "1.5 KB", "12 MB" ...; perSecond appends "/s".
std::string FormatByteSize(int64_t bytes, bool perSecond);

// Integer texts as the settings file and the command line accept them
// (decimal, "0x"/"$" hexadecimal); nullopt when not a 32-bit integer.
std::optional<int32_t> ParseInt32(std::string_view text);
// Integer text with a fallback.
int32_t StrToIntDef(std::string_view text, int32_t fallback);

// Salted, slow password hash in one printable line that starts with a fixed tag.
std::string MakePasswordHash(std::string_view password);
bool IsPasswordHash(std::string_view text);
// True when presented matches stored, which is either a hash text or a plain
// password. Verifications that succeeded are remembered so that repeated
// logins stay cheap.
bool PasswordMatches(std::string_view stored, std::string_view presented);

}  // namespace qv
