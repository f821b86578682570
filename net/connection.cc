// The IO handler of one TCP connection: input buffer, reads, writes, and the
// optional TLS layer on top of the same non-blocking descriptor.
#include "net/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "net/tls.h"

namespace qv::net {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline; -1 when there is none.
int Remaining(int timeout_ms, Clock::time_point deadline) {
  if (timeout_ms < 0) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Milliseconds until `until` (max(): -1, no limit), rounded up so that a
// wait never ends just before its limit and spins.
int MsUntil(Clock::time_point until) {
  if (until == Clock::time_point::max()) return -1;
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// Reads land in a small buffer on the stack, then in a per-thread scratch
// buffer, and only what arrived is copied into the input buffer: an idle
// connection holds no chunk-sized buffer. The scratch is mapped by itself,
// so pages it never received data into never become resident, and the few
// bytes of a quiet connection touch only stack pages in use anyway.
constexpr size_t kScratchSize = 65536;
constexpr size_t kStackRead = 1024;
// Kernel pipe of a spliced relay: bytes moved per system call in bulk.
constexpr size_t kPipeSize = 256 * 1024;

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
// Set while bytes in the scratch still wait to be written: a write that
// blocks long enough to count as quiet must not have them dropped.
thread_local bool t_scratch_in_use = false;

struct ScratchInUse {
  ScratchInUse() { t_scratch_in_use = true; }
  ~ScratchInUse() { t_scratch_in_use = false; }
  ScratchInUse(const ScratchInUse&) = delete;
  ScratchInUse& operator=(const ScratchInUse&) = delete;
};

char* Scratch() {
  thread_local ScratchBuffer scratch;
  t_scratch = scratch.data();
  return t_scratch;
}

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
// gets fresh zero pages) and the read scratch's contents. Thousands of idle
// connections then cost their threads only the few pages they really sit on.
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

// poll() without time limit; after a second of quiet, idle memory goes back
// first. One extra wake-up per quiet spell, none while data flows.
int PollUnbounded(pollfd* fds, nfds_t n) {
  int r = ::poll(fds, n, kIdleReleaseMs);
  if (r != 0) return r;
  ReleaseIdleMemory();
  return ::poll(fds, n, -1);
}

// Waits for events on fd. Returns revents, or 0 on time-out.
short WaitFd(int fd, short events, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    pollfd p{fd, events, 0};
    int r = timeout_ms < 0 ? PollUnbounded(&p, 1) : ::poll(&p, 1, Remaining(timeout_ms, deadline));
    if (r > 0) return p.revents;
    if (r == 0) return 0;
    if (errno != EINTR) ThrowSystemError(errno);
  }
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool IsIPLiteral(const std::string& host) {
  return MakeEndpoint(host, 0).has_value();
}

}  // namespace

Connection::Connection(Socket socket) : socket_(std::move(socket)) {
  if (socket_.valid()) {
    SetNonBlocking(socket_.fd());
    Endpoint peer = PeerEndpoint(socket_.fd());
    peer_ip_ = peer.ip();
    peer_port_ = peer.port();
  }
}

Connection::Connection(Socket socket, const Endpoint& peer)
    : socket_(std::move(socket)), peer_ip_(peer.ip()), peer_port_(peer.port()) {}

Connection::~Connection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

IPVersion Connection::family() const { return LocalEndpoint(fd()).family(); }
std::string Connection::LocalIP() const { return LocalEndpoint(fd()).ip(); }
uint16_t Connection::LocalPort() const { return LocalEndpoint(fd()).port(); }

void Connection::CheckOpen() const {
  if (closed_ || interrupted_.load() || !socket_.valid()) throw NotConnected();
}

// --- TLS ---

Clock::time_point Connection::ReadLimit(bool& by_deadline) const {
  Clock::time_point until = Clock::time_point::max();
  if (receive_timeout_ms_ > 0) until = Clock::now() + std::chrono::milliseconds(receive_timeout_ms_);
  by_deadline = deadline_ <= until;
  return by_deadline ? deadline_ : until;
}

void Connection::Handshake(const TlsContext&, bool server) {
  bool by_deadline = false;
  const Clock::time_point until = ReadLimit(by_deadline);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return;
    const int sys = errno;
    int err = SSL_get_error(ssl_, r);
    short events;
    if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      std::string reason;
      if (!server) {
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) reason = X509_verify_cert_error_string(verify);
      }
      std::string queue = TakeOpenSslErrors();
      if (reason.empty()) reason = queue;
      if (reason.empty() && err == SSL_ERROR_SYSCALL)
        reason = sys ? std::system_category().message(sys) : "connection closed by peer";
      if (reason.empty()) reason = "error " + std::to_string(err);
      Abandon();
      throw NetError("TLS handshake failed: " + reason);
    }
    if (interrupted_.load()) throw NotConnected();
    const int left = MsUntil(until);
    if (left == 0 || WaitFd(fd(), events, left) == 0) {
      Abandon();
      if (by_deadline) throw HandshakeTimedOut();
      throw NetError("TLS handshake timed out.", ETIMEDOUT);
    }
  }
}

