// Moving bytes from one connection straight to another: from the input
// buffer, from one read, or socket to socket through a kernel pipe.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "net/connection.h"
#include "net/idle_memory.h"

namespace qv::net {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

bool OpenSplicePipe(Socket& read_end, Socket& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  read_end = Socket(ends[0]);
  write_end = Socket(ends[1]);
  ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(Connection::kSplicePipeSize));  // else 64 KiB
  return true;
}

size_t Connection::RelayTo(Connection& to, size_t max) {
  last_relay_full_ = false;
  if (InputSize() > 0) return PassInput(to, max);
  if (ssl_ != nullptr || peer_closed_) {
    // TLS may hold decrypted bytes poll() cannot see: the buffered way.
    if (ReadFromSource(0) == 0) return 0;
    return PassInput(to, max);
  }
  CheckOpen();
  const size_t chunk = std::min({recv_chunk_, kScratchSize, max});
  if (bulk_ && to.ssl_ == nullptr)
    return SpliceTo(to, std::min(recv_chunk_set_ ? recv_chunk_ : kSplicePipeSize, max));
  char* scratch = Scratch();
  const size_t got = RawRead(scratch, chunk, 0);
  if (got == 0) return 0;
  last_relay_full_ = got == chunk;
  if (got == chunk && chunk >= kBulkRead) bulk_ = true;
  if (on_receive) on_receive(scratch, got);
  if (on_work) on_work(WorkMode::Read, static_cast<int64_t>(got));
  ScratchInUse busy;
  to.Write(scratch, got);
  return got;
}

// Socket to pipe to socket: the kernel moves the pages, the program copies
// nothing. Reads and writes are bounded and counted as with Write.
size_t Connection::SpliceTo(Connection& to, size_t max) {
  to.CheckOpen();
  if (!pipe_write_.valid() && !OpenSplicePipe(pipe_read_, pipe_write_)) {
    bulk_ = false;  // no pipe to spare: the copying way
    return 0;
  }
  size_t moved = 0;
  if (piped_ == 0) {
    for (;;) {
      const ssize_t r = ::splice(fd(), nullptr, pipe_write_.fd(), nullptr, max,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (r > 0) {
        piped_ = static_cast<size_t>(r);
        moved = piped_;
        last_relay_full_ = piped_ == max;
        break;
      }
      if (r == 0) {
        if (interrupted_.load()) throw NotConnected();
        peer_closed_ = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (interrupted_.load()) throw NotConnected();
      ThrowSystemError(errno);
    }
    if (on_receive) on_receive(nullptr, moved);
    if (on_work) on_work(WorkMode::Read, static_cast<int64_t>(moved));
  }
  const size_t out = piped_;
  while (piped_ > 0) {
    const size_t piece = to.send_chunk_ > 0 ? std::min(piped_, to.send_chunk_) : piped_;
    const ssize_t w = ::splice(pipe_read_.fd(), nullptr, to.fd(), nullptr, piece,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (w > 0) {
      piped_ -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (to.interrupted_.load()) throw NotConnected();
      ThrowSystemError(errno);
    }
    if (to.interrupted_.load()) throw NotConnected();
    to.WaitWritable(POLLOUT);
  }
  if (to.on_work) to.on_work(WorkMode::Write, static_cast<int64_t>(out));
  return out;
}

int WaitReadable(Connection& a, Connection& b, int timeout_ms) {
  int ready = (a.InputSize() > 0 ? 1 : 0) | (b.InputSize() > 0 ? 2 : 0);
  if (ready != 0) return ready;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    pollfd p[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
    int r = timeout_ms < 0 ? PollUnbounded(p, 2) : ::poll(p, 2, RemainingMs(timeout_ms, deadline));
    if (r == 0) return 0;
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError(errno);
    }
    // Hang-ups and errors count as readable: the next read reports them.
    if (p[0].revents != 0) ready |= 1;
    if (p[1].revents != 0) ready |= 2;
    return ready;
  }
}

}  // namespace qv::net
