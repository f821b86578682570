// Memory a connection's thread holds only while busy: the per-thread read
// scratch, and the waits that give it (and unused stack) back when quiet.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>

namespace qv::net {

// Size of the per-thread read scratch: also the largest single read.
constexpr size_t kScratchSize = 65536;

// This thread's read scratch, mapped on first use.
char* Scratch();

// Marks the scratch as holding bytes that still wait to be written, so a
// write that blocks long enough to count as quiet does not lose them.
class ScratchInUse {
 public:
  ScratchInUse();
  ~ScratchInUse();
  ScratchInUse(const ScratchInUse&) = delete;
  ScratchInUse& operator=(const ScratchInUse&) = delete;
};

// poll() without time limit; after a second of quiet, idle memory goes back
// first. One extra wake-up per quiet spell, none while data flows.
int PollUnbounded(pollfd* fds, nfds_t n);

// Milliseconds left until deadline; -1 when timeout_ms is negative (no limit).
int RemainingMs(int timeout_ms, std::chrono::steady_clock::time_point deadline);
// Milliseconds until `until` (max(): -1, no limit), rounded up so that a
// wait never ends just before its limit and spins.
int MsUntil(std::chrono::steady_clock::time_point until);

// Waits for events on fd, at most timeout_ms (-1: no limit, idle memory
// going back while quiet). Returns revents, or 0 on time-out; throws
// SystemError on a failed poll.
short WaitFd(int fd, short events, int timeout_ms);

}  // namespace qv::net
