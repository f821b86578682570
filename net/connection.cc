// The IO handler of one TCP connection: input buffer, reads, writes, and the
// optional TLS layer on top of the same non-blocking descriptor.
#include "net/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "net/idle_memory.h"
#include "net/tls.h"

namespace qv::net {

namespace {

using Clock = std::chrono::steady_clock;

// The pending error of a socket, or fallback when it has none.
int SocketError(int fd, int fallback) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0) return fallback;
  return err;
}

// Reads land in a small buffer on the stack, then in the per-thread
// scratch, and only what arrived is copied into the input buffer: an idle
// connection holds no chunk-sized buffer.
constexpr size_t kStackRead = 1024;

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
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
    read_wait_ = events;
    if (timeout_ms == 0) return 0;
    if (WaitFd(fd(), events, RemainingMs(timeout_ms, deadline)) == 0) return 0;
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

bool Connection::WaitForData(int timeout_ms) {
  if (InputSize() > 0) return true;
  return ReadFromSource(timeout_ms) > 0;
}

Clock::time_point Connection::ReadLimit(bool& by_deadline) const {
  Clock::time_point until = Clock::time_point::max();
  if (receive_timeout_ms_ > 0) until = Clock::now() + std::chrono::milliseconds(receive_timeout_ms_);
  by_deadline = deadline_ <= until;
  return by_deadline ? deadline_ : until;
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

size_t Connection::WriteSome(const char* data, size_t n, short& wait) {
  wait = POLLOUT;
  for (;;) {
    if (ssl_ == nullptr) {
      const ssize_t r = ::send(fd(), data, n, MSG_NOSIGNAL);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (interrupted_.load()) throw NotConnected();
      ThrowSystemError(errno);
    }
    ERR_clear_error();
    const int r = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
    if (r > 0) return static_cast<size_t>(r);
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_WRITE) return 0;
    if (err == SSL_ERROR_WANT_READ) {
      wait = POLLIN;
      return 0;
    }
    const int sys = errno;
    std::string queue = TakeOpenSslErrors();
    if (interrupted_.load()) throw NotConnected();
    if (err == SSL_ERROR_SYSCALL && queue.empty() && sys != 0) ThrowSystemError(sys);
    throw NetError("TLS write failed: " + (queue.empty() ? std::to_string(err) : queue));
  }
}

void Connection::RawWrite(const char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    short wait = POLLOUT;
    const size_t r = WriteSome(data + done, n - done, wait);
    if (r > 0) {
      done += r;
      continue;
    }
    if (interrupted_.load()) throw NotConnected();
    WaitWritable(wait);
  }
}

void Connection::WaitWritable(short events) {
  const int timeout = write_timeout_ms_ > 0 ? write_timeout_ms_ : -1;
  if (write_partner_ == nullptr) {
    if (WaitFd(fd(), events, timeout) == 0) throw NetError("Write timed out.", ETIMEDOUT);
    return;
  }
  // The partner is watched for errors and hang-ups only (poll reports them
  // whatever is asked): a tunnel whose other end has gone away must not
  // wait on for a peer that may be waiting for us in turn.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
  int partner = write_partner_->fd();
  for (;;) {
    pollfd p[2] = {{fd(), events, 0}, {partner, 0, 0}};
    const int r = timeout < 0 ? PollUnbounded(p, 2) : ::poll(p, 2, RemainingMs(timeout, deadline));
    if (r == 0) throw NetError("Write timed out.", ETIMEDOUT);
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError(errno);
    }
    if (p[0].revents != 0) return;
    if (write_partner_->interrupted_.load()) throw NotConnected();
    // Both halves closed in order is no failure: what the partner sent is
    // still to be delivered, so only its watch ends.
    if (!(p[1].revents & POLLERR)) {
      partner = -1;
      continue;
    }
    ThrowSystemError(SocketError(write_partner_->fd(), ECONNRESET));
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
  // Both streams already ended: nothing left to shut, and nobody waits on
  // the socket any more.
  if (write_closed_ && peer_closed_ && !interrupted_.load()) return;
  ::shutdown(fd(), SHUT_RDWR);
}

void Connection::CloseWrite() {
  if (closed_ || write_closed_ || !socket_.valid()) return;
  write_closed_ = true;
  if (ssl_ != nullptr && !interrupted_.load()) {
    // One try, as in Disconnect: our close_notify ends the peer's reading
    // while its own records can still come in.
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  ::shutdown(fd(), SHUT_WR);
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
    const int left = RemainingMs(max_ms, deadline);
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

bool WatchEnded(const Connection* watch, short revents) {
  if (watch == nullptr) return false;
  return watch->Interrupted() || (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace qv::net
