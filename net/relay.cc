// One relay round for every kind of tunnel, with half-close carried through
// and the idle time-out, and the guard for a worker's second connection.
#include "net/relay.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "net/idle_memory.h"

namespace qv::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReadyA = 1;
constexpr int kReadyB = 2;
constexpr int kGone = 4;  // a side whose stream had ended has hung up or failed
// After a round that read all it asked for, the next few go on without a
// wait: the bytes are most likely there already.
constexpr int kRoundsPerWait = 4;

// One direction: bytes from `from` to `to`.
struct Way {
  Connection& from;
  Connection& to;
  const RelayDirection& dir;
  bool& from_ended;  // an end of data was read from `from`
  bool& to_ended;    // ... and from `to`
};

// Moves at most one chunk one way; on an end of data from the source, ends
// our sending to the other side. Returns the bytes moved.
size_t Step(Way& w, size_t chunk) {
  size_t n = 0;
  if (w.dir.filter) {
    if (w.from.InputSize() == 0) w.from.ReadFromSource(0);
    if (w.from.InputSize() > 0) {
      std::string block;
      w.from.TakeInput(block, chunk);
      n = block.size();
      w.dir.filter(block);
      w.to.Write(block);
    }
  } else {
    n = w.from.RelayTo(w.to, chunk);
  }
  if (n > 0) {
    if (w.dir.on_moved) w.dir.on_moved(n);
  } else if (w.from.PeerClosed() && w.from.InputSize() == 0) {
    w.to.CloseWrite();
    w.from_ended = true;
  }
  return n;
}

// Waits until a side whose direction is still open has bytes or an event,
// or a side whose stream has ended hangs up for good. -1: no limit.
int WaitEither(Connection& a, Connection& b, bool a_open, bool b_open, int timeout_ms) {
  int ready = (a_open && a.InputSize() > 0 ? kReadyA : 0) | (b_open && b.InputSize() > 0 ? kReadyB : 0);
  if (ready != 0) return ready;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    // An ended side is still watched for errors and hang-ups (poll reports
    // those whatever is asked), but no longer for its end of data, which
    // would wake the wait over and over.
    pollfd p[2] = {{a.fd(), static_cast<short>(a_open ? POLLIN : 0), 0},
                   {b.fd(), static_cast<short>(b_open ? POLLIN : 0), 0}};
    const int r = timeout_ms < 0 ? PollUnbounded(p, 2) : ::poll(p, 2, RemainingMs(timeout_ms, deadline));
    if (r == 0) return 0;
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError(errno);
    }
    if (p[0].revents != 0) ready |= a_open ? kReadyA : kGone;
    if (p[1].revents != 0) ready |= b_open ? kReadyB : kGone;
    return ready;
  }
}

// While relaying, a write that waits ends after the idle time, or when the
// other side fails or hangs up: both peers may be blocked writing to us,
// and only the end of one of them can free the other.
class WriteBound {
 public:
  WriteBound(Connection& a, Connection& b, int ms) : a_(a), b_(b) {
    a_.SetWriteTimeout(ms);
    b_.SetWriteTimeout(ms);
    a_.SetWritePartner(&b_);
    b_.SetWritePartner(&a_);
  }
  ~WriteBound() {
    a_.SetWriteTimeout(0);
    b_.SetWriteTimeout(0);
    a_.SetWritePartner(nullptr);
    b_.SetWritePartner(nullptr);
  }
  WriteBound(const WriteBound&) = delete;
  WriteBound& operator=(const WriteBound&) = delete;

 private:
  Connection& a_;
  Connection& b_;
};

}  // namespace

RelayResult Relay(Connection& a, Connection& b, const RelayOptions& options) {
  RelayResult result;
  Way forward{a, b, options.a_to_b, result.a_ended, result.b_ended};
  Way backward{b, a, options.b_to_a, result.b_ended, result.a_ended};
  const size_t chunk = options.chunk > 0 ? options.chunk : SIZE_MAX;
  const int idle_ms = options.idle_ms > 0 ? options.idle_ms : 0;
  WriteBound bound(a, b, idle_ms);
  auto last_moved = Clock::now();
  int full = 0;  // sides whose last round was full
  int unwaited = 0;

  // A write towards a side that has ended its stream and then gone away
  // fails; that side is done with the tunnel, which ends as closed.
  auto step = [&](Way& w) -> size_t {
    try {
      return Step(w, chunk);
    } catch (const NetError& e) {
      if (!w.to_ended || !PeerGone(e) || w.to.Interrupted()) throw;
      w.from_ended = w.to_ended = true;
      return 0;
    }
  };

  try {
    while (!(result.a_ended && result.b_ended)) {
      if (a.Interrupted() || b.Interrupted()) throw NotConnected();
      int wait_ms = -1;
      if (idle_ms > 0) {
        wait_ms = RemainingMs(idle_ms, last_moved + std::chrono::milliseconds(idle_ms));
        if (wait_ms == 0) {
          result.end = RelayEnd::Idle;
          return result;
        }
      }
      if (options.quiet_ms > 0) {
        const int quiet = RemainingMs(options.quiet_ms,
                                      last_moved + std::chrono::milliseconds(options.quiet_ms));
        if (quiet == 0) {
          result.end = RelayEnd::Quiet;
          return result;
        }
        wait_ms = wait_ms < 0 ? quiet : std::min(wait_ms, quiet);
      }
      int ready = full;
      if (ready == 0 || ++unwaited >= kRoundsPerWait) {
        ready = WaitEither(a, b, !result.a_ended, !result.b_ended, wait_ms);
        unwaited = 0;
      }
      if (ready & kGone) break;  // nobody left to take the other direction's bytes
      size_t moved = 0;
      full = 0;
      if (ready & kReadyA) {
        moved += step(forward);
        if (a.LastRelayFull() && !result.a_ended) full |= kReadyA;
      }
      if (ready & kReadyB) {
        moved += step(backward);
        if (b.LastRelayFull() && !result.b_ended) full |= kReadyB;
      }
      if (moved > 0) last_moved = Clock::now();
      result.NoteFirstEnd();
    }
    result.end = RelayEnd::Closed;
  } catch (const NetError& e) {
    result.error = std::current_exception();
    result.end = EndForFailure(e, a.Interrupted() || b.Interrupted());
  } catch (...) {
    // A filter's or counter's own failure.
    result.error = std::current_exception();
    result.end = (a.Interrupted() || b.Interrupted()) ? RelayEnd::Stopped : RelayEnd::Error;
  }
  return result;
}

std::exception_ptr IdleTimedOutError() {
  // The text a plain HTTP request's idle end gives too.
  return std::make_exception_ptr(NetError("Read timed out.", ETIMEDOUT));
}

RelayEnd EndForFailure(const NetError& e, bool interrupted) {
  if (interrupted) return RelayEnd::Stopped;
  if (e.err() == ETIMEDOUT) return RelayEnd::Idle;
  if (PeerGone(e)) return RelayEnd::Reset;
  return RelayEnd::Error;
}

bool PeerGone(const NetError& e) { return e.err() == EPIPE || e.err() == ECONNRESET; }

void OutboundGuard::Interrupt() {
  std::scoped_lock lock(mu_);
  interrupted_ = true;
  if (watched_ != nullptr) watched_->Interrupt();
}

void OutboundGuard::Watch(Connection* c) {
  std::scoped_lock lock(mu_);
  watched_ = c;
  if (c != nullptr && interrupted_) c->Interrupt();
}

}  // namespace qv::net
