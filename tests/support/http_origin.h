// Loopback test peers for the HTTP proxy: a raw client socket with receive
// time-outs, and a small origin server that runs one handler per connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

// Every blocking receive in these helpers ends after this long.
constexpr int kHttpTestTimeoutMs = 10000;

// Blocking TCP socket with a receive time-out; closes on destruction.
class HttpPeer {
 public:
  explicit HttpPeer(int fd);
  ~HttpPeer();
  HttpPeer(HttpPeer&& other) noexcept;
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  // Connects to ip:port (IPv4 or IPv6 text); fd() < 0 when that failed.
  static HttpPeer Connect(const std::string& ip, uint16_t port);

  int fd() const { return fd_; }
  bool Send(const std::string& data);
  // Up to and including the first LF; empty on close or time-out.
  std::string ReadLine();
  // Up to and including the empty line ending a header block.
  std::string ReadHead();
  // Exactly n bytes, or fewer on close or time-out.
  std::string ReadExact(size_t n);
  // Everything until the peer closes (or the time-out).
  std::string ReadAll();
  // True when the peer has closed: the next receive gives end of stream.
  bool PeerClosed();
  // Half-close: no more sending.
  void ShutdownWrite();

 private:
  std::string Take(size_t n);
  bool Fill();  // one receive into the buffer; false on close or time-out

  int fd_;
  std::string buffer_;
};

// What the origin read from one connection (head with its request line, and
// the body announced by Content-Length).
struct HttpRequestSeen {
  std::string head;
  std::string body;
};

// Reads a request head and the body of its Content-Length from a peer.
HttpRequestSeen ReadHttpRequest(HttpPeer& peer);

// Value of a header in a head text (names without regard to case); empty when
// absent.
std::string HeaderOf(const std::string& head, const std::string& name);

// Accepts connections on ip:0 and runs handler for each, one after another,
// on its own thread. Stops (and joins) in the destructor.
class HttpOrigin {
 public:
  using Handler = std::function<void(HttpPeer&)>;
  HttpOrigin(const std::string& ip, Handler handler);
  // For each connection: reads one request, records it, sends response, closes.
  HttpOrigin(const std::string& ip, const std::string& response);
  ~HttpOrigin();
  HttpOrigin(const HttpOrigin&) = delete;
  HttpOrigin& operator=(const HttpOrigin&) = delete;

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Requests recorded by the response constructor's handler, in order.
  std::vector<HttpRequestSeen> requests();

 private:
  void Run();

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  Handler handler_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<HttpRequestSeen> requests_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace qv::test
