// The per-address back-off after failed logins, with a clock of the test's own.
#include "base/login_backoff.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

using std::chrono::seconds;

class LoginBackoffTest : public ::testing::Test {
 protected:
  LoginBackoff table;
  const LoginBackoff::Clock::time_point t0 = LoginBackoff::Clock::now();
  void FailTimes(const std::string& address, int n, LoginBackoff::Clock::time_point at) {
    for (int i = 0; i < n; ++i) table.Failed(address, at);
  }
};

TEST_F(LoginBackoffTest, ThreeFailuresWithinAMinuteBlockOnlyThatAddress) {
  FailTimes("127.0.0.2", 2, t0);
  EXPECT_FALSE(table.Blocked("127.0.0.2", t0));
  table.Failed("127.0.0.2", t0 + seconds(59));
  EXPECT_TRUE(table.Blocked("127.0.0.2", t0 + seconds(59)));
  EXPECT_FALSE(table.Blocked("127.0.0.3", t0 + seconds(59)));
  EXPECT_FALSE(table.Blocked("::1", t0 + seconds(59)));
}

TEST_F(LoginBackoffTest, FailuresSpreadOverMoreThanAMinuteDoNotBlock) {
  table.Failed("127.0.0.2", t0);
  table.Failed("127.0.0.2", t0 + seconds(30));
  // The third comes after a quiet minute: the count starts afresh.
  table.Failed("127.0.0.2", t0 + seconds(91));
  EXPECT_FALSE(table.Blocked("127.0.0.2", t0 + seconds(91)));
}

TEST_F(LoginBackoffTest, RefusalsWhileBlockedKeepTheBlockUntilAQuietMinute) {
  FailTimes("127.0.0.2", 3, t0);
  // Every refused try counts: the block lasts while the tries go on.
  for (int s = 50; s <= 250; s += 50) {
    EXPECT_TRUE(table.Blocked("127.0.0.2", t0 + seconds(s)));
    table.Failed("127.0.0.2", t0 + seconds(s));
  }
  EXPECT_TRUE(table.Blocked("127.0.0.2", t0 + seconds(309)));
  EXPECT_FALSE(table.Blocked("127.0.0.2", t0 + seconds(310)));
}

TEST_F(LoginBackoffTest, SuccessForgetsTheFailures) {
  FailTimes("127.0.0.2", 2, t0);
  table.Succeeded("127.0.0.2");
  table.Failed("127.0.0.2", t0);
  EXPECT_FALSE(table.Blocked("127.0.0.2", t0));
}

TEST_F(LoginBackoffTest, TableStaysBoundedUnderManyAddresses) {
  const size_t many = LoginBackoff::kMaxAddresses + 500;
  for (size_t i = 0; i < many; ++i) table.Failed("10.0." + std::to_string(i), t0);
  EXPECT_LE(table.Size(), LoginBackoff::kMaxAddresses);
  // Lapsed entries make room first.
  FailTimes("192.0.2.1", 3, t0 + seconds(120));
  for (size_t i = 0; i < many; ++i) table.Failed("10.1." + std::to_string(i), t0 + seconds(121));
  EXPECT_LE(table.Size(), LoginBackoff::kMaxAddresses);
  // A flood from fresh addresses does not lift a block either.
  EXPECT_TRUE(table.Blocked("192.0.2.1", t0 + seconds(122)));
}

}  // namespace
}  // namespace qv
