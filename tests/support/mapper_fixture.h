// Loopback peers for the port mapper tests: plain TCP and UDP sockets with
// receive time-outs, a small test PKI and a one-connection TLS server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net_fixture.h"

namespace qv::mappertest {

// Every blocking read in these helpers gives up after this long.
inline constexpr int kReceiveTimeoutMs = 10000;

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset();

 private:
  int fd_ = -1;
};

// A TCP endpoint on loopback. All reads time out after kReceiveTimeoutMs.
class TcpPeer {
 public:
  explicit TcpPeer(Fd fd);
  // Throws on failure. source_ip non-empty: bind there first (another
  // loopback address, so that the peer differs from the item's own host).
  static TcpPeer Connect(const std::string& ip, uint16_t port, const std::string& source_ip = "");
  int fd() const { return fd_.get(); }
  uint16_t local_port() const;
  void SendAll(const std::string& data);
  // Exactly n bytes, or fewer when the peer closed or the time-out hit.
  std::string RecvExact(size_t n);
  // Everything until the peer closes (or the time-out hits: then timed_out()).
  std::string RecvUntilClose();
  bool timed_out() const { return timed_out_; }
  void ShutdownWrite();
  void Close() { fd_.Reset(); }

 private:
  Fd fd_;
  bool timed_out_ = false;
};

// A listening TCP socket on ip, port chosen by the system.
class TcpListener {
 public:
  explicit TcpListener(const std::string& ip, bool listen = true);
  uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }
  // Waits up to kReceiveTimeoutMs; throws when nobody connects.
  TcpPeer Accept();

 private:
  Fd fd_;
  uint16_t port_ = 0;
};

// A UDP socket bound on ip, port chosen by the system.
class UdpPeer {
 public:
  explicit UdpPeer(const std::string& ip);
  uint16_t port() const { return port_; }
  void SendTo(const std::string& data, const std::string& ip, uint16_t port);
  // One datagram (up to 64 KiB); false on time-out.
  bool Recv(std::string& data, int timeout_ms = kReceiveTimeoutMs);

 private:
  Fd fd_;
  uint16_t port_ = 0;
};

// A UDP remote on ip that answers every datagram with prefix + the datagram,
// from the socket it arrived on, and records what it saw.
class UdpEchoRemote {
 public:
  struct Seen {
    std::string data;
    uint16_t from_port = 0;
  };
  explicit UdpEchoRemote(const std::string& ip, std::string prefix = "");
  ~UdpEchoRemote();  // stops and joins the serving thread
  UdpEchoRemote(const UdpEchoRemote&) = delete;
  UdpEchoRemote& operator=(const UdpEchoRemote&) = delete;
  uint16_t port() const { return port_; }
  std::vector<Seen> seen();
  size_t count();
  // Waits up to kReceiveTimeoutMs until n datagrams have arrived.
  bool WaitCount(size_t n);

 private:
  void Serve();

  std::string prefix_;
  Fd fd_;
  Fd stop_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// Copies everything written to standard output (the log lines) while it
// lives, passing it on to the real standard output as well, so that waits
// can block on a line instead of sleeping.
class LogTap {
 public:
  LogTap();
  ~LogTap();
  LogTap(const LogTap&) = delete;
  LogTap& operator=(const LogTap&) = delete;

  // Waits up to kReceiveTimeoutMs for a line containing text; true when seen.
  bool WaitFor(const std::string& text);
  // Lines seen so far.
  std::vector<std::string> Lines();
  // Lines containing text.
  size_t Count(const std::string& text);
  // Index of the first line containing text, or -1.
  int IndexOf(const std::string& text);

 private:
  void Pump();

  int saved_stdout_ = -1;
  int read_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string partial_;
  std::vector<std::string> lines_;
};

// Waits, bounded, for a condition that no event signals (counters changed by
// another thread); checks every few milliseconds.
inline bool WaitUntil(const std::function<bool()>& done, int timeout_ms = kReceiveTimeoutMs) {
  return test::WaitUntil(done, timeout_ms);
}

// Random bytes, reproducible from the seed.
std::string RandomBytes(size_t n, uint32_t seed);

// A temporary folder, removed with its files.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// PEM files of a test CA and certificates it signed, plus a self-signed one.
struct TestPki {
  std::string ca_cert;
  std::string server_cert;  // CN/SAN localhost and 127.0.0.1, ::1; signed by the CA
  std::string server_key;
  std::string client_cert;  // signed by the CA
  std::string client_key;
  std::string self_cert;  // self-signed, names localhost; no CA vouches for it
  std::string self_key;
  std::string other_cert;  // signed by the CA, for the name other.test only
  std::string other_key;
  // Writes every file into dir.
  static TestPki Make(const std::string& dir);
};

// Serves exactly one TLS connection on ip: handshake, then reads request_size
// bytes and answers with reply, then closes. Records what it saw.
class TlsTestServer {
 public:
  struct Options {
    std::string cert;
    std::string key;
    std::string ip = "127.0.0.1";
    int max_version = 0;             // OpenSSL version constant; 0: no limit
    bool request_client_cert = false;
  };
  TlsTestServer(Options options, std::string request, std::string reply);
  ~TlsTestServer();  // joins the serving thread
  uint16_t port() const { return listener_.port(); }

  // Valid after the serving thread has ended (Join()).
  void Join();
  bool handshake_ok() const { return handshake_ok_; }
  const std::string& sni() const { return sni_; }
  bool client_cert_seen() const { return client_cert_seen_; }
  const std::string& received() const { return received_; }

 private:
  void Serve();

  Options options_;
  std::string request_;
  std::string reply_;
  TcpListener listener_;
  std::thread thread_;
  bool handshake_ok_ = false;
  bool client_cert_seen_ = false;
  std::string sni_;
  std::string received_;
};

}  // namespace qv::mappertest
