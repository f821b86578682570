// Reload in-process: rules and global settings replaced while connection
// threads check access and write log lines (run under ThreadSanitizer too).
#include "core/reload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "access/access_restriction.h"
#include "base/globals.h"
#include "base/log.h"
#include "base/user_locale.h"
#include "core/registries.h"
#include "core/settings_file.h"
#include "tests/support/core_process.h"
#include "tests/support/net_fixture.h"

namespace qv {
namespace {

std::string File(bool deny, const std::string& time) {
  return "[Quorvane]\r\nUpdate=0\r\nDNSInt=0\r\nTime=" + time +
         "\r\n\r\n[rule]\r\nType=Access\r\nOwnHost=0.0.0.0\r\nOwnPort=0\r\nRemHost=127.0.0.2\r\n"
         "RemPort=0\r\nAllow=" + (deny ? "0" : "1") +
         "\r\n\r\n[example.com]\r\nType=Domain\r\nEnable=0\r\n";
}

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadUserLocale("C");
    ResetGlobalSettings();
    WorkingFolder = folder.path() + "/";
  }
  void TearDown() override {
    ClearRegistries();
    ResetGlobalSettings();
    WorkingFolder.clear();
  }
  void Write(const std::string& bytes) { test::WriteFileText(WorkingFolder + "Quorvane.ini", bytes); }
  test::TempFolder folder;
};

TEST(ReloadSummaryTest, CountsInOneLine) {
  EXPECT_EQ(ReloadSummaryText({2, 1, 1, 3, 0}), "2 started, 1 stopped, 1 restarted, 3 unchanged");
  EXPECT_EQ(ReloadSummaryText({0, 0, 0, 0, 1}),
            "0 started, 0 stopped, 0 restarted, 0 unchanged, 1 failed");
}

TEST_F(ReloadTest, RulesAndGlobalsChangeUnderRunningChecks) {
  Write(File(true, "hh:nn"));
  ReadSettings();
  ASSERT_FALSE(IsConnectionAllowed("127.0.0.1", "127.0.0.2", 80, 1000));

  std::atomic<bool> done{false};
  std::atomic<int> checks{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // Bounded in count as well as by the main thread's end.
      for (int i = 0; i < 200000 && !done.load(); ++i) {
        IsConnectionAllowed("127.0.0.1", "127.0.0.2", 80, 1000);
        // Switched off (Error=0), yet it reads the log switches.
        LogEvent("never shown", false, true);
        checks.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    Write(File(round % 2 == 1, round % 2 ? "hh:nn" : "yy-mm-dd"));
    const ReloadSummary s = ReloadSettings();
    EXPECT_EQ(s.started + s.stopped + s.restarted + s.unchanged + s.failed, 0);
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(checks.load(), 0);

  // The last file (round 19) denies again; round 18 allowed.
  EXPECT_FALSE(IsConnectionAllowed("127.0.0.1", "127.0.0.2", 80, 1000));
  EXPECT_EQ(LogTimeFormat, "hh:nn");
  Write(File(false, "hh:nn"));
  ReloadSettings();
  EXPECT_TRUE(IsConnectionAllowed("127.0.0.1", "127.0.0.2", 80, 1000));
  ASSERT_EQ(DomainResolvers.size(), 1u);
  EXPECT_EQ(AccessRestrictions.size(), 1u);
}

TEST_F(ReloadTest, GlobalsMissingFromTheFileReturnToTheirDefaults) {
  Write("[Quorvane]\r\nUpdate=0\r\nDNSInt=9\r\nHTTPS=1\r\n");
  ReadSettings();
  ASSERT_EQ(DnsIntervalMinutes, 9);
  Write("[Quorvane]\r\nUpdate=0\r\n");
  ReloadSettings();
  EXPECT_EQ(DnsIntervalMinutes, 5);
  EXPECT_FALSE(LogHttpsRequests);
  EXPECT_FALSE(UpdateCheckEnabled);
}

}  // namespace
}  // namespace qv
