// Loopback test helpers: temporary folders, test certificates, and blocking
// test clients and listeners whose every read has a time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace qv::test {

// A fresh directory under $TMPDIR (or /tmp), removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // With a trailing '/', ready for WorkingFolder.
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A test CA and a server certificate it signed, as PEM files in dir.
// The server certificate is valid for "localhost", 127.0.0.1 and ::1.
struct TestPki {
  std::string ca_cert;
  std::string ca_key;
  std::string server_cert;
  std::string server_key;
};
TestPki MakeTestPki(const std::string& dir);

// A self-signed (non-CA) RSA certificate valid from now + not_before_s to
// now + not_after_s (negative values lie in the past), with its key.
void WriteSelfSignedCert(const std::string& cert_file, const std::string& key_file,
                         const std::string& common_name, long not_before_s, long not_after_s);

std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, std::string_view text);
// Waits (bounded) until done() holds, looking every few milliseconds; true
// when it did.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 5000);

// The lines of a log file (CR LF ends), each without its "[time] " stamp.
std::vector<std::string> LogLinesWithoutStamps(const std::string& path);
// How many lines the log file holds once every queued line is written (0
// while it does not exist): later lines are a new item's, even where the
// system hands out a client port again.
size_t LogLinesSoFar(const std::string& path);

// What a shell command wrote to its standard output, and how it exited
// (-1 when it did not exit normally or could not be run).
struct CommandRun {
  int exit_code = -1;
  std::string out;
};
CommandRun RunCommand(const std::string& command);

// A blocking TCP client (optionally TLS) with send and receive time-outs:
// a reply that never comes fails the test instead of hanging it. Every
// failure throws std::runtime_error.
class TestClient {
 public:
  TestClient(const std::string& ip, uint16_t port, int timeout_ms = 5000);
  explicit TestClient(int fd, int timeout_ms = 5000);  // adopts a connected fd
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Client handshake. ca_file empty: no verification; else the server must
  // verify against it (and match sni when sni is given). min_version and
  // max_version are OpenSSL version constants (0: library default).
  void StartTls(const std::string& sni = "", const std::string& ca_file = "",
                int min_version = 0, int max_version = 0);
  // Server handshake on an accepted connection (for test targets).
  void AcceptTls(const std::string& cert_file, const std::string& key_file);
  bool IsTls() const { return ssl_ != nullptr; }

  void Send(std::string_view data);
  // One read: what has arrived (buffered bytes first); "" when the peer closed.
  std::string Recv(size_t max = 65536);
  std::string RecvExact(size_t n);
  std::string RecvLine();  // without the LF (and a CR before it)
  std::string RecvAll();   // everything until the peer closes
  // True when the peer closes (or resets) within the time-out, discarding data.
  bool WaitClosed();
  void ShutdownWrite();
  // Under TLS: close_notify alone, the connection left open both ways (as
  // servers do that wait for the peer's close_notify before closing).
  void SendCloseNotify();
  void Close();
  int fd() const { return fd_; }
  uint16_t LocalPort() const;

 private:
  size_t ReadSome(char* buf, size_t n);  // 0 on close
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffered_;
};

// A loopback listener for tests that need a target to connect to.
class TestListener {
 public:
  explicit TestListener(const std::string& ip = "127.0.0.1");
  ~TestListener();
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;
  uint16_t port() const { return port_; }
  // Throws std::runtime_error when nobody connects within timeout_ms.
  std::unique_ptr<TestClient> Accept(int timeout_ms = 5000);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A TCP port on ip that was free a moment ago, for items that must know
// their port before they listen (access rules compare it).
uint16_t FreePort(const std::string& ip = "127.0.0.1");

// Sends one datagram from a fresh socket and waits for one answer on it;
// nullopt when none arrives within timeout_ms.
class TestUdp {
 public:
  explicit TestUdp(const std::string& ip = "127.0.0.1");
  ~TestUdp();
  TestUdp(const TestUdp&) = delete;
  TestUdp& operator=(const TestUdp&) = delete;
  uint16_t port() const { return port_; }
  void SendTo(std::string_view data, const std::string& ip, uint16_t port);
  std::optional<std::string> Recv(int timeout_ms = 5000);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace qv::test