// A connection whose handshake failed cannot carry data any more (and
// OpenSSL forbids a close_notify after a fatal error): close it for good.
void Connection::Abandon() {
  closed_ = true;
  ::shutdown(fd(), SHUT_RDWR);
}

void Connection::StartTlsServer(const TlsContext& ctx) {
  CheckOpen();
  if (ssl_ != nullptr) throw NetError("TLS is already on.");
  SSL* ssl = SSL_new(ctx.get());
  if (ssl == nullptr || SSL_set_fd(ssl, fd()) != 1) {
    SSL_free(ssl);
    throw NetError("TLS setup failed: " + TakeOpenSslErrors());
  }
  SSL_set_accept_state(ssl);
  ssl_ = ssl;
  Handshake(ctx, true);
}

void Connection::StartTlsClient(const TlsContext& ctx, const std::string& sni_host,
                                bool verify_name) {
  CheckOpen();
  if (ssl_ != nullptr) throw NetError("TLS is already on.");
  SSL* ssl = SSL_new(ctx.get());
  if (ssl == nullptr || SSL_set_fd(ssl, fd()) != 1) {
    SSL_free(ssl);
    throw NetError("TLS setup failed: " + TakeOpenSslErrors());
  }
  ssl_ = ssl;  // owned from here on, also when the set-up below fails
  if (!sni_host.empty()) {
    const bool literal = IsIPLiteral(sni_host);
    // Server names only: RFC 6066 does not allow address literals in SNI.
    if (!literal && SSL_set_tlsext_host_name(ssl, sni_host.c_str()) != 1)
      throw NetError("TLS setup failed: " + TakeOpenSslErrors());
    if (verify_name) {
      int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), sni_host.c_str())
                       : SSL_set1_host(ssl, sni_host.c_str());
      if (ok != 1) throw NetError("TLS setup failed: " + TakeOpenSslErrors());
    }
  }
  SSL_set_connect_state(ssl);
  Handshake(ctx, false);
}

size_t Connection::Peek(void* buf, size_t n, int timeout_ms) {
  CheckOpen();
  if (n == 0) return 0;
  // A TLS client sends its whole ClientHello in one write, so one look after
  // the first byte arrives is enough to tell the protocols apart.
  // The deadline bounds the look as well.
  const int left = MsUntil(deadline_);
  if (left >= 0 && (timeout_ms < 0 || left < timeout_ms)) timeout_ms = left;
  if (WaitFd(fd(), POLLIN, timeout_ms) == 0) return 0;
  for (;;) {
    ssize_t r = ::recv(fd(), buf, n, MSG_PEEK);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    ThrowSystemError(errno);
  }
}

