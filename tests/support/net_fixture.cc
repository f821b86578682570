// Loopback test helpers: certificates through OpenSSL, blocking clients with
// time-outs, listeners and a datagram peer.
#include "tests/support/net_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <stdexcept>

#include "base/log.h"

namespace qv::test {

namespace {

// Throws a runtime_error made of what, the text of errno when it is nonzero, and each entry of
// OpenSSL's error queue. An errno left over from an earlier call would end up in the message too,
// which is why the TLS callers set it to 0 first.
[[noreturn]] void Fail(const std::string& what) {
  std::string text = what;
  if (errno != 0) text += ": " + std::string(std::strerror(errno));
  // ERR_get_error removes the entry it returns, so this loop also empties the thread's queue and
  // the next failure does not repeat these errors.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += std::string("; ") + buf;
  }
  throw std::runtime_error(text);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// EC keys: quick to make even under sanitizers, and fine for every TLS version.
PkeyPtr NewKey() {
  PkeyPtr k(EVP_EC_gen("P-256"));
  if (!k) Fail("EC key generation");
  return k;
}

// The context carries issuer and subject because values such as "hash" and "keyid:always" are
// computed from those certificates. The subject's public key must therefore be set before this
// runs. X509_add_ext stores a copy, so ext is still freed here.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) Fail("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed certificate: the subject name doubles as issuer name and key
// signs. The two times are offsets in seconds from now, so -3600 and 86400 give a certificate
// valid from an hour ago until a day ahead.
X509Ptr MakeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                 long serial, long not_before_s, long not_after_s, bool ca, const char* san) {
  X509Ptr x(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), not_before_s);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), not_after_s);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : x.get();
  AddExt(x.get(), iss, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (ca) AddExt(x.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(x.get(), iss, NID_subject_key_identifier, "hash");
  // The key id is taken from the issuer's subject key identifier, so the issuer must already carry
  // one; every certificate built here gets it in the step above.
  if (issuer) AddExt(x.get(), iss, NID_authority_key_identifier, "keyid:always");
  if (san) AddExt(x.get(), iss, NID_subject_alt_name, san);
  // Signing comes last because the signature covers all the fields and extensions set before it.
  // X509_sign returns the signature size, or 0 on failure.
  if (X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) Fail("sign");
  return x;
}

void WritePem(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) Fail("open " + path);
  // The result is kept until the file is closed, because Fail throws and would otherwise leak the
  // handle.
  int ok = PEM_write_X509(f, cert);
  std::fclose(f);
  if (!ok) Fail("write " + path);
}

void WritePem(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) Fail("open " + path);
  // No cipher and no passphrase are given, so the key is stored unencrypted and can be loaded
  // without a prompt.
  int ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  if (!ok) Fail("write " + path);
}

void SetTimeouts(int fd, int timeout_ms) {
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A value of
  // 0 means no time-out at all to the socket layer.
  timeval tv{timeout_ms / 1000, static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Loopback texts only: tests never reach beyond this host.
sockaddr_storage LoopbackAddr(const std::string& ip, uint16_t port, socklen_t& len) {
  // Both pointers view the same zeroed storage; the branch whose parse succeeds fills in family
  // and port and sets len to the matching address size.
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) throw std::runtime_error("not loopback: " + ip);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) throw std::runtime_error("not loopback: " + ip);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    throw std::runtime_error("not an address: " + ip);
  }
  return ss;
}

// Reads back the port the system picked after a bind to port 0, or for an outgoing connection, in
// host byte order.
uint16_t LocalPortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp overwrites the trailing X characters in place, so the template has to be a writable
  // string. An empty TMPDIR is treated like an unset one.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/qv-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) Fail("mkdtemp");
  path_ = templ + "/";
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports failure there instead of throwing a filesystem error
  // out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Remembers the old value, keeping "unset" apart from "set but empty", so the destructor can
