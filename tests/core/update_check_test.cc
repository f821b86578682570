// Update check against an HTTPS server of the test's own on 127.0.0.1, whose
// self-signed certificate is trusted by these checks only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/update_check.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Runs the update check against a small TLS server inside the test process and judges it by the
// captured log output and the requests the server saw. A test registers canned answers with Route,
// calls RunUpdateCheck or CheckUpdate inside Logged, then compares the output and reads the
// server's counters. The server answers on its own thread, so routes, recorded requests and
// counters are shared under one mutex. Its certificate comes from one process-wide identity, whose
// PEM file Source hands to the check. Tests of CheckUpdate set the global LastUpdateCheck first,
// because it decides whether a request goes out.
const std::string kLinePrefix = "[Main] New version ";
const std::string kLineSuffix =
    " is available, please contact developer for update request: " QV_CONTACT;

// Deleters for unique_ptr, so that OpenSSL objects are released even when Require throws half-way
// through a constructor.
struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
// Owns one descriptor. Copying is deleted because two owners would close the same number twice,
// and the second close could hit a descriptor opened in between.
struct FdCloser {
  int fd = -1;
  explicit FdCloser(int f) : fd(f) {}
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
};

// Throws instead of using a gtest assertion, because the callers are constructors, where the
// return inside an ASSERT_ macro does not compile.
void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test set-up failed: ") + what);
}

// A self-signed certificate for the address 127.0.0.1 and its key, made once
// per test process; the PEM file is the trust store the checks are given.
struct TestIdentity {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  std::unique_ptr<X509, X509Free> cert;
  std::string caFile;

  TestIdentity() {
    key.reset(EVP_EC_gen("P-256"));
    Require(key != nullptr, "key");
    cert.reset(X509_new());
    Require(cert != nullptr, "certificate");
    X509* x = cert.get();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows the
    // extension added below.
    Require(X509_set_version(x, 2) == 1, "version");
    Require(ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1, "serial");
    // Valid from 3600 seconds ago until 86400 seconds ahead, so a test run falls well inside the
    // period.
    Require(X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr, "not before");
    Require(X509_gmtime_adj(X509_getm_notAfter(x), 86400) != nullptr, "not after");
    Require(X509_set_pubkey(x, key.get()) == 1, "public key");
    // Points into the certificate and is not owned here; the entry added next changes the subject
    // in place.
    X509_NAME* name = X509_get_subject_name(x);
    Require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                       -1, 0) == 1,
            "subject");
    // Issuer equal to subject, with a signature by its own key, makes the certificate self-signed,
    // so its PEM file can serve as the trust anchor.
    Require(X509_set_issuer_name(x, name) == 1, "issuer");
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // A client that connects to an IP address looks for it in an IP entry of this extension.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    Require(san != nullptr, "subject alternative name");
    // X509_add_ext stores a copy, so san is freed here in either case, before Require can throw.
    const int added = X509_add_ext(x, san, -1);
    X509_EXTENSION_free(san);
    Require(added == 1, "extension");
    // Signing comes last because the signature covers the fields set above. X509_sign returns the
    // signature's length, hence the test for more than zero.
    Require(X509_sign(x, key.get(), EVP_sha256()) > 0, "signature");

    // mkstemp writes the chosen name over the six X characters, so this must be a writable array.
    char path[] = "/tmp/qv_update_ca_XXXXXX";
    const int fd = mkstemp(path);
    Require(fd >= 0, "temporary file");
    FILE* f = fdopen(fd, "w");
    Require(f != nullptr, "temporary file");
    const bool written = PEM_write_X509(f, x) == 1;
    // fclose stands first so that the stream, which owns fd since fdopen, is closed even after a
    // failed write. Buffered data may also fail to reach the file only at this point.
    Require(std::fclose(f) == 0 && written, "certificate file");
    caFile = path;
  }
  ~TestIdentity() { std::remove(caFile.c_str()); }
};

// Built on the first call and destroyed at process exit, which removes the PEM file.
TestIdentity& Identity() {
  static TestIdentity identity;
  return identity;
}

