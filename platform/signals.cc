// Signal handling. The handler only stores into a lock-free atomic, which is
// async-signal-safe; the main loop notices the change within one pass.
#include "platform/signals.h"

#include <signal.h>

namespace qv {

namespace {
std::atomic<std::atomic<bool>*> g_stop_flag{nullptr};

void OnStopSignal(int) {
  if (std::atomic<bool>* flag = g_stop_flag.load()) flag->store(false);
}
}  // namespace

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);

void InstallStopSignals(std::atomic<bool>& flag) {
  g_stop_flag.store(&flag);
  struct sigaction sa{};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

void IgnoreBrokenPipe() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace qv