// restore either. No value means unset the variable while this object lives. Nested objects for
// one name must end in reverse order, or the wrong value comes back.
ScopedEnv::ScopedEnv(const std::string& name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name.c_str())) old_ = old;
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// Writes a CA and a server certificate signed by it into dir, which must already exist. The CA is
// built first because its name, key identifier and key go into the server certificate.
TestPki MakeTestPki(const std::string& dir) {
  TestPki pki{dir + "/ca.crt", dir + "/ca.key", dir + "/server.crt", dir + "/server.key"};
  PkeyPtr ca_key = NewKey();
  X509Ptr ca = MakeCert("Quorvane Test CA", ca_key.get(), nullptr, nullptr, 1, -3600,
                        86400, true, nullptr);
  PkeyPtr server_key = NewKey();
  X509Ptr server = MakeCert("localhost", server_key.get(), ca.get(), ca_key.get(), 2, -3600,
                            86400, false, "DNS:localhost,IP:127.0.0.1,IP:::1");
  WritePem(pki.ca_cert, ca.get());
  WritePem(pki.ca_key, ca_key.get());
  WritePem(pki.server_cert, server.get());
  WritePem(pki.server_key, server_key.get());
  return pki;
}

// The certificate is its own issuer and is not marked as a CA. common_name changes only the
// subject; the alternative names stay localhost and the loopback addresses. Offsets that both lie
// in the past give an expired certificate.
void WriteSelfSignedCert(const std::string& cert_file, const std::string& key_file,
                         const std::string& common_name, long not_before_s, long not_after_s) {
  PkeyPtr key = NewKey();
  X509Ptr cert = MakeCert(common_name, key.get(), nullptr, nullptr, 7, not_before_s, not_after_s,
                          false, "DNS:localhost,IP:127.0.0.1,IP:::1");
  WritePem(cert_file, cert.get());
  WritePem(key_file, key.get());
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the command through the shell and collects its standard output only. The output is read to
// its end before pclose, so a full pipe cannot block the child while we wait for it. An exit by
// signal gives -1.
CommandRun RunCommand(const std::string& command) {
  CommandRun run;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
  const int status = ::pclose(p);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The condition is tested before the clock, so it is checked at least once even with a time-out of
// 0, and once more after the last sleep.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Splits at CRLF and drops everything through the first "] " of a line, so "[x] ab" gives "ab";
// lines without that mark stay whole. A CRLF at the very end adds no empty line, and a last line
// without CRLF still counts.
std::vector<std::string> LogLinesWithoutStamps(const std::string& path) {
  std::vector<std::string> lines;
  const std::string text = ReadFileText(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    const size_t stamp = line.find("] ");
    lines.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
    start = end + 2;
  }
  return lines;
}

// Flushes the log before counting, and counts a file that does not exist yet as 0 lines.
size_t LogLinesSoFar(const std::string& path) {
  FlushLog();
  return std::filesystem::exists(path) ? LogLinesWithoutStamps(path).size() : 0;
}

void WriteFileText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// --- TestClient ---

TestClient::TestClient(const std::string& ip, uint16_t port, int timeout_ms) {
  socklen_t len = 0;
  sockaddr_storage ss = LoopbackAddr(ip, port, len);
  fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Fail("socket");
  // Set before connect so that, on Linux, the send time-out bounds the connection attempt as well.
  SetTimeouts(fd_, timeout_ms);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // A constructor that throws never reaches its destructor, so the socket is closed by hand.
    // close may change errno, so the connect error is saved and put back for Fail.
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    errno = err;
    Fail("connect " + ip + ":" + std::to_string(port));
  }
}

// Takes over an already connected descriptor, which Close later closes.
TestClient::TestClient(int fd, int timeout_ms) : fd_(fd) { SetTimeouts(fd_, timeout_ms); }

TestClient::~TestClient() {
  Close();
  if (ctx_) SSL_CTX_free(ctx_);
}

// Can be called repeatedly, since both handles are reset. SSL_free does not close a descriptor
// given through SSL_set_fd, so that is done separately. Bytes in buffered_ survive, and the
// context lives until the destructor.
void TestClient::Close() {
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Starts TLS on the open connection. With an empty ca_file any server certificate is accepted; a
// version of 0 sets no limit. Bytes already sitting in buffered_ are not fed to the handshake, so
// plain text must be fully consumed first.
void TestClient::StartTls(const std::string& sni, const std::string& ca_file, int min_version,
                          int max_version) {
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) Fail("SSL_CTX_new");
  // OpenSSL's higher security levels refuse old protocol versions, so level 0 is needed for a test
  // to ask for one.
  if (min_version || max_version) SSL_CTX_set_security_level(ctx_, 0);
  if (min_version) SSL_CTX_set_min_proto_version(ctx_, min_version);
  if (max_version) SSL_CTX_set_max_proto_version(ctx_, max_version);
  if (!ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1) Fail("CA file");
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  if (!sni.empty()) {
    SSL_set_tlsext_host_name(ssl_, sni.c_str());
    // Makes the name part of certificate verification, which only matters when a CA is there to
    // verify against.
    if (!ca_file.empty()) SSL_set1_host(ssl_, sni.c_str());
  }
  errno = 0;
  if (SSL_connect(ssl_) != 1) Fail("TLS client handshake");
}

// Takes the server role on this connection, typically one from TestListener::Accept. The
// certificate file may hold a chain, with the server's own certificate first.
void TestClient::AcceptTls(const std::string& cert_file, const std::string& key_file) {
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_) Fail("SSL_CTX_new");
  SSL_CTX_set_security_level(ctx_, 0);
  if (SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    Fail("server certificate");
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  errno = 0;
  if (SSL_accept(ssl_) != 1) Fail("TLS server handshake");
}

// Loops because one call may take only part of the data: if 6 of 10 bytes go out, the next round
// sends 4 from offset 6. Empty data sends nothing.
void TestClient::Send(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    if (ssl_) {
      int r = SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done));
      if (r <= 0) Fail("SSL_write");
      done += static_cast<size_t>(r);
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
      // end the test process.
      ssize_t r = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (r < 0) Fail("send");
      done += static_cast<size_t>(r);
    }
  }
}