// Tests fill this by position, as in {302, headers, body}, so the order of the fields matters.
struct Response {
  int status = 200;
  std::string headers;  // extra header lines, each ending in CR LF
  std::string body;
  bool endless = false;  // body repeated until the client gives up
};

// One accepting thread on a loopback address, port 0, that serves one connection at a time
// and records every request head it received. Every socket has time-outs.
class TestHttpsServer {
 public:
  explicit TestHttpsServer(const char* address = "127.0.0.1") : address_(address) {
    std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not kill the test
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    Require(ctx_ != nullptr, "TLS context");
    Require(SSL_CTX_use_certificate(ctx_.get(), Identity().cert.get()) == 1, "TLS certificate");
    // Set after the certificate, so that OpenSSL can check at once that the two match.
    Require(SSL_CTX_use_PrivateKey(ctx_.get(), Identity().key.get()) == 1, "TLS key");

    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Require(listen_ >= 0, "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    Require(inet_pton(AF_INET, address, &addr.sin_addr) == 1, "address");
    // addr was zeroed, so the port is 0 and the kernel picks a free one; getsockname then reads it
    // back in network byte order.
    Require(bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    Require(listen(listen_, 8) == 0, "listen");
    socklen_t len = sizeof addr;
    Require(getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "port");
    port_ = ntohs(addr.sin_port);
    Require(pipe2(wake_, O_CLOEXEC) == 0, "pipe");
    // Started last, because the loop uses the context, the socket and the pipe without a lock.
    // Clients may connect before it runs: their connections wait in the listen queue.
    thread_ = std::thread([this] { AcceptLoop(); });
  }

  // The byte in the pipe wakes poll, and the loop ends once the connection in hand is served. The
  // descriptors are closed only after the join, so the thread cannot poll a number already closed
  // or reused.
  ~TestHttpsServer() {
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
    thread_.join();
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
  }

  std::string Url(const std::string& path) const {
    return "https://" + address_ + ":" + std::to_string(port_) + path;
  }
  UpdateSource Source(const std::string& path) const {
    return UpdateSource{Url(path), Identity().caFile};
  }

  // May be called while the server runs. A second call for the same path replaces the answer,
  // which FailedCheckAlsoWaitsADay relies on.
  void Route(const std::string& path, Response response) {
    std::scoped_lock lock(mu_);
    routes_[path] = std::move(response);
  }
  // Returns a copy, so the caller can read it without the lock while the thread goes on recording.
  std::vector<std::string> Requests() const {
    std::scoped_lock lock(mu_);
    return requests_;
  }
  // TCP connections accepted, whether or not TLS and a request followed.
  size_t Accepted() const {
    std::scoped_lock lock(mu_);
    return accepted_;
  }
  // Bytes of endless bodies sent before the client hung up.
  size_t EndlessBytes() const {
    std::scoped_lock lock(mu_);
    return endlessBytes_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) return;
      // Looked at before the listening socket, so a shutdown wins over connections still waiting.
      if (fds[1].revents != 0) return;
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // SSL_set_fd leaves the descriptor to the caller, so it is closed here, after Serve has
      // freed its SSL object.
      FdCloser conn(fd);
      {
        std::scoped_lock lock(mu_);
        ++accepted_;
      }
      // Five seconds for a blocked read or write. Without a limit a silent client would hold the
      // only serving thread, and with it the join in the destructor.
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      Serve(fd);
    }
  }

