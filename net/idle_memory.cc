// Per-thread read scratch and the release of idle memory: thousands of
// quiet connections then cost their threads only the pages they sit on.
#include "net/idle_memory.h"

#include "net/socket.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

namespace qv::net {

namespace {

// The scratch is mapped by itself, so pages it never received data into
// never become resident, and the few bytes of a quiet connection touch only
// stack pages in use anyway.
class ScratchBuffer {
 public:
  ScratchBuffer() {
    void* p = ::mmap(nullptr, kScratchSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
  }
  ~ScratchBuffer() { ::munmap(data_, kScratchSize); }
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  char* data() const { return data_; }

 private:
  char* data_;
};

thread_local char* t_scratch = nullptr;  // this thread's, once it has one
thread_local bool t_scratch_in_use = false;

// A connection that stays quiet this long gives back the memory its thread
// only needed while busy.
constexpr int kIdleReleaseMs = 1000;

struct StackRange {
  uintptr_t low = 0;  // 0: not a worker stack we may trim
  bool known = false;
};

StackRange& ThisThreadStack() {
  thread_local StackRange range;
  if (!range.known) {
    range.known = true;
    // The main thread's stack grows on demand: left alone.
    if (::gettid() != ::getpid()) {
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* base = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &base, &size) == 0)
          range.low = reinterpret_cast<uintptr_t>(base);
        pthread_attr_destroy(&attr);
      }
    }
  }
  return range;
}

// Drops the stack pages below the current frame (a deeper call later simply
// gets fresh zero pages) and the read scratch's contents.
[[gnu::noinline]] void ReleaseIdleMemory() {
  const StackRange& stack = ThisThreadStack();
  if (stack.low != 0) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const uintptr_t keep = (here - 1024) & ~(page - 1);  // this frame and the wait's own
    // Only within a stack of sane size below us: never anybody else's memory.
    if (keep > stack.low && keep - stack.low < (size_t{1} << 30))
      ::madvise(reinterpret_cast<void*>(stack.low), keep - stack.low, MADV_DONTNEED);
  }
  if (t_scratch != nullptr && !t_scratch_in_use)
    ::madvise(t_scratch, kScratchSize, MADV_DONTNEED);
}

}  // namespace

char* Scratch() {
  thread_local ScratchBuffer scratch;
  t_scratch = scratch.data();
  return t_scratch;
}

ScratchInUse::ScratchInUse() { t_scratch_in_use = true; }
ScratchInUse::~ScratchInUse() { t_scratch_in_use = false; }

int PollUnbounded(pollfd* fds, nfds_t n) {
  int r = ::poll(fds, n, kIdleReleaseMs);
  if (r != 0) return r;
  ReleaseIdleMemory();
  return ::poll(fds, n, -1);
}

int MsUntil(std::chrono::steady_clock::time_point until) {
  using Clock = std::chrono::steady_clock;
  if (until == Clock::time_point::max()) return -1;
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

int RemainingMs(int timeout_ms, std::chrono::steady_clock::time_point deadline) {
  if (timeout_ms < 0) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

short WaitFd(int fd, short events, int timeout_ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    pollfd p{fd, events, 0};
    int r = timeout_ms < 0 ? PollUnbounded(&p, 1) : ::poll(&p, 1, RemainingMs(timeout_ms, deadline));
    if (r > 0) return p.revents;
    if (r == 0) return 0;
    if (errno != EINTR) ThrowSystemError(errno);
  }
}

}  // namespace qv::net
