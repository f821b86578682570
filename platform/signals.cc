// Signal handling. The handler only stores into lock-free atomics and
// writes to eventfds, both async-signal-safe; the write wakes the main
// loop's wait at once, and a stop also marks the stop descriptor.
#include "platform/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

namespace qv {

namespace {
std::atomic<std::atomic<bool>*> g_stop_flag{nullptr};
std::atomic<int> g_wake_fd{-1};  // made once, kept for the process's life
std::atomic<int> g_stop_fd{-1};  // the same; written on a stop only, never drained
std::atomic<bool> g_reload{false};
std::atomic<bool> g_statistics{false};

void Mark(const std::atomic<int>& where) {
  const int fd = where.load();
  if (fd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
}

void OnSignal(int sig) {
  const int saved = errno;
  if (sig == SIGHUP) {
    g_reload.store(true);
  } else if (sig == SIGUSR1) {
    g_statistics.store(true);
  } else {
    if (std::atomic<bool>* flag = g_stop_flag.load()) flag->store(false);
    Mark(g_stop_fd);
  }
  Mark(g_wake_fd);
  errno = saved;
}
}  // namespace

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

void InstallStopSignals(std::atomic<bool>& flag) {
  g_stop_flag.store(&flag);
  if (g_wake_fd.load() < 0) g_wake_fd.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (g_stop_fd.load() < 0) g_stop_fd.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // A new run starts with no stop pending: the caller has just set the flag.
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(g_stop_fd.load(), &count, sizeof count);
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1}) sigaction(sig, &sa, nullptr);
}

bool WaitForStopSignal(int timeout_ms) {
  const int fd = g_wake_fd.load();
  if (fd < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;  // time-out, or a signal woke the poll
  uint64_t count = 0;
  return ::read(fd, &count, sizeof count) > 0;
}

int StopSignalFd() { return g_stop_fd.load(); }

bool TakeReloadRequest() { return g_reload.exchange(false); }
bool TakeStatisticsRequest() { return g_statistics.exchange(false); }

void IgnoreBrokenPipe() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace qv
