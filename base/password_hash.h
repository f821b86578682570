// Stored proxy passwords: hash texts and their check.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
enum class LoginVerdict { Accepted, Refused, TimedOut };

// One login against the stored password. name_matches false (an unknown
// user name) costs the same full check and is always Refused, so timing
// does not tell which names exist. At most as many slow checks run at once
// as the machine has cores; the others wait their turn in arrival order
// until deadline (TimedOut when it passes first). A remembered successful
// verification of a matching name needs no slot. Safe from any thread.
// abandoned, when given, is asked again whenever waiters are woken (see
// WakePasswordCheckWaiters): true ends the wait as TimedOut.
LoginVerdict VerifyLogin(std::string_view stored, std::string_view presented, bool name_matches,
                         std::chrono::steady_clock::time_point deadline =
                             std::chrono::steady_clock::time_point::max(),
                         const std::function<bool()>& abandoned = {});
// Makes every login waiting for a check slot ask its abandoned() again:
// called after connections were dropped, so that a stop does not wait for
// their deadlines.
void WakePasswordCheckWaiters();
// How many slow checks may run at once (the core count unless changed);
// tests lower it.
void SetPasswordCheckSlots(int slots);
// Slow checks run so far, and the most that ran at once since the slots
// were last set: what tests look at to tell which path a login took.
uint64_t PasswordChecksRun();
int PeakConcurrentPasswordChecks();
// Logins waiting for a check slot right now.
size_t PasswordChecksWaiting();
// How many successful verifications are remembered (1024 unless changed);
// the oldest is forgotten first. Tests lower it to reach that path quickly.
void SetRememberedPasswordLimit(size_t entries);

}  // namespace qv
