// Whole-process behaviour: the single-instance guard between real processes,
// the top-level error report with its exit code, and the stop signals.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>

#include "tests/support/core_process.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempFolder;

constexpr auto kTimeout = 20s;

// Starts the probe in guard mode and expects it to hold the lock.
void ExpectRunning(ChildProcess& p) {
  const auto line = p.ReadLine(kTimeout);
  ASSERT_TRUE(line.has_value()) << "probe did not start";
  EXPECT_EQ(*line, "running\n");
}

// Expects the probe to end at once, silently, with exit code 0.
void ExpectSilentZero(ChildProcess& p) {
  const auto code = p.Wait(kTimeout);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(p.ReadToEnd(1s), "");
}

TEST(SingleInstance, SecondCopyFromTheSamePathEndsSilentlyWithZero) {
  TempFolder dir;
  const std::string exe = dir.CopyExecutable(QV_PLATFORM_PROBE, "a/probe");
  ChildProcess first(exe, {"guard"});
  ExpectRunning(first);
  ChildProcess second(exe, {"guard"});
  ExpectSilentZero(second);
}

TEST(SingleInstance, CopyAtAnotherPathRuns) {
  TempFolder dir;
  ChildProcess first(dir.CopyExecutable(QV_PLATFORM_PROBE, "a/probe"), {"guard"});
  ExpectRunning(first);
  ChildProcess other(dir.CopyExecutable(QV_PLATFORM_PROBE, "b/probe"), {"guard"});
  ExpectRunning(other);
}

TEST(SingleInstance, PathsThatDifferOnlyInLetterCaseShareTheLock) {
  TempFolder dir;
  ChildProcess first(dir.CopyExecutable(QV_PLATFORM_PROBE, "Case/Probe"), {"guard"});
  ExpectRunning(first);
  ChildProcess second(dir.CopyExecutable(QV_PLATFORM_PROBE, "case/probe"), {"guard"});
  ExpectSilentZero(second);
}

TEST(SingleInstance, LockDiesWithItsHolder) {
  TempFolder dir;
  const std::string exe = dir.CopyExecutable(QV_PLATFORM_PROBE, "probe");
  {
    ChildProcess first(exe, {"guard"});
    ExpectRunning(first);
    first.Signal(SIGKILL);
    const auto code = first.Wait(kTimeout);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 128 + SIGKILL);
  }
  ChildProcess again(exe, {"guard"});
  ExpectRunning(again);
}

TEST(TopLevelHandler, EscapingErrorIsReportedWithTypeMessageTraceAndExitCodeOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string head;
  };
  const Case kCases[] = {
      {"line breaks cleaned", {"throw", "a\r\nb"}, "[std::runtime_error] Exception: a b"},
      {"empty message", {"throw", ""}, "[std::runtime_error] Exception: "},
      {"system error", {"throw", "disk", "system"},
       "[std::system_error] Exception: disk: Input/output error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildProcess p(QV_PLATFORM_PROBE, c.args);
    const auto code = p.Wait(kTimeout);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    const std::string out = p.ReadToEnd(1s);
    const std::string expected = "before\n" + c.head + " | Stack trace:\r\n";
    ASSERT_EQ(out.substr(0, expected.size()), expected) << out;
    // The trace shows the throw site, which is below main.
    EXPECT_NE(out.find("main"), std::string::npos) << out;
    EXPECT_EQ(out.back(), '\n');
  }
}

TEST(TopLevelHandler, OrderlyEndGivesZeroAndNoOutput) {
  ChildProcess p(QV_PLATFORM_PROBE, {"ok"});
  const auto code = p.Wait(kTimeout);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(p.ReadToEnd(1s), "");
}

TEST(StopSignals, EachSignalOnlyClearsTheFlag) {
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(sig);
    ChildProcess p(QV_PLATFORM_PROBE, {"signal"});
    const auto line = p.ReadLine(kTimeout);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "armed\n");
    p.Signal(sig);
    const auto code = p.Wait(kTimeout);
    ASSERT_TRUE(code.has_value());
    // 0: the loop saw the cleared flag and ended normally.
    EXPECT_EQ(*code, 0);
  }
}

TEST(StopSignals, HangupAndUsr1LeaveRequestsAndBrokenPipeNothing) {
  ChildProcess p(QV_PLATFORM_PROBE, {"requests"});
  ASSERT_EQ(p.ReadLine(kTimeout).value_or(""), "armed\n");
  // Each request is taken once; the process lives on through all of them.
  const std::pair<int, const char*> steps[] = {
      {SIGHUP, "reload\n"}, {SIGPIPE, nullptr}, {SIGUSR1, "statistics\n"}, {SIGHUP, "reload\n"}};
  for (const auto& [sig, line] : steps) {
    SCOPED_TRACE(sig);
    p.Signal(sig);
    if (line) {
      EXPECT_EQ(p.ReadLine(kTimeout).value_or(""), line);
    }
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(kTimeout), std::optional<int>(0));
  EXPECT_EQ(p.ReadToEnd(1s), "");
}

}  // namespace
}  // namespace qv