  void Serve(int fd) {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_.get()));
    // A client that rejects the certificate ends the handshake here, so it counts in Accepted but
    // leaves nothing in Requests. The error queue belongs to the thread and is emptied so that old
    // entries cannot distort the next connection's results.
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return;
    }
    std::string head;
    char buf[4096];
    // One read may bring only part of the head, so reading goes on to the blank line. The size is
    // tested before each read: a head of 16383 bytes may still grow to 20479.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      const int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) {
        ERR_clear_error();
        return;
      }
      head.append(buf, static_cast<size_t>(n));
    }
    Response response;
    {
      std::scoped_lock lock(mu_);
      // Recorded before the answer goes out, so a client that has its answer also finds its
      // request in Requests.
      requests_.push_back(head);
      // Takes the text between the first two blanks. In "GET /moved HTTP/1.1" they are at 3 and
      // 10, so start is 4 and the path has 6 characters.
      const size_t start = head.find(' ') + 1;
      const std::string path = head.substr(start, head.find(' ', start) - start);
      auto it = routes_.find(path);
      // Copied, so that the lock is not held during the writes below. An unknown path gets 404
      // with an empty body.
      if (it != routes_.end()) response = it->second;
      else response.status = 404;
    }
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " Test\r\n" +
                      response.headers + "Connection: close\r\n";
    // Without Content-Length the client has to read until the connection closes, so it cannot
    // refuse an endless body by its announced size.
    if (!response.endless) out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "\r\n";
    if (!response.endless) out += response.body;
    if (!WriteAll(ssl.get(), out)) return;
    // An endless body, bounded here only so that a faulty client cannot keep
    // the test running: 64 MiB is far beyond what the check may read.
    for (int i = 0; response.endless && i < 4096; ++i) {
      if (!WriteAll(ssl.get(), response.body)) return;
      std::scoped_lock lock(mu_);
      // Counts whole chunks only; one cut short by the client's hang-up is left out.
      endlessBytes_ += response.body.size();
    }
    // Sends close_notify, which tells the client that the body ended on purpose; the client's own
    // notice is not awaited.
    SSL_shutdown(ssl.get());
    ERR_clear_error();
  }

  // Returns false when a write fails or times out, which callers take as the client being gone.
  // Empty data succeeds without a call to SSL_write.
  static bool WriteAll(SSL* ssl, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::string address_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  // Guards the four members below, which the server thread and the test both use. It is mutable so
  // that the const getters can lock it.
  mutable std::mutex mu_;
  std::map<std::string, Response> routes_;
  std::vector<std::string> requests_;
  size_t endlessBytes_ = 0;
  size_t accepted_ = 0;
};

