// Test fixture program. "guard": claims the single-instance lock like the
// program does (a second copy ends silently with 0), prints "running" and
// waits to be killed. "throw <message>": lets an error escape the top-level
// handler. "signal": installs the stop signals, prints "armed", and exits 0
// once a signal has cleared the flag. "requests": the same, waiting on the
// wake-up and printing "reload" or "statistics" for each request taken.
// "folder <dir>": claims the folder like -start; prints "running" and waits
// to be killed, or "held by <id>" and exits 0. "holder <dir>": prints the
// id of the folder's holder (0: none, -1: unknown).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "platform/signals.h"
#include "platform/single_instance.h"
#include "platform/top_level.h"

namespace {
std::atomic<bool> g_running{true};

[[noreturn]] void ThrowNested(const std::string& message) { throw std::system_error(EIO, std::generic_category(), message); }
}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "guard") {
    if (!qv::AcquireSingleInstance()) _exit(0);
    std::printf("running\n");
    std::fflush(stdout);
    // Bounded, so that a lost fixture cannot outlive the test run for long.
    for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 3;
  }
  if (mode == "folder" && argc > 2) {
    const qv::FolderClaim claim = qv::ClaimFolderInstance(argv[2]);
    if (!claim.held) {
      std::printf("held by %d\n", static_cast<int>(claim.holder));
      return 0;
    }
    std::printf("running\n");
    std::fflush(stdout);
    for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 3;
  }
  if (mode == "holder" && argc > 2) {
    std::printf("%d\n", static_cast<int>(qv::FolderInstanceHolder(argv[2])));
    return 0;
  }
  if (mode == "throw") {
    return qv::RunWithTopLevelHandler([&]() -> int {
      std::printf("before\n");
      if (argc > 3 && std::strcmp(argv[3], "system") == 0) ThrowNested(argv[2]);
      throw std::runtime_error(argc > 2 ? argv[2] : "");
    });
  }
  if (mode == "ok") {
    return qv::RunWithTopLevelHandler([] { return 0; });
  }
  if (mode == "signal") {
    qv::InstallStopSignals(g_running);
    qv::IgnoreBrokenPipe();
    std::printf("armed\n");
    std::fflush(stdout);
    for (int i = 0; i < 10000 && g_running.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return g_running.load() ? 4 : 0;
  }
  if (mode == "requests") {
    qv::InstallStopSignals(g_running);
    qv::IgnoreBrokenPipe();
    std::printf("armed\n");
    std::fflush(stdout);
    // Bounded: about a minute of waits at most.
    for (int i = 0; i < 600 && g_running.load(); ++i) {
      qv::WaitForStopSignal(100);
      if (qv::TakeReloadRequest()) std::printf("reload\n");
      if (qv::TakeStatisticsRequest()) std::printf("statistics\n");
      std::fflush(stdout);
    }
    return g_running.load() ? 4 : 0;
  }
  return 2;
}