// --- reading ---

size_t Connection::RawRead(char* buf, size_t n, int timeout_ms, char* first, size_t first_n) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    short events = POLLIN;
    if (ssl_ == nullptr) {
      iovec parts[2] = {{first, first_n}, {buf, n}};
      ssize_t r = first_n > 0 ? ::readv(fd(), parts, 2) : ::recv(fd(), buf, n, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) {
        // Our own shutdown from Interrupt() also reads as an end of data.
        if (interrupted_.load()) throw NotConnected();
        peer_closed_ = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (interrupted_.load()) throw NotConnected();
        ThrowSystemError(errno);
      }
    } else {
      ERR_clear_error();
      int r = SSL_read(ssl_, buf, static_cast<int>(n > INT32_MAX ? INT32_MAX : n));
      if (r > 0) return static_cast<size_t>(r);
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_ZERO_RETURN) {
        if (interrupted_.load()) throw NotConnected();
        peer_closed_ = true;
        return 0;
      }
      if (err == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (err != SSL_ERROR_WANT_READ) {
        int sys = errno;
        std::string queue = TakeOpenSslErrors();
        if (interrupted_.load()) throw NotConnected();
        if (err == SSL_ERROR_SYSCALL && queue.empty()) {
          if (sys == 0) {  // plain EOF without close_notify
            if (interrupted_.load()) throw NotConnected();
            peer_closed_ = true;
            return 0;
          }
          ThrowSystemError(sys);
        }
        throw NetError("TLS read failed: " + (queue.empty() ? std::to_string(err) : queue));
      }
    }
    if (timeout_ms == 0) return 0;
    if (WaitFd(fd(), events, Remaining(timeout_ms, deadline)) == 0) return 0;
  }
}


size_t Connection::ReadFromSource(int timeout_ms) {
  CheckOpen();
  if (peer_closed_) return 0;
  if (input_pos_ > 0 && input_pos_ * 2 > input_.size()) {
    input_.erase(0, input_pos_);
    input_pos_ = 0;
  }
  char* scratch = Scratch();
  char first[kStackRead];
  const size_t chunk = std::min(recv_chunk_, kScratchSize);
  const size_t first_n = ssl_ == nullptr && chunk > kStackRead ? kStackRead : 0;
  size_t got = RawRead(scratch, chunk - first_n, timeout_ms, first, first_n);
  const size_t old = input_.size();
  input_.append(first, std::min(got, first_n));
  if (got > first_n) input_.append(scratch, got - first_n);
  // Whole records already decrypted inside OpenSSL are invisible to poll():
  // move them into the input buffer too, so WaitReadable stays right.
  while (got > 0 && ssl_ != nullptr && SSL_pending(ssl_) > 0) {
    size_t r = RawRead(scratch, kScratchSize, 0);
    if (r == 0) break;
    input_.append(scratch, r);
    got += r;
  }
  if (got > 0) {
    bytes_received_ += got;
    if (on_receive) on_receive(input_.data() + old, got);
    if (on_work) on_work(WorkMode::Read, static_cast<int64_t>(got));
  }
  return got;
}

