// Stored proxy passwords: hash texts and their check.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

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
