// Password hash texts and their verification.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/password_hash.h"
#include "base/text.h"
#include "tests/support/net_fixture.h"

namespace qv {
namespace {

// PBKDF2-HMAC-SHA-256("password", "saltsaltsaltsalt", 1000), as computed by
// `openssl kdf`: pins the scheme to the standard.
constexpr const char* kKnownHash =
    "$pbkdf2-sha256$1000$c2FsdHNhbHRzYWx0c2FsdA$8nX7hwFEzIB8aPajJTYK8weHQc5Ngz0pFVAKvSu4jQA";

// A cheap hash text (1000 iterations) for password, made independently of
// MakePasswordHash.
std::string CheapHash(const std::string& password) {
  const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  unsigned char out[32];
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, 16, 1000,
                              EVP_sha256(), 32, out),
            1);
  auto b64 = [](const unsigned char* p, int n) {
    std::string t(static_cast<size_t>(4 * ((n + 2) / 3) + 1), '\0');
    t.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(t.data()), p, n)));
    while (t.back() == '=') t.pop_back();
    return t;
  };
  return "$pbkdf2-sha256$1000$" + b64(salt, 16) + "$" + b64(out, 32);
}

TEST(PasswordHash, TextFormAndFreshSalt) {
  const std::string a = MakePasswordHash("secret");
  const std::string b = MakePasswordHash("secret");
  EXPECT_NE(a, b);
  for (const std::string& h : {a, b}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(h.rfind("$pbkdf2-sha256$600000$", 0), 0u);
    EXPECT_TRUE(IsPasswordHash(h));
    EXPECT_NE(h.front(), '=');
    for (char c : h) EXPECT_TRUE(c > 0x20 && c < 0x7f) << int(c);
  }
  EXPECT_TRUE(PasswordMatches(a, "secret"));
  EXPECT_TRUE(PasswordMatches(b, "secret"));  // remembered: cheap
}

TEST(PasswordHash, WellFormedness) {
  struct Case {
    std::string text;
    bool is_hash;
  };
  const std::string salt = "c2FsdHNhbHRzYWx0c2FsdA";
  const std::string hash = "8nX7hwFEzIB8aPajJTYK8weHQc5Ngz0pFVAKvSu4jQA";
  const Case kCases[] = {
      {kKnownHash, true},
      {"$pbkdf2-sha256$10000000$" + salt + "$" + hash, true},
      {"", false},
      {"secret", false},
      {"$pbkdf2-sha256$", false},
      {"$pbkdf2-sha512$1000$" + salt + "$" + hash, false},
      {"$PBKDF2-SHA256$1000$" + salt + "$" + hash, false},
      {"$pbkdf2-sha256$999$" + salt + "$" + hash, false},       // too weak
      {"$pbkdf2-sha256$10000001$" + salt + "$" + hash, false},  // too slow to verify
      {"$pbkdf2-sha256$01000$" + salt + "$" + hash, false},
      {"$pbkdf2-sha256$-1000$" + salt + "$" + hash, false},
      {"$pbkdf2-sha256$$" + salt + "$" + hash, false},
      {"$pbkdf2-sha256$1000$" + salt, false},
      {"$pbkdf2-sha256$1000$$" + hash, false},
      {"$pbkdf2-sha256$1000$" + salt + "$", false},
      {"$pbkdf2-sha256$1000$" + salt + "$" + hash + "A", false},  // 33 bytes or bad length
      {"$pbkdf2-sha256$1000$" + salt + "$" + hash.substr(1), false},
      {"$pbkdf2-sha256$1000$c2FsdA$" + hash, false},  // 4-byte salt
      {"$pbkdf2-sha256$1000$" + salt + "==$" + hash, false},
      {"$pbkdf2-sha256$1000$" + salt + "$" + hash + "$x", false},
      {"$pbkdf2-sha256$1000$c2Fsd*NhbHRzYWx0c2FsdA$" + hash, false},
      {" " + std::string(kKnownHash), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsPasswordHash(c.text), c.is_hash);
  }
}

TEST(PasswordMatches, HashedAndPlainStoredTexts) {
  // Cheap hash texts keep this quick; the full work factor is exercised above.
  const std::string hashed = CheapHash("Secret one");
  struct Case {
    const char* name;
    std::string stored;
    std::string presented;
    bool match;
  };
  const Case kCases[] = {
      {"hash, right", hashed, "Secret one", true},
      {"hash, right again (remembered)", hashed, "Secret one", true},
      {"hash, letter case", hashed, "secret one", false},
      {"hash, prefix", hashed, "Secret on", false},
      {"hash, empty", hashed, "", false},
      {"hash, the hash text itself", hashed, hashed, false},
      {"known vector", kKnownHash, "password", true},
      {"known vector, wrong", kKnownHash, "Password", false},
      {"plain, right", "abc", "abc", true},
      {"plain, letter case", "abc", "ABC", false},
      {"plain, shorter", "abc", "ab", false},
      {"plain, longer", "abc", "abcd", false},
      {"empty stored", "", "", false},
      {"empty stored, any", "", "x", false},
      {"malformed hash is a plain password", "$pbkdf2-sha256$x", "$pbkdf2-sha256$x", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PasswordMatches(c.stored, c.presented), c.match);
  }
}