// The single read step beneath the Recv helpers: returns 0 when the peer has ended the stream and
// throws on a time-out or other error. It bypasses buffered_, so callers must look there first.
size_t TestClient::ReadSome(char* buf, size_t n) {
  if (fd_ < 0) throw std::runtime_error("read on a closed test client");
  if (ssl_) {
    errno = 0;
    int r = SSL_read(ssl_, buf, static_cast<int>(n));
    if (r > 0) return static_cast<size_t>(r);
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    // A system-call error with errno still 0 is taken as end of stream, which works only because
    // errno was cleared before the read.
    if (err == SSL_ERROR_SYSCALL && errno == 0) return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw std::runtime_error("receive timed out");
    Fail("SSL_read");
  }
  ssize_t r = ::recv(fd_, buf, n, 0);
  if (r >= 0) return static_cast<size_t>(r);
  // On a blocking socket with a receive time-out, expiry shows up as EAGAIN.
  if (errno == EAGAIN || errno == EWOULDBLOCK) throw std::runtime_error("receive timed out");
  // A reset counts as closed here, so tests need not tell it apart from an orderly end.
  if (errno == ECONNRESET) return 0;
  Fail("recv");
}

// Hands out buffered bytes without touching the socket, even if fewer than max. Otherwise it does
// one read, and an empty result for a nonzero max means the peer closed.
std::string TestClient::Recv(size_t max) {
  if (!buffered_.empty()) {
    std::string out = buffered_.substr(0, max);
    buffered_.erase(0, out.size());
    return out;
  }
  std::string out(max, '\0');
  out.resize(ReadSome(out.data(), max));
  return out;
}

