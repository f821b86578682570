// Reload in-process: rules and global settings replaced while connection
// threads check access and write log lines (run under ThreadSanitizer too).
#include "core/reload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "access/access_restriction.h"
#include "base/certificate_files.h"
#include "base/globals.h"
#include "base/log.h"
#include "base/user_locale.h"
#include "core/registries.h"
#include "core/settings_file.h"
#include "proxy/proxy_server.h"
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

// A change saved between reading the settings and claiming the folder is
// told by this, and taken up as a reload.
TEST_F(ReloadTest, ChangeSinceReadingIsSeen) {
  const std::string path = WorkingFolder + "Quorvane.ini";
  const struct {
    const char* name;
    bool existed;
    void (*change)(const std::string& path);
    bool changed;
  } cases[] = {
      {"untouched", true, [](const std::string&) {}, false},
      {"same bytes saved again", true, [](const std::string& p) { test::WriteFileText(p, File(true, "hh:nn")); }, false},
      {"changed", true, [](const std::string& p) { test::WriteFileText(p, File(false, "hh:nn")); }, true},
      {"removed", true, [](const std::string& p) { std::remove(p.c_str()); }, true},
      {"created", false, [](const std::string& p) { test::WriteFileText(p, File(true, "hh:nn")); }, true},
      {"still missing", false, [](const std::string&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path.c_str());
    if (c.existed) Write(File(true, "hh:nn"));
    ReadSettings();
    c.change(path);
    EXPECT_EQ(SettingsChangedSinceRead(), c.changed);
    ClearRegistries();
  }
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

// A start that throws (an unreadable certificate file) fails only its own
// item: the items after it still start, and the reload ends as usual.
// Once the file is fixed, the next reload starts the item.
TEST_F(ReloadTest, ItemThatCannotStartFailsAloneAndIsTriedAgain) {
  const uint16_t tlsPort = test::FreePort();
  const uint16_t plainPort = test::FreePort();
  auto file = [&](int limit) {
    const std::string rest = "\r\nType=Proxy\r\nHost=127.0.0.1\r\nLimit=" +
                             std::to_string(limit) + "\r\n";
    return "[Quorvane]\r\nUpdate=0\r\nDNSInt=0\r\n\r\n[tls]" + rest + "Secure=3\r\nPort=" +
           std::to_string(tlsPort) + "\r\n\r\n[plain]" + rest + "Port=" +
           std::to_string(plainPort) + "\r\n";
  };
  Write(file(0));
  ReadSettings();
  ASSERT_EQ(ProxyServers.size(), 2u);
  ASSERT_TRUE(ProxyServers[0]->DoStart());
  ASSERT_TRUE(ProxyServers[1]->DoStart());

  test::WriteFileText(WorkingFolder + kCertFileName, "not a certificate\n");
  Write(file(5));  // both items changed: both restart
  ReloadSummary s;
  ASSERT_NO_THROW(s = ReloadSettings());
  EXPECT_EQ(s.failed, 1);
  EXPECT_EQ(s.restarted, 1);
  EXPECT_FALSE(ProxyServers[0]->Running().Get());
  EXPECT_TRUE(ProxyServers[1]->Running().Get());
  EXPECT_NO_THROW({ test::TestClient c("127.0.0.1", plainPort); });

  // A missing certificate is made afresh at the next start.
  std::remove((WorkingFolder + kCertFileName).c_str());
  ASSERT_NO_THROW(s = ReloadSettings());
  EXPECT_EQ(s.started, 1);
  EXPECT_EQ(s.failed, 0);
  EXPECT_TRUE(ProxyServers[0]->Running().Get());
  EXPECT_NO_THROW({
    test::TestClient c("127.0.0.1", tlsPort);
    c.StartTls();
  });
}

// A resolver edited while DNS fails is restarted by the reload: it keeps the
// address it had, so a rule that names the domain still denies. (The DNS
// setting is no address: the lookup fails without asking anyone.)
TEST_F(ReloadTest, RestartedResolverKeepsItsAddressWhenDnsFails) {
  auto file = [](const std::string& resolverLines) {
    return "[Quorvane]\r\nUpdate=0\r\nDNSInt=0\r\nDNS=no.server.test\r\n\r\n"
           "[deny-a]\r\nType=Access\r\nOwnHost=0.0.0.0\r\nOwnPort=0\r\nRemHost=a.test\r\n"
           "RemPort=0\r\nAllow=0\r\nTarget=1\r\n\r\n"
           "[a.test]\r\nType=Domain\r\n" + resolverLines;
  };
  const struct {
    const char* name;
    std::string edited;  // one field changed
  } cases[] = {{"Wait edited", "Wait=4\r\nFour=1\r\n"}, {"Four edited", "Wait=3\r\nFour=0\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(file("Wait=3\r\nFour=1\r\n"));
    ReadSettings();
    ASSERT_EQ(DomainResolvers.size(), 1u);
    DomainResolvers[0]->Host().Set("127.0.0.5");  // as a lookup that worked leaves it
    ASSERT_FALSE(IsTargetAllowed("127.0.0.1", "127.0.0.5", 8080, 80));

    Write(file(c.edited));
    testing::internal::CaptureStdout();
    const ReloadSummary s = ReloadSettings();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.restarted, 1);
    ASSERT_EQ(DomainResolvers.size(), 1u);
    EXPECT_EQ(DomainResolvers[0]->Host().Get(), "127.0.0.5");
    EXPECT_FALSE(IsTargetAllowed("127.0.0.1", "127.0.0.5", 8080, 80));
    EXPECT_NE(log.find("[a.test] Failed to resolve domain using DNS: no.server.test\n"),
              std::string::npos) << log;
    EXPECT_NE(log.find("[a.test] Last address kept: 127.0.0.5\n"), std::string::npos) << log;
    ClearRegistries();
  }
}

}  // namespace
}  // namespace qv