// Runs fn and returns what it wrote to standard output (the log lines).
template <typename Fn>
std::string Logged(Fn fn) {
  // gtest allows one stdout capture at a time, so calls must not be nested, and fn has to return
  // normally for the capture to end.
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

// The one line of a newer version, as LogEvent writes it after its time-stamp.
std::string AnnouncementOf(const std::string& version) {
  // Begins with the bracket that closes the time-stamp, so the varying time needs no match.
  return "] " + kLinePrefix + version + kLineSuffix + "\n";
}

// True only if the output is that single line: it must end with the line, and its first line break
// must be its last character. A further line in front would bring an earlier line break and fail.
bool Announces(const std::string& output, const std::string& version) {
  const std::string line = AnnouncementOf(version);
  return output.size() >= line.size() && output.ends_with(line) &&
         output.find('\n') == output.size() - 1;
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test has its own port, routes and counters.
  TestHttpsServer server_;
};

TEST_F(UpdateCheckTest, SendsOneGetWithItsHeaders) {
  // The same version as in the User-Agent line below, so there is nothing to announce.
  server_.Route("/version.ver", {200, "", "0.0.5.1"});
  EXPECT_EQ(Logged([&] { RunUpdateCheck(server_.Source("/version.ver")); }), "");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /version.ver HTTP/1.1\r\n")) << requests[0];
  // The line breaks on both sides make the match cover a whole header line.
  EXPECT_NE(requests[0].find("\r\nAccept: */*\r\n"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\r\nUser-Agent: Quorvane/0.0.5.1\r\n"), std::string::npos)
      << requests[0];
  EXPECT_EQ(requests[0].find("Cookie:"), std::string::npos) << requests[0];
}

struct BodyCase {
  const char* name;
  int status;
  std::string body;
  const char* announced;  // nullptr: no line
};

const BodyCase kBodyCases[] = {
    {"same version", 200, "0.0.5.1", nullptr},
    {"next build", 200, "0.0.5.2", "0.0.5.2"},
    {"newer minor", 200, "0.0.6.0", "0.0.6.0"},
    {"newer second", 200, "0.1.0.0", "0.1.0.0"},
    {"newer major", 200, "1.0.0.0", "1.0.0.0"},
    {"older build", 200, "0.0.5.0", nullptr},
    {"older minor", 200, "0.0.4.9", nullptr},
    {"six characters", 200, "1.2.3", nullptr},
    {"letter before the number", 200, "v0.0.6.0", nullptr},
    {"404 with a newer version", 404, "0.0.6.0", "0.0.6.0"},
    {"500 with a newer version", 500, "0.0.6.0", "0.0.6.0"},
    {"eleven nines", 200, "99999999999.0.0.0", nullptr},
    {"largest 32-bit component", 200, "0.0.5.2147483647", "0.0.5.2147483647"},
    {"component beyond 32 bits", 200, "0.0.5.2147483648", nullptr},
    {"leading zeros", 200, "00.00.06.00", "00.00.06.00"},
    // One line break after the number is tolerated and not logged.
    {"one LF", 200, "0.0.6.0\n", "0.0.6.0"},
    {"one CR LF", 200, "0.0.6.0\r\n", "0.0.6.0"},
    {"same version and LF", 200, "0.0.5.1\n", nullptr},
    {"two line breaks", 200, "0.0.6.0\n\n", nullptr},
    {"lone CR", 200, "0.0.6.0\r", nullptr},
    {"leading blank", 200, " 0.0.6.0", nullptr},
    {"trailing blank", 200, "0.0.6.0 ", nullptr},
    {"five components", 200, "0.0.6.0.0", nullptr},
    {"empty", 200, "", nullptr},
    {"HTML page", 200, "<html>0.0.6.0</html>", nullptr},
    // Read whole, this would be a newer version; it is longer than any
    // answer the check reads, so it is refused unread.
    {"over-long body", 200, "0.0.6." + std::string(kMaxUpdateBody, '0'), nullptr},
};

TEST_F(UpdateCheckTest, BodyDecides) {
  for (size_t i = 0; i < std::size(kBodyCases); ++i) {
    const BodyCase& c = kBodyCases[i];
    SCOPED_TRACE(c.name);
    // A path of its own per case, so no case can be answered with an earlier one's body.
    const std::string path = "/case" + std::to_string(i);
    server_.Route(path, {c.status, "", c.body});
    const std::string out = Logged([&] { RunUpdateCheck(server_.Source(path)); });
    if (c.announced) {
      EXPECT_TRUE(Announces(out, c.announced)) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
  EXPECT_EQ(server_.Requests().size(), std::size(kBodyCases));
}

TEST_F(UpdateCheckTest, EndlessBodyIsCutOff) {
  // Chunks of 16384 bytes, of which the server would send 4096. The limit of 16 MiB checked below
  // equals 1024 of them.
  server_.Route("/endless", {200, "", std::string(16384, '0'), true});
  EXPECT_EQ(Logged([&] { RunUpdateCheck(server_.Source("/endless")); }), "");
  // The check hung up after its limit; what the server got out beyond that
  // sat in socket buffers, far below the 64 MiB it would have sent.
  EXPECT_LT(server_.EndlessBytes(), 16u * 1024 * 1024);
}

TEST_F(UpdateCheckTest, OneRedirectIsFollowedWithoutCookies) {
  server_.Route("/version.ver", {302, "Location: /moved\r\nSet-Cookie: session=1; Path=/\r\n",
                                 "9.9.9.9"});
  server_.Route("/moved", {200, "", "0.0.6.0"});
  const std::string out = Logged([&] { RunUpdateCheck(server_.Source("/version.ver")); });
  EXPECT_TRUE(Announces(out, "0.0.6.0")) << out;
  const auto requests = server_.Requests();
  // ASSERT, because requests[1] is read next.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].starts_with("GET /moved HTTP/1.1\r\n")) << requests[1];
  EXPECT_EQ(requests[1].find("Cookie:"), std::string::npos) << requests[1];
}

TEST_F(UpdateCheckTest, SecondRedirectIsNotFollowed) {
  server_.Route("/version.ver", {302, "Location: /first\r\n", "9.9.9.9"});
  server_.Route("/first", {302, "Location: /second\r\n", "9.9.9.9"});
  // A newer version waits here, so following the second redirect would show in the log as well as
  // in the request count.
  server_.Route("/second", {200, "", "0.0.6.0"});
  EXPECT_EQ(Logged([&] { RunUpdateCheck(server_.Source("/version.ver")); }), "");
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(UpdateCheckTest, UnknownCertificateIsNotBelieved) {
  server_.Route("/version.ver", {200, "", "0.0.6.0"});
  // The system's trust store does not know the test's certificate.
  EXPECT_EQ(Logged([&] { RunUpdateCheck({server_.Url("/version.ver"), ""}); }), "");
  EXPECT_EQ(server_.Accepted(), 1u);  // it connected, then refused the certificate
  EXPECT_TRUE(server_.Requests().empty());
}

TEST(UpdateCheckTrust, CertificateForAnotherAddressIsNotBelieved) {
  // The certificate names 127.0.0.1 only; this server answers on 127.0.0.2.
  TestHttpsServer other("127.0.0.2");
  other.Route("/version.ver", {200, "", "0.0.6.0"});
  EXPECT_EQ(Logged([&] { RunUpdateCheck(other.Source("/version.ver")); }), "");
  EXPECT_EQ(other.Accepted(), 1u);
  EXPECT_TRUE(other.Requests().empty());
}

TEST(UpdateCheckUnreachable, NothingLoggedNothingThrown) {
  // A port that was just free on loopback: the connection is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Bound but not listening: this only has the kernel choose a port, which close then frees again.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);
  const UpdateSource source{"https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                                "/version.ver",
                            Identity().caFile};
  std::string out;
  EXPECT_NO_THROW(out = Logged([&] { RunUpdateCheck(source); }));
  EXPECT_EQ(out, "");
}

TEST_F(UpdateCheckTest, ChecksAtMostOnceADay) {
  server_.Route("/version.ver", {200, "", "0.0.6.0"});
  const UpdateSource source = server_.Source("/version.ver");
  // A day has 1440 minutes. The stamps below lie one minute to either side, which leaves room for
  // the time the test itself takes.
  const auto now = std::chrono::system_clock::now();

  LastUpdateCheck = {};  // as at process start: the first call checks at once
  EXPECT_TRUE(Announces(Logged([&] { CheckUpdate(source); }), "0.0.6.0"));
  // Silence alone could also mean a failed check, so the request count has to show that none was
  // sent.
  EXPECT_EQ(Logged([&] { CheckUpdate(source); }), "");
  EXPECT_EQ(server_.Requests().size(), 1u);

  LastUpdateCheck = now - 1439min;
  EXPECT_EQ(Logged([&] { CheckUpdate(source); }), "");
  EXPECT_EQ(server_.Requests().size(), 1u);

  LastUpdateCheck = now - 1441min;
  EXPECT_TRUE(Announces(Logged([&] { CheckUpdate(source); }), "0.0.6.0"));
  EXPECT_EQ(server_.Requests().size(), 2u);

  // A clock set back by more than a day counts as a day gone by.
  LastUpdateCheck = std::chrono::system_clock::now() + 1441min;
  EXPECT_TRUE(Announces(Logged([&] { CheckUpdate(source); }), "0.0.6.0"));
  EXPECT_EQ(server_.Requests().size(), 3u);
}

TEST_F(UpdateCheckTest, FailedCheckAlsoWaitsADay) {
  // The body is no version, so the first check finds nothing. The route then offers a newer
  // version, which a second request would announce.
  server_.Route("/broken", {404, "", "Not Found"});
  const UpdateSource source = server_.Source("/broken");
  LastUpdateCheck = {};
  EXPECT_EQ(Logged([&] { CheckUpdate(source); }), "");
  server_.Route("/broken", {200, "", "0.0.6.0"});
  EXPECT_EQ(Logged([&] { CheckUpdate(source); }), "");
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST(UpdateCheckDefaults, ProductAsksTheBuildsServer) {
  const UpdateSource source = DefaultUpdateSource();
  EXPECT_TRUE(source.url.starts_with("https://")) << source.url;
  // An empty caFile leaves the decision to the system's trust store, as
  // UnknownCertificateIsNotBelieved shows.
  EXPECT_TRUE(source.caFile.empty());
}

}  // namespace
}  // namespace qv