// Reads in large chunks and keeps the surplus: with 3 bytes buffered, n = 5 and a read of 10, it
// returns 5 and leaves 8 for the next call.
std::string TestClient::RecvExact(size_t n) {
  while (buffered_.size() < n) {
    char buf[16384];
    size_t r = ReadSome(buf, sizeof buf);
    if (r == 0) throw std::runtime_error("connection closed after " +
                                         std::to_string(buffered_.size()) + " of " +
                                         std::to_string(n) + " bytes");
    buffered_.append(buf, r);
  }
  std::string out = buffered_.substr(0, n);
  buffered_.erase(0, n);
  return out;
}

// Accepts LF or CRLF and returns the line without it: "ab\r\ncd" returns "ab" and leaves "cd"
// buffered.
std::string TestClient::RecvLine() {
  for (;;) {
    size_t lf = buffered_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffered_.substr(0, lf);
      buffered_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char buf[4096];
    size_t r = ReadSome(buf, sizeof buf);
    if (r == 0) throw std::runtime_error("connection closed before the end of a line");
    buffered_.append(buf, r);
  }
}

// Starts with what earlier calls left buffered, then reads until the peer closes. A time-out
// throws, and the bytes gathered so far are lost.
std::string TestClient::RecvAll() {
  std::string out;
  out.swap(buffered_);
  char buf[16384];
  while (size_t r = ReadSome(buf, sizeof buf)) out.append(buf, r);
  return out;
}

// Discards whatever still arrives. The time-out applies to each read, so a peer that keeps sending
// prolongs the wait; a time-out or error gives false.
bool TestClient::WaitClosed() {
  try {
    RecvAll();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// close_notify has to go out before the write side is shut, since nothing can be sent afterwards.
// Reading stays possible.
void TestClient::ShutdownWrite() {
  if (ssl_) SSL_shutdown(ssl_);
  ::shutdown(fd_, SHUT_WR);
}

void TestClient::SendCloseNotify() {
  // SSL_shutdown returns 0 when our close_notify is sent but the peer's has not arrived, so only a
  // negative result is a failure. The TCP connection stays open.
  if (ssl_ && SSL_shutdown(ssl_) < 0) Fail("SSL_shutdown");
}

uint16_t TestClient::LocalPort() const { return LocalPortOf(fd_); }

// --- TestListener ---

TestListener::TestListener(const std::string& ip) {
  socklen_t len = 0;
  sockaddr_storage ss = LoopbackAddr(ip, 0, len);
  fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Fail("socket");
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 16) != 0)
    Fail("listen");
  port_ = LocalPortOf(fd_);
}

TestListener::~TestListener() {
  if (fd_ >= 0) ::close(fd_);
}

// poll bounds the wait, since accept4 alone would block. The same timeout_ms then becomes the send
// and receive time-out of the returned client.
std::unique_ptr<TestClient> TestListener::Accept(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) throw std::runtime_error("no connection to accept");
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) Fail("accept");
  return std::make_unique<TestClient>(fd, timeout_ms);
}

// The probe socket closes on return, so the port is held only during this call and the caller
// should bind it soon.
uint16_t FreePort(const std::string& ip) {
  const TestListener probe(ip);
  return probe.port();
}

// --- TestUdp ---

TestUdp::TestUdp(const std::string& ip) {
  socklen_t len = 0;
  sockaddr_storage ss = LoopbackAddr(ip, 0, len);
  fd_ = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Fail("socket");
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) Fail("bind");
  port_ = LocalPortOf(fd_);
}

TestUdp::~TestUdp() {
  if (fd_ >= 0) ::close(fd_);
}

void TestUdp::SendTo(std::string_view data, const std::string& ip, uint16_t port) {
  socklen_t len = 0;
  sockaddr_storage ss = LoopbackAddr(ip, port, len);
  if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0)
    Fail("sendto");
}

// The buffer is larger than any UDP payload, so nothing is cut off. An empty datagram gives an
// empty string, distinct from nullopt for a time-out or error.
std::optional<std::string> TestUdp::Recv(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  std::string buf(65536, '\0');
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace qv::test