size_t Connection::RelayTo(Connection& to, size_t max) {
  if (InputSize() > 0) return PassInput(to, max);
  if (ssl_ != nullptr || peer_closed_) {
    // TLS may hold decrypted bytes poll() cannot see: the buffered way.
    if (ReadFromSource(0) == 0) return 0;
    return PassInput(to, max);
  }
  CheckOpen();
  const size_t chunk = std::min({recv_chunk_, kScratchSize, max});
  if (bulk_ && to.ssl_ == nullptr)
    return SpliceTo(to, std::min(recv_chunk_set_ ? recv_chunk_ : kPipeSize, max));
  char* scratch = Scratch();
  const size_t got = RawRead(scratch, chunk, 0);
  if (got == 0) return 0;
  if (got == chunk && chunk >= kStackRead) bulk_ = true;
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
  if (!pipe_write_.valid()) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
      bulk_ = false;  // no pipe to spare: the copying way
      return 0;
    }
    pipe_read_ = Socket(ends[0]);
    pipe_write_ = Socket(ends[1]);
    ::fcntl(pipe_write_.fd(), F_SETPIPE_SZ, static_cast<int>(kPipeSize));  // else 64 KiB
  }
  size_t moved = 0;
  if (piped_ == 0) {
    for (;;) {
      const ssize_t r = ::splice(fd(), nullptr, pipe_write_.fd(), nullptr, max,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (r > 0) {
        piped_ = static_cast<size_t>(r);
        moved = piped_;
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
    WaitFd(to.fd(), POLLOUT, -1);
  }
  if (to.on_work) to.on_work(WorkMode::Write, static_cast<int64_t>(out));
  return out;
}

bool Connection::WaitForData(int timeout_ms) {
  if (InputSize() > 0) return true;
  return ReadFromSource(timeout_ms) > 0;
}

void Connection::Fill(size_t need) {
  bool by_deadline = false;
  const Clock::time_point until = ReadLimit(by_deadline);
  while (InputSize() < need) {
    CheckOpen();
    const int left = MsUntil(until);
    if (ReadFromSource(left) > 0) continue;
    if (peer_closed_) throw ConnectionClosedGracefully();
    if (MsUntil(until) == 0) {
      if (by_deadline) throw HandshakeTimedOut();
      throw NetError("Read timed out.", ETIMEDOUT);
    }
  }
}

void Connection::Consume(size_t n) {
  input_pos_ += n;
  if (input_pos_ == input_.size()) {
    // Drained: give a large buffer back rather than keep it while idle.
    if (input_.capacity() > kScratchSize)
      std::string().swap(input_);
    else
      input_.clear();
    input_pos_ = 0;
  }
}

uint8_t Connection::ReadByte() {
  Fill(1);
  uint8_t b = static_cast<uint8_t>(input_[input_pos_]);
  Consume(1);
  return b;
}

void Connection::ReadBytes(void* buf, size_t n) {
  if (n == 0) return;
  Fill(n);
  std::memcpy(buf, input_.data() + input_pos_, n);
  Consume(n);
}

std::string Connection::ReadString(size_t n) {
  std::string s(n, '\0');
  ReadBytes(s.data(), n);
  return s;
}

std::string Connection::ReadUntil(char terminator, size_t max) {
  size_t scanned = 0;  // bytes already searched, so a long line is scanned once
  for (;;) {
    const char* start = input_.data() + input_pos_;
    const size_t avail = InputSize();
    const void* hit = std::memchr(start + scanned, terminator, avail - scanned);
    if (hit != nullptr) {
      size_t len = static_cast<size_t>(static_cast<const char*>(hit) - start);
      if (len > max) throw LineTooLong();
      std::string s(start, len);
      Consume(len + 1);
      return s;
    }
    scanned = avail;
    // Never buffer more than one over-long field from outside.
    if (avail > max) throw LineTooLong();
    Fill(avail + 1);
  }
}

std::string Connection::ReadLn(size_t max) {
  // One byte more for the CR that CR LF lines carry before the LF.
  std::string line = ReadUntil('\n', max == SIZE_MAX ? max : max + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > max) throw LineTooLong();
  return line;
}

std::string Connection::TakeInput(size_t max) {
  std::string out;
  TakeInput(out, max);
  return out;
}

void Connection::TakeInput(std::string& out, size_t max) {
  size_t n = std::min(max, InputSize());
  out.assign(input_.data() + input_pos_, n);
  Consume(n);
}

size_t Connection::PassInput(Connection& to, size_t max) {
  const size_t n = std::min(max, InputSize());
  if (n == 0) return 0;
  to.Write(input_.data() + input_pos_, n);
  Consume(n);
  return n;
}

// --- writing ---

void Connection::RawWrite(const char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    short events = POLLOUT;
    if (ssl_ == nullptr) {
      ssize_t r = ::send(fd(), data + done, n - done, MSG_NOSIGNAL);
      if (r >= 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (interrupted_.load()) throw NotConnected();
        ThrowSystemError(errno);
      }
    } else {
      ERR_clear_error();
      size_t piece = std::min<size_t>(n - done, INT32_MAX);
      int r = SSL_write(ssl_, data + done, static_cast<int>(piece));
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        int sys = errno;
        std::string queue = TakeOpenSslErrors();
        if (interrupted_.load()) throw NotConnected();
        if (err == SSL_ERROR_SYSCALL && queue.empty() && sys != 0) ThrowSystemError(sys);
        throw NetError("TLS write failed: " + (queue.empty() ? std::to_string(err) : queue));
      }
    }
    if (interrupted_.load()) throw NotConnected();
    WaitFd(fd(), events, -1);
  }
}