TEST(PasswordMatches, RememberedSuccessDoesNotOpenOtherPairs) {
  const std::string first = CheapHash("alpha");
  const std::string second = CheapHash("beta");
  ASSERT_TRUE(PasswordMatches(first, "alpha"));
  EXPECT_FALSE(PasswordMatches(first, "beta"));
  EXPECT_FALSE(PasswordMatches(second, "alpha"));
  EXPECT_TRUE(PasswordMatches(second, "beta"));
  // Stored and presented joined differently must not collide.
  EXPECT_FALSE(PasswordMatches(first, "alph"));
}

TEST(PasswordMatches, StaysCorrectWhenOldSuccessesAreForgotten) {
  // More successes than are remembered: the oldest are forgotten and then
  // verified the slow way again.
  SetRememberedPasswordLimit(4);
  std::vector<std::string> stored;
  for (int i = 0; i < 7; ++i) stored.push_back(CheapHash("pw" + std::to_string(i)));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 7; ++i) {
      EXPECT_TRUE(PasswordMatches(stored[i], "pw" + std::to_string(i))) << round << " " << i;
      EXPECT_FALSE(PasswordMatches(stored[i], "pw" + std::to_string(i + 1))) << round << " " << i;
    }
  }
  SetRememberedPasswordLimit(1024);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Which path each login takes, told by the count of slow checks it ran: an
// unknown name must cost what a wrong password costs, and only a remembered
// success of the right name may skip the check.
TEST(LoginVerification, UnknownNamesCostAWrongPasswordAndOnlySuccessIsFast) {
  const std::string stored = CheapHash("login-cost");
  struct Case {
    const char* name;
    const char* password;
    bool name_matches;
    LoginVerdict verdict;
    uint64_t checks;  // slow checks the login runs
  };
  const Case cases[] = {
      {"wrong password", "nope", true, LoginVerdict::Refused, 1},
      {"unknown name, wrong password", "nope", false, LoginVerdict::Refused, 1},
      {"unknown name, right password", "login-cost", false, LoginVerdict::Refused, 1},
      {"first success", "login-cost", true, LoginVerdict::Accepted, 1},
      {"remembered success", "login-cost", true, LoginVerdict::Accepted, 0},
      {"unknown name after a success", "login-cost", false, LoginVerdict::Refused, 1},
      {"wrong password after a success", "nope", true, LoginVerdict::Refused, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = PasswordChecksRun();
    EXPECT_EQ(VerifyLogin(stored, c.password, c.name_matches), c.verdict);
    EXPECT_EQ(PasswordChecksRun() - before, c.checks);
  }
  // A plain stored password needs no slow check, whatever the name.
  const uint64_t before = PasswordChecksRun();
  EXPECT_EQ(VerifyLogin("plain", "plain", true), LoginVerdict::Accepted);
  EXPECT_EQ(VerifyLogin("plain", "plain", false), LoginVerdict::Refused);
  EXPECT_EQ(PasswordChecksRun(), before);
}

TEST(LoginVerification, ConcurrentChecksStayWithinTheSlots) {
  SetPasswordCheckSlots(2);
  const std::string stored = CheapHash("slots");
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&stored] {
      for (int i = 0; i < 5; ++i) EXPECT_EQ(VerifyLogin(stored, "wrong", true), LoginVerdict::Refused);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GE(PeakConcurrentPasswordChecks(), 1);
  EXPECT_LE(PeakConcurrentPasswordChecks(), 2);
  SetPasswordCheckSlots(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

TEST(LoginVerification, AWaitForASlotEndsAtTheDeadlineOrWhenAbandoned) {
  SetPasswordCheckSlots(1);
  // A check far slower than the deadline below holds the only slot.
  const std::string slow = MakePasswordHash("slow");
  std::thread holder([&] { EXPECT_EQ(VerifyLogin(slow, "wrong", true), LoginVerdict::Refused); });
  // The holder has its slot; it keeps it for the whole derivation.
  EXPECT_TRUE(test::WaitUntil([] { return PeakConcurrentPasswordChecks() == 1; }));
  const uint64_t before = PasswordChecksRun();
  EXPECT_EQ(VerifyLogin(CheapHash("x"), "y", true,
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
            LoginVerdict::TimedOut);
  EXPECT_EQ(PasswordChecksRun(), before);
  // A waiter whose connection is dropped leaves when woken, long before its
  // own deadline.
  std::atomic<bool> dropped{false};
  std::atomic<bool> left{false};
  LoginVerdict verdict = LoginVerdict::Accepted;
  std::thread waiter([&] {
    verdict = VerifyLogin(CheapHash("x"), "y", true,
                          std::chrono::steady_clock::now() + std::chrono::minutes(10),
                          [&] { return dropped.load(); });
    left = true;
  });
  EXPECT_TRUE(test::WaitUntil([] { return PasswordChecksWaiting() == 1; }));
  dropped = true;
  WakePasswordCheckWaiters();
  EXPECT_TRUE(test::WaitUntil([&] { return left.load(); }));
  waiter.join();
  EXPECT_EQ(verdict, LoginVerdict::TimedOut);
  EXPECT_EQ(PasswordChecksRun(), before);
  holder.join();
  SetPasswordCheckSlots(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

}  // namespace
}  // namespace qv
