// Stored proxy passwords: PBKDF2-HMAC-SHA-256 hash texts, and their check
// with a memory of successful verifications.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/password_hash.h"

namespace qv {

namespace {

constexpr std::string_view kTag = "$pbkdf2-sha256$";
// OWASP's 2023 figure for PBKDF2-HMAC-SHA-256. Hash texts carry their own
// count, so raising it later keeps older texts valid.
constexpr int kIterations = 600000;
constexpr int kMinIterations = 1000;
constexpr int kMaxIterations = 10000000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kMinSaltBytes = 8;
constexpr size_t kMaxSaltBytes = 64;
constexpr size_t kHashBytes = 32;
// Remembered verifications by default; the oldest is forgotten first.
constexpr size_t kCacheEntries = 1024;

using Bytes = std::vector<unsigned char>;

std::string Base64(const Bytes& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Unpadded Base64 back to bytes; nullopt when the text is not that.
std::optional<Bytes> FromBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 == 1) return std::nullopt;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  const size_t pad = (4 - text.size() % 4) % 4;
  std::string padded(text);
  padded.append(pad, '=');
  Bytes out(padded.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(padded.data()),
                                static_cast<int>(padded.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

struct ParsedHash {
  int iterations = 0;
  Bytes salt;
  Bytes hash;
};

std::optional<ParsedHash> Parse(std::string_view text) {
  if (text.substr(0, kTag.size()) != kTag) return std::nullopt;
  text.remove_prefix(kTag.size());
  const size_t d1 = text.find('$');
  if (d1 == std::string_view::npos) return std::nullopt;
  const std::string_view count = text.substr(0, d1);
  const size_t d2 = text.find('$', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  // Plain decimal count without sign or leading zero.
  if (count.empty() || count.size() > 9 || count[0] == '0') return std::nullopt;
  int iterations = 0;
  for (char c : count) {
    if (c < '0' || c > '9') return std::nullopt;
    iterations = iterations * 10 + (c - '0');
  }
  if (iterations < kMinIterations || iterations > kMaxIterations) return std::nullopt;
  auto salt = FromBase64(text.substr(d1 + 1, d2 - d1 - 1));
  auto hash = FromBase64(text.substr(d2 + 1));
  if (!salt || !hash) return std::nullopt;
  if (salt->size() < kMinSaltBytes || salt->size() > kMaxSaltBytes || hash->size() != kHashBytes) {
    return std::nullopt;
  }
  return ParsedHash{iterations, std::move(*salt), std::move(*hash)};
}

Bytes Pbkdf2(std::string_view password, const Bytes& salt, int iterations) {
  Bytes out(kHashBytes);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return out;
}

// Successful verifications, each remembered as HMAC-SHA-256(stored, presented)
// under a key drawn once per process: the entries reveal nothing about the
// password and cannot be computed without the key.
class VerifiedCache {
 public:
  bool Contains(std::string_view stored, std::string_view presented) {
    std::scoped_lock lock(mu_);
    const std::string digest = DigestLocked(stored, presented);
    return !digest.empty() && entries_.count(digest) > 0;
  }
  void Add(std::string_view stored, std::string_view presented) {
    std::scoped_lock lock(mu_);
    std::string digest = DigestLocked(stored, presented);
    if (digest.empty() || !entries_.insert(digest).second) return;
    order_.push_back(std::move(digest));
    TrimLocked();
  }
  void SetLimit(size_t entries) {
    std::scoped_lock lock(mu_);
    limit_ = entries;
    TrimLocked();
  }

 private:
  void TrimLocked() {
    while (order_.size() > limit_) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }

  std::string DigestLocked(std::string_view stored, std::string_view presented) {
    if (!keyed_) {
      if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) return {};
      keyed_ = true;
    }
    // The length prefix keeps ("ab", "c") and ("a", "bc") apart.
    std::string data = std::to_string(stored.size()) + ':';
    data.append(stored);
    data.append(presented);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len)) {
      return {};
    }
    OPENSSL_cleanse(data.data(), data.size());
    return std::string(reinterpret_cast<const char*>(mac), len);
  }

  std::mutex mu_;
  std::array<unsigned char, 32> key_{};  // guarded by mu_
  bool keyed_ = false;                   // guarded by mu_
  size_t limit_ = kCacheEntries;               // guarded by mu_
  std::unordered_set<std::string> entries_;    // guarded by mu_
  std::deque<std::string> order_;              // guarded by mu_; oldest first
};

VerifiedCache& Cache() {
  static VerifiedCache cache;
  return cache;
}

// Slots for slow checks, handed out first come, first served: a flood of
// wrong passwords keeps at most every core busy, never more, and an honest
// login queues behind only those who came before it.
class CheckSlots {
 public:
  bool Acquire(std::chrono::steady_clock::time_point deadline,
               const std::function<bool()>& abandoned) {
    std::unique_lock lock(mu_);
    const uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    bool gave_up = false;
    const auto done = [&] {
      if (abandoned && abandoned()) gave_up = true;
      return gave_up || (free_ > 0 && waiting_.front() == ticket);
    };
    bool got = true;
    if (deadline == std::chrono::steady_clock::time_point::max())
      cv_.wait(lock, done);
    else
      got = cv_.wait_until(lock, deadline, done);
    got = got && !gave_up;
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    if (got) {
      --free_;
      ++run_;
      peak_ = std::max(peak_, slots_ - free_);
    }
    // The next in line may go now (or may go first, when we gave up).
    cv_.notify_all();
    return got;
  }
  void WakeAll() { cv_.notify_all(); }
  void Release() {
    {
      std::scoped_lock lock(mu_);
      ++free_;
    }
    cv_.notify_all();
  }
  void SetSlots(int slots) {
    {
      std::scoped_lock lock(mu_);
      free_ += slots - slots_;
      slots_ = slots;
      peak_ = 0;
    }
    cv_.notify_all();
  }

