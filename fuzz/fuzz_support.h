// Shared pieces of the fuzz targets: a loopback peer that plays the remote
// side of relayed connections, one client exchange with a server under test,
// and a quiet standard output. Everything stays on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qv::fuzz {

// Log lines go to standard output; libFuzzer reports on standard error.
inline void SilenceStdout() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    std::fflush(stdout);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

// Remaining milliseconds until deadline (at least 0).
inline int MsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for fd to become readable until deadline; false on time-out.
inline bool WaitIn(int fd, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, MsLeft(deadline)) > 0;
}

inline void SendAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may refuse and close early
    done += static_cast<size_t>(n);
  }
}

// Reads until end of stream, reset or deadline; at most limit bytes kept.
inline std::string Drain(int fd, std::chrono::steady_clock::time_point deadline,
                         size_t limit = 1 << 20) {
  std::string out;
  char buf[16384];
  while (WaitIn(fd, deadline)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (out.size() < limit) out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

inline int ListenLoopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 64) != 0)
    std::abort();
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// The remote side of relayed connections, one connection at a time (the
// targets run one input at a time). Echo mode returns every byte; origin
// mode reads a request head, sends the configured answer and closes.
// Lives for the whole process.
class LoopbackPeer {
 public:
  enum class Mode { Echo, Origin };

  explicit LoopbackPeer(Mode mode) : mode_(mode) {
    listen_fd_ = ListenLoopback(port_);
    std::thread([this] { Serve(); }).detach();  // process-long, never joined
  }
  uint16_t port() const { return port_; }
  void SetAnswer(std::string answer) {
    std::scoped_lock lock(mu_);
    answer_ = std::move(answer);
  }

 private:
  void Serve() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      if (mode_ == Mode::Echo) {
        char buf[16384];
        while (WaitIn(fd, deadline)) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          SendAll(fd, std::string_view(buf, static_cast<size_t>(n)));
        }
      } else {
        std::string head;
        char buf[16384];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1 << 20) &&
               WaitIn(fd, deadline)) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        std::string answer;
        {
          std::scoped_lock lock(mu_);
          answer = answer_;
        }
        SendAll(fd, answer);
        ::shutdown(fd, SHUT_WR);
        Drain(fd, deadline);
      }
      ::close(fd);
    }
  }

  Mode mode_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

// One client connection to 127.0.0.1:port: sends data, closes its sending
// side and reads until the server closes (bounded). Returns what came back.
inline std::string Exchange(uint16_t port, std::string_view data) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  SendAll(fd, data);
  ::shutdown(fd, SHUT_WR);
  std::string reply = Drain(fd, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ::close(fd);
  return reply;
}

// Threads of this process.
inline size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Waits (at most 3 s) until the server workers of the last input have ended
// and their threads are gone. libFuzzer checks for leaks after every input;
// a worker still on its way out holds its thread-local buffers and a thrown
// error, which would read as leaks. The fewest threads ever seen is the
// count with no worker at all. There is no event to wait on, hence the
// short sleeps.
class WorkerSettle {
 public:
  template <typename Idle>
  void Wait(Idle idle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
      if (idle()) {
        const size_t n = ThreadCount();
        if (fewest_ == 0 || n < fewest_) fewest_ = n;
        if (n <= fewest_) return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

 private:
  size_t fewest_ = 0;
};

}  // namespace qv::fuzz