void Connection::Write(const void* data, size_t n) {
  CheckOpen();
  const char* p = static_cast<const char*>(data);
  if (send_chunk_ == 0) {
    RawWrite(p, n);
  } else {
    for (size_t off = 0; off < n; off += send_chunk_)
      RawWrite(p + off, std::min(send_chunk_, n - off));
  }
  if (on_work && n > 0) on_work(WorkMode::Write, static_cast<int64_t>(n));
}

void Connection::WriteLn(std::string_view line) {
  std::string s;
  s.reserve(line.size() + 2);
  s.append(line);
  s.append("\r\n");
  Write(s.data(), s.size());
}

// --- state ---

bool Connection::Connected() const {
  if (closed_ || interrupted_.load() || !socket_.valid()) return false;
  return !peer_closed_ || InputSize() > 0;
}

void Connection::CheckForDisconnect() const {
  CheckOpen();
  if (peer_closed_ && InputSize() == 0) throw ConnectionClosedGracefully();
}

void Connection::Disconnect() {
  if (closed_ || !socket_.valid()) return;
  closed_ = true;
  if (ssl_ != nullptr && !interrupted_.load() && !peer_closed_) {
    // One try at close_notify: a peer that does not read must not hold us.
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  ::shutdown(fd(), SHUT_RDWR);
}

void Connection::DisconnectLingering(int max_ms, size_t max_bytes) {
  if (closed_ || !socket_.valid() || ssl_ != nullptr || interrupted_.load() || peer_closed_) {
    Disconnect();
    return;
  }
  input_.clear();
  input_pos_ = 0;
  ::shutdown(fd(), SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::milliseconds(max_ms);
  char* scratch = Scratch();
  size_t dropped = 0;
  while (dropped < max_bytes && !interrupted_.load()) {
    ssize_t r = ::recv(fd(), scratch, kScratchSize, 0);
    if (r > 0) {
      dropped += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) break;  // the peer closed too
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    const int left = Remaining(max_ms, deadline);
    if (left == 0) break;
    pollfd w{fd(), POLLIN, 0};
    if (::poll(&w, 1, left) <= 0) break;
  }
  Disconnect();
}

void Connection::Interrupt() {
  interrupted_.store(true);
  if (socket_.valid()) ::shutdown(socket_.fd(), SHUT_RDWR);
}

void Connection::SetReceiveTimeout(int ms) { receive_timeout_ms_ = ms > 0 ? ms : 0; }

int WaitReadable(Connection& a, Connection& b, int timeout_ms) {
  int ready = (a.InputSize() > 0 ? 1 : 0) | (b.InputSize() > 0 ? 2 : 0);
  if (ready != 0) return ready;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    pollfd p[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
    int r = timeout_ms < 0 ? PollUnbounded(p, 2) : ::poll(p, 2, Remaining(timeout_ms, deadline));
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
