// The runtime: title statistics, shutdown, and whole processes (start-up
// with its single-instance guard, the main loop and the stop signals).
#include "core/runtime.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "base/globals.h"
#include "base/log.h"
#include "base/user_locale.h"
#include "core/registries.h"
#include "mapper/port_mapper.h"
#include "proxy/proxy_server.h"
#include "resolver/domain_resolver.h"
#include "tests/support/core_process.h"
#include "tests/support/dns_responder.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr auto kTimeout = 20s;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadUserLocale("C");
    ResetGlobalSettings();
  }
  void TearDown() override {
    ClearRegistries();
    ResetGlobalSettings();
  }
};

template <typename Item>
Item& Add(Registry<Item>& registry, bool enabled, int64_t on_now, int64_t on_tot, int64_t drop,
          int64_t traf_now, int64_t traf_tot) {
  registry.push_back(std::make_unique<Item>());
  Item& item = *registry.back();
  item.IsEnable().Set(enabled);
  item.OnNow().Set(on_now);
  item.OnTot().Set(on_tot);
  item.DropTot().Set(drop);
  item.TrafNow().Set(traf_now);
  item.TrafTot().Set(traf_tot);
  return item;
}

TEST_F(RuntimeTest, TitleWithNothingCounted) {
  EXPECT_EQ(StatisticsTitle(), "Quorvane [ O: 0 | OT: 0 | D: 0 | T: 0 B/s | TT: 0 B ]");
  Add(ProxyServers, true, 0, 0, 0, 0, 0);  // enabled but idle (or failed to listen)
  EXPECT_EQ(StatisticsTitle(), "Quorvane [ O: 0 | OT: 0 | D: 0 | T: 0 B/s | TT: 0 B ]");
}

TEST_F(RuntimeTest, TitleSumsEnabledItemsAndTakesTrafficOfTheLastSecond) {
  TProxyServer& p1 = Add(ProxyServers, true, 2, 5, 1, 1000, 1048577);
  TProxyServer& off = Add(ProxyServers, false, 100, 100, 100, 5000, 5000);
  TPortMapper& m1 = Add(PortMappers, true, 1, 20, 2, 536, 3000000000LL);
  EXPECT_EQ(StatisticsTitle(),
            "Quorvane [ O: 3 | OT: 25 | D: 3 | T: 1.5 KB/s | TT: 2.79 GB ]");
  EXPECT_EQ(p1.TrafNow().Get(), 0);
  EXPECT_EQ(m1.TrafNow().Get(), 0);
  EXPECT_EQ(off.TrafNow().Get(), 5000);  // disabled items are not read
  m1.TrafNow().Add(2048);
  EXPECT_EQ(StatisticsTitle(),
            "Quorvane [ O: 3 | OT: 25 | D: 3 | T: 2 KB/s | TT: 2.79 GB ]");
}

TEST_F(RuntimeTest, TickReResolvesEnabledResolversThatAreDue) {
  // The resolvers ask a silent loopback port: DoStart then fails after its
  // one-second wait, but it has restarted the resolver's interval (Last).
  UpdateCheckEnabled = false;
  TitleStatsEnabled = false;
  DnsServer = "127.0.0.1";
  DnsIntervalMinutes = 5;
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    bool enabled;
    std::chrono::system_clock::time_point last;
    bool due;
  };
  const Case kCases[] = {
      {"never resolved", true, {}, true},
      {"interval passed", true, now - 5min, true},
      {"interval not passed", true, now - 4min - 50s, false},
      {"far in the future counts too", true, now + 6min, true},
      {"slightly in the future", true, now + 59s, false},
      {"disabled", false, {}, false},
  };
  for (const Case& c : kCases) {
    DomainResolvers.push_back(std::make_unique<TDomainResolver>());
    TDomainResolver& r = *DomainResolvers.back();
    r.Name().Set("example.test");
    r.IsEnable().Set(c.enabled);
    r.IsFour().Set(true);
    r.Wait().Set(1);
    r.SetDnsPort(9);  // discard: nobody answers on loopback
    r.Last().Set(c.last);
  }
  testing::internal::CaptureStdout();
  MainLoopTick(now);
  testing::internal::GetCapturedStdout();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    const bool restarted = DomainResolvers[i]->Last().Get() != kCases[i].last;
    EXPECT_EQ(restarted, kCases[i].due);
  }
  // No re-resolution at all while the interval is 0.
  DnsIntervalMinutes = 0;
  DomainResolvers[0]->Last().Set({});
  MainLoopTick(now);
  EXPECT_EQ(DomainResolvers[0]->Last().Get(), std::chrono::system_clock::time_point{});
}

bool FileIsOpen(const std::string& path) {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) return true;
  }
  return false;
}