  uint64_t Run() {
    std::scoped_lock lock(mu_);
    return run_;
  }
  size_t Waiting() {
    std::scoped_lock lock(mu_);
    return waiting_.size();
  }
  int Peak() {
    std::scoped_lock lock(mu_);
    return peak_;
  }

 private:
  static int Cores() {
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int slots_ = Cores();          // guarded by mu_
  int free_ = slots_;            // guarded by mu_; below 0 while lowered
  uint64_t next_ticket_ = 0;     // guarded by mu_
  uint64_t run_ = 0;             // guarded by mu_
  int peak_ = 0;                 // guarded by mu_
  std::deque<uint64_t> waiting_;  // guarded by mu_; arrival order
};

CheckSlots& Slots() {
  static CheckSlots slots;
  return slots;
}

class SlotHeld {
 public:
  SlotHeld() = default;
  ~SlotHeld() { Slots().Release(); }
  SlotHeld(const SlotHeld&) = delete;
  SlotHeld& operator=(const SlotHeld&) = delete;
};

}  // namespace

void SetRememberedPasswordLimit(size_t entries) { Cache().SetLimit(entries); }

std::string MakePasswordHash(std::string_view password) {
  Bytes salt(kSaltBytes);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    throw std::runtime_error("No random bytes for a password salt");
  }
  const Bytes hash = Pbkdf2(password, salt, kIterations);
  return std::string(kTag) + std::to_string(kIterations) + "$" + Base64(salt) + "$" + Base64(hash);
}

bool IsPasswordHash(std::string_view text) { return Parse(text).has_value(); }

void SetPasswordCheckSlots(int slots) { Slots().SetSlots(std::max(slots, 1)); }
uint64_t PasswordChecksRun() { return Slots().Run(); }
int PeakConcurrentPasswordChecks() { return Slots().Peak(); }
size_t PasswordChecksWaiting() { return Slots().Waiting(); }

void WakePasswordCheckWaiters() { Slots().WakeAll(); }

LoginVerdict VerifyLogin(std::string_view stored, std::string_view presented, bool name_matches,
                         std::chrono::steady_clock::time_point deadline,
                         const std::function<bool()>& abandoned) {
  if (stored.empty()) return LoginVerdict::Refused;
  const std::optional<ParsedHash> parsed = Parse(stored);
  if (!parsed) {
    // A plain stored password: exact, case-sensitive, without early exit,
    // and compared whatever the name was.
    const bool equal = stored.size() == presented.size() &&
                       CRYPTO_memcmp(stored.data(), presented.data(), stored.size()) == 0;
    return name_matches && equal ? LoginVerdict::Accepted : LoginVerdict::Refused;
  }
  // Looked up for every name, so that an unknown one costs the same.
  const bool remembered = Cache().Contains(stored, presented);
  if (remembered && name_matches) return LoginVerdict::Accepted;
  if (!Slots().Acquire(deadline, abandoned)) return LoginVerdict::TimedOut;
  SlotHeld held;
  // An unknown name runs the very same derivation (the stored salt and
  // count) and then fails: its cost is that of a wrong password.
  const Bytes hash = Pbkdf2(presented, parsed->salt, parsed->iterations);
  const bool equal = CRYPTO_memcmp(hash.data(), parsed->hash.data(), kHashBytes) == 0;
  if (!equal || !name_matches) return LoginVerdict::Refused;
  Cache().Add(stored, presented);
  return LoginVerdict::Accepted;
}

bool PasswordMatches(std::string_view stored, std::string_view presented) {
  return VerifyLogin(stored, presented, true) == LoginVerdict::Accepted;
}

}  // namespace qv
