// Loopback peers for the HTTP proxy tests, on plain POSIX sockets so that they
// do not depend on the code under test.
#include "tests/support/http_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace qv::test {

namespace {

// Provides both ends of an HTTP exchange over blocking sockets. HttpPeer gathers received bytes in
// buffer_ and each read call cuts its part off the front, so a head and the body that arrived with
// it can be read one after the other. HttpOrigin accepts on its own thread and finishes one
// connection's handler before it takes the next. The handler and the recorded requests are guarded
// by mu_, and a byte in the wake_ pipe stops the loop.
void SetReceiveTimeout(int fd) {
  timeval tv{};
  tv.tv_sec = kHttpTestTimeoutMs / 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Fills storage from an IPv4 or IPv6 text; returns the length, 0 when invalid.
socklen_t MakeAddress(const std::string& ip, uint16_t port, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

// The parameter is unsigned char because tolower is undefined for negative values, which a plain
// char may hold.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace

HttpPeer::HttpPeer(int fd) : fd_(fd) {
  if (fd_ >= 0) SetReceiveTimeout(fd_);
}

HttpPeer::~HttpPeer() {
  if (fd_ >= 0) close(fd_);
}

// The source is left with -1, so only one object closes the descriptor.
HttpPeer::HttpPeer(HttpPeer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

HttpPeer HttpPeer::Connect(const std::string& ip, uint16_t port) {
  sockaddr_storage addr;
  const socklen_t len = MakeAddress(ip, port, addr);
  if (len == 0) return HttpPeer(-1);
  const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HttpPeer(-1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // No HttpPeer owns the descriptor yet, so it is closed by hand.
    close(fd);
    return HttpPeer(-1);
  }
  return HttpPeer(fd);
}

bool HttpPeer::Send(const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return instead of a SIGPIPE that would end the test program.
    const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool HttpPeer::Fill() {
  char buf[65536];
  const ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

// n may exceed what is buffered; then everything there is returned.
std::string HttpPeer::Take(size_t n) {
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

std::string HttpPeer::ReadLine() {
  for (;;) {
    if (const size_t lf = buffer_.find('\n'); lf != std::string::npos) return Take(lf + 1);
    // After a close or time-out the unfinished rest is handed out, so a result without a line feed
    // is an incomplete line.
    if (!Fill()) return Take(buffer_.size());
  }
}

std::string HttpPeer::ReadHead() {
  for (;;) {
    // The whole buffer is searched after each receive, since the four bytes may be split between
    // two of them.
    if (const size_t end = buffer_.find("\r\n\r\n"); end != std::string::npos)
      return Take(end + 4);
    if (!Fill()) return Take(buffer_.size());
  }
}

std::string HttpPeer::ReadExact(size_t n) {
  while (buffer_.size() < n)
    if (!Fill()) break;
  return Take(n);
}

std::string HttpPeer::ReadAll() {
  while (Fill()) {
  }
  return Take(buffer_.size());
}

bool HttpPeer::PeerClosed() {
  if (!buffer_.empty()) return false;
  char c;
  // Peeking leaves a waiting byte in place for the next read. The call blocks until data, a close
  // or the time-out, and only an orderly close gives 0.
  return recv(fd_, &c, 1, MSG_PEEK) == 0;
}

void HttpPeer::ShutdownWrite() { shutdown(fd_, SHUT_WR); }

HttpRequestSeen ReadHttpRequest(HttpPeer& peer) {
  HttpRequestSeen seen;
  seen.head = peer.ReadHead();
  const std::string length = HeaderOf(seen.head, "Content-Length");
  // Without a Content-Length nothing more is read, as waiting for a body would last until the
  // time-out.
  if (!length.empty()) seen.body = peer.ReadExact(std::stoul(length));
  return seen;
}

std::string HeaderOf(const std::string& head, const std::string& name) {
  const std::string wanted = Lower(name) + ":";
  // Starting at the first line break skips the request or status line.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const size_t start = pos + 2;
    const size_t end = head.find("\r\n", start);
    // If no further line break follows, end is npos and the count is still large enough to take
    // the rest of the text.
    const std::string line = head.substr(start, end - start);
    // rfind from position 0 is a prefix test. The colon in wanted keeps "Content" from matching
    // "Content-Length: 5".
    if (Lower(line).rfind(wanted, 0) == 0) {
      std::string value = line.substr(wanted.size());
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
    pos = end;
  }
  return {};
}

HttpOrigin::HttpOrigin(const std::string& ip, Handler handler) : handler_(std::move(handler)) {
  sockaddr_storage addr;
  const socklen_t len = MakeAddress(ip, 0, addr);
  listen_fd_ = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (len == 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listen_fd_, 16) != 0 || pipe(wake_) != 0)
    throw std::runtime_error("origin: cannot listen on " + ip);
  sockaddr_storage local;
  socklen_t local_len = sizeof local;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&local), &local_len);
  port_ = ntohs(local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  thread_ = std::thread([this] { Run(); });
}

HttpOrigin::HttpOrigin(const std::string& ip, const std::string& response)
    : HttpOrigin(ip, Handler()) {
  // The thread only reads handler_ after an accept, which cannot happen before
  // the test sends anything; still, set it under the lock the thread takes.
  std::scoped_lock lock(mu_);
  // response is captured by copy, because the handler outlives the constructor's reference.
  handler_ = [this, response](HttpPeer& peer) {
    HttpRequestSeen seen = ReadHttpRequest(peer);
    {
      std::scoped_lock inner(mu_);
      requests_.push_back(std::move(seen));
    }
    // Run destroys the peer after this returns, which closes the connection.
    peer.Send(response);
  };
}

HttpOrigin::~HttpOrigin() {
  if (thread_.joinable()) {
    const char stop = 1;
    [[maybe_unused]] const ssize_t n = write(wake_[1], &stop, 1);
    // The thread must be finished before its descriptors are closed below.
    thread_.join();
  }
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

std::vector<HttpRequestSeen> HttpOrigin::requests() {
  std::scoped_lock lock(mu_);
  return requests_;
}

void HttpOrigin::Run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // There is no time limit here: only a connection or the stop byte wakes the thread, and the
    // stop byte wins when both are ready.
    if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_.fetch_add(1);
    HttpPeer peer(fd);
    Handler handler;
    {
      std::scoped_lock lock(mu_);
      // The handler is copied under the lock and run outside it, since the recording handler locks
      // mu_ itself and would deadlock.
      handler = handler_;
    }
    if (handler) handler(peer);
  }
}

}  // namespace qv::test