TEST_F(RuntimeTest, StopAndCloseFreesEverythingAndClosesTheLog) {
  test::TempFolder dir;
  WorkingFolder = dir.path() + "/";
  LogToFile = true;
  LogEvent("opened");
  ASSERT_TRUE(FileIsOpen(WorkingFolder + "Quorvane.log"));
  Add(ProxyServers, true, 0, 0, 0, 0, 0);
  Add(PortMappers, false, 0, 0, 0, 0, 0);
  DomainResolvers.push_back(std::make_unique<TDomainResolver>());
  DefaultDnsServersV4 = {"1.1.1.1"};
  DefaultDnsServersV6 = {"2606:4700:4700::1111"};
  StopAndClose();
  EXPECT_FALSE(FileIsOpen(WorkingFolder + "Quorvane.log"));
  EXPECT_TRUE(ProxyServers.empty());
  EXPECT_TRUE(PortMappers.empty());
  EXPECT_TRUE(DomainResolvers.empty());
  EXPECT_TRUE(AccessRestrictions.empty());
  EXPECT_TRUE(DefaultDnsServersV4.empty());
  EXPECT_TRUE(DefaultDnsServersV6.empty());
  WorkingFolder.clear();
}

TEST_F(RuntimeTest, TitleIsNotWrittenWhenOutputIsNoTerminal) {
  // Under ctest standard output is a pipe or a file; the title would show
  // up in it as an escape sequence.
  if (isatty(STDOUT_FILENO)) GTEST_SKIP() << "standard output is a terminal";
  testing::internal::CaptureStdout();
  SetConsoleTitleText("Quorvane [ O: 0 ]");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(RuntimeProcess, StartUpPreparesTheRuntimeInEveryCopy) {
  test::TempFolder dir;
  const std::string exe = dir.CopyExecutable(QV_CORE_PROBE, "bin/probe");
  fs::create_directory(dir.path() + "/work");
  test::ChildProcess first(exe, {"init"}, dir.path() + "/work");
  const auto folder = first.ReadLine(kTimeout);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, "folder=" + fs::canonical(dir.path()).string() + "/work/\n");
  EXPECT_EQ(first.ReadLine(kTimeout).value_or(""),
            "v4=1.1.1.1 1.0.0.1 8.8.8.8 8.8.4.4 208.67.222.222 208.67.220.220 \n");
  EXPECT_EQ(first.ReadLine(kTimeout).value_or(""),
            "v6=2606:4700:4700::1111 2606:4700:4700::1001 2001:4860:4860::8888 "
            "2001:4860:4860::8844 2620:119:35::35 2620:119:53::53 \n");
  // A second copy of the same file prepares too: only -start claims its
  // settings folder, so listings and changes work beside a running gateway.
  test::ChildProcess second(exe, {"init"}, dir.path() + "/work");
  EXPECT_EQ(second.ReadLine(kTimeout).value_or("").substr(0, 7), "folder=");
  // Another copy is another program.
  test::ChildProcess other(dir.CopyExecutable(QV_CORE_PROBE, "other/probe"), {"init"});
  EXPECT_EQ(other.ReadLine(kTimeout).value_or("").substr(0, 7), "folder=");
}

TEST(RuntimeProcess, InterruptEndsTheMainLoopAndShutsDown) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    test::TempFolder dir;
    test::ChildProcess p(dir.CopyExecutable(QV_CORE_PROBE, "probe"), {"loop"}, dir.path());
    ASSERT_EQ(p.ReadLine(kTimeout).value_or(""), "looping\n");
    p.Signal(sig);
    EXPECT_EQ(p.Wait(kTimeout), std::optional<int>(0));
    EXPECT_EQ(p.ReadToEnd(1s), "stopped\n");
  }
}

// A DNS server that never answers, and a wait of a day: a stop signal still
// ends the lookup at once, and the next resolver's lookup too.
TEST(RuntimeProcess, StopSignalEndsAWaitForADnsAnswer) {
  const char* kModes[] = {"resolve-at-start", "resolve-in-loop"};
  for (const char* mode : kModes) {
    for (int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(mode) + " " + std::to_string(sig));
      test::DnsResponder silent("127.0.0.1", 0, [](const test::DnsQueryInfo&) {
        return std::vector<test::DnsResponder::Send>{};
      });
      ASSERT_TRUE(silent.ok()) << silent.bind_error();
      test::TempFolder dir;
      test::ChildProcess p(dir.CopyExecutable(QV_CORE_PROBE, "probe"),
                           {mode, std::to_string(silent.port())}, dir.path());
      // Both resolvers ask at once; signalled while both wait.
      for (int i = 0; i < 200 && silent.queries() < 2; ++i) std::this_thread::sleep_for(50ms);
      ASSERT_EQ(silent.queries(), 2);
      p.Signal(sig);
      EXPECT_EQ(p.Wait(kTimeout), std::optional<int>(0));
    }
  }
}

TEST(RuntimeProcess, ProgramEndsWithZeroAfterAnOrderlyAction) {
  test::TempFolder dir;
  // (Without arguments no action is formed: that ends with 2.)
  test::ChildProcess p(dir.CopyExecutable(QV_BINARY, "quorvane"), {"-help"}, dir.path());
  EXPECT_EQ(p.Wait(kTimeout), std::optional<int>(0));
}

}  // namespace
}  // namespace qv
