// Loopback peers and test certificates for the port mapper tests.
#include "tests/support/mapper_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace qv::mappertest {

namespace {

// Supplies the socket peers, certificates and log capture that the port mapper tests work with.
// Failed setup calls throw through Fail, which reads errno and so must directly follow the failing
// call, while receive calls hand short data or a time-out back to the caller. UdpEchoRemote,
// LogTap and TlsTestServer each run one thread. The first two publish results under a mutex and
// wake waiters, whereas the TLS server writes its results without a lock, so they are settled only
// after Join. TestPki::Make writes certificate and key files of the kind the TLS server loads.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_storage MakeAddr(const std::string& ip, uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  // A colon occurs only in IPv6 text, so it decides the family. Bad text throws directly rather
  // than through Fail, because inet_pton does not set errno for it.
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) throw std::runtime_error("bad ip " + ip);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) throw std::runtime_error("bad ip " + ip);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) Fail("getsockname");
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

void SetRecvTimeout(int fd, int ms) {
  // The microsecond part must stay below one million: 1500 ms becomes 1 s and 500000 us.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Binds to port 0, so parallel tests do not collide; LocalPort then tells which port was given.
// The receive time-out keeps a silent peer from hanging a test.
Fd BoundSocket(const std::string& ip, int type) {
  socklen_t len = 0;
  sockaddr_storage ss = MakeAddr(ip, 0, len);
  Fd fd(socket(ss.ss_family, type, 0));
  if (!fd.valid()) Fail("socket");
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) Fail("bind");
  SetRecvTimeout(fd.get(), kReceiveTimeoutMs);
  return fd;
}

// --- certificates ---

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
// Through these deleters the OpenSSL objects are also released when an exception leaves a function
// halfway.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

PkeyPtr NewKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("EVP_EC_gen failed");
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets the extension text refer to the certificates. The value "hash" is computed
  // from the subject's public key, so NewCert has to set the key before it adds extensions.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad extension");
  // The certificate stores its own copy, so ext is still owned here and freed next. -1 appends at
  // the end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signs with issuer_key; issuer null makes the certificate self-signed.
X509Ptr NewCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                long serial, const char* names = "DNS:localhost,IP:127.0.0.1,IP:::1") {
  X509Ptr cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour back, which tolerates small clock differences, and ends 30 days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // For a self-signed certificate the signer is the certificate itself, so its subject name must
  // be filled in before it is copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // A CA certificate may sign certificates and revocation lists. The others get alternative names
  // instead, which clients compare with the host they connect to.
  if (ca) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    AddExt(cert.get(), signer, NID_subject_alt_name, names);
  }
  AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last, since the signature covers every field and extension set above. The result
  // is the signature length, 0 on failure.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0)
    throw std::runtime_error("X509_sign failed");
  return cert;
}

void WritePem(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) Fail("fopen " + path);
  PEM_write_X509(f, cert);
  std::fclose(f);
}

void WritePem(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) Fail("fopen " + path);
  // Without a cipher the key is written unencrypted, so loading it asks for no password.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

// --- Fd ---

Fd::~Fd() { Reset(); }

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check a self-move would close the descriptor and lose it. Otherwise the old one
  // is closed first and the source is left with -1.
  if (this != &o) {
    Reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Setting -1 makes a second call do nothing, so the destructor may follow an explicit Reset.
void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// --- TcpPeer ---

TcpPeer::TcpPeer(Fd fd) : fd_(std::move(fd)) { SetRecvTimeout(fd_.get(), kReceiveTimeoutMs); }

TcpPeer TcpPeer::Connect(const std::string& ip, uint16_t port, const std::string& source_ip) {
  socklen_t len = 0;
  sockaddr_storage ss = MakeAddr(ip, port, len);
  // A source address is bound before connecting, so the other side sees the connection come from
  // it. It must be of the same family as the target.
  Fd fd = source_ip.empty() ? Fd(socket(ss.ss_family, SOCK_STREAM, 0))
                            : BoundSocket(source_ip, SOCK_STREAM);
  if (!fd.valid()) Fail("socket");
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) Fail("connect");
  return TcpPeer(std::move(fd));
}

void TcpPeer::SendAll(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd_.get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
    // An interrupted call sent nothing, so it is simply repeated. A short send moves off forward,
    // and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("send");
    off += static_cast<size_t>(n);
  }
}

// Returns fewer than n bytes when the stream ends early: with n = 10 and a close after 4 bytes,
// the result has 4. timed_out_ tells a silent peer from a closed one.
std::string TcpPeer::RecvExact(size_t n) {
  std::string out;
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd_.get(), out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timed_out_ = true;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// A time-out also ends the loop and returns what has arrived, so a test that needs a real close
// has to look at timed_out_ too.
std::string TcpPeer::RecvUntilClose() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd_.get(), buf, sizeof(buf), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timed_out_ = true;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

uint16_t TcpPeer::local_port() const { return LocalPort(fd_.get()); }

void TcpPeer::ShutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

// --- TcpListener ---

TcpListener::TcpListener(const std::string& ip, bool listen) {
  fd_ = BoundSocket(ip, SOCK_STREAM);
  // Without listen the port is taken but refuses connections, which gives a test a dead target
  // that no other program can occupy meanwhile.
  if (listen && ::listen(fd_.get(), 16) != 0) Fail("listen");
  port_ = LocalPort(fd_.get());
}

TcpPeer TcpListener::Accept() {
  pollfd p{fd_.get(), POLLIN, 0};
  // poll limits the wait, so a connection that does not come is an exception rather than a hang.
  if (poll(&p, 1, kReceiveTimeoutMs) != 1) throw std::runtime_error("nobody connected");
  Fd fd(::accept(fd_.get(), nullptr, nullptr));
  if (!fd.valid()) Fail("accept");
  return TcpPeer(std::move(fd));
}

// --- UdpPeer ---

UdpPeer::UdpPeer(const std::string& ip) {
  fd_ = BoundSocket(ip, SOCK_DGRAM);
  port_ = LocalPort(fd_.get());
}

void UdpPeer::SendTo(const std::string& data, const std::string& ip, uint16_t port) {
  socklen_t len = 0;
  sockaddr_storage ss = MakeAddr(ip, port, len);
  if (::sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0)
    Fail("sendto");
}

bool UdpPeer::Recv(std::string& data, int timeout_ms) {
  pollfd p{fd_.get(), POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return false;
  // Large enough for the biggest UDP payload, so a datagram is not cut. An empty datagram gives
  // true with empty data, unlike a time-out, which gives false.
  data.resize(65536);
  ssize_t n = ::recv(fd_.get(), data.data(), data.size(), 0);
  if (n < 0) return false;
  data.resize(static_cast<size_t>(n));
  return true;
}

// --- UdpEchoRemote ---

UdpEchoRemote::UdpEchoRemote(const std::string& ip, std::string prefix)
    : prefix_(std::move(prefix)) {
  fd_ = BoundSocket(ip, SOCK_DGRAM);
  port_ = LocalPort(fd_.get());
  stop_ = Fd(::eventfd(0, EFD_CLOEXEC));
  if (!stop_.valid()) Fail("eventfd");
  // Started last, because Serve polls both descriptors at once.
  thread_ = std::thread([this] { Serve(); });
}

UdpEchoRemote::~UdpEchoRemote() {
  // An eventfd takes exactly eight bytes. A non-zero value makes it readable and wakes the poll in
  // Serve.
  uint64_t one = 1;
  if (::write(stop_.get(), &one, sizeof one) < 0) std::perror("eventfd write");
  thread_.join();
}

void UdpEchoRemote::Serve() {
  std::vector<char> buf(65536);
  for (;;) {
    pollfd p[2] = {{stop_.get(), POLLIN, 0}, {fd_.get(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop descriptor is checked first, so queued datagrams do not delay the end.
    if (p[0].revents != 0) return;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    Seen seen;
    seen.data.assign(buf.data(), static_cast<size_t>(n));
    seen.from_port = ntohs(from.ss_family == AF_INET
                               ? reinterpret_cast<sockaddr_in&>(from).sin_port
                               : reinterpret_cast<sockaddr_in6&>(from).sin6_port);
    // Built before the move below empties seen.data. With prefix "r:" the datagram "hi" is
    // answered by "r:hi".
    const std::string answer = prefix_ + seen.data;
    {
      // Recorded before the answer leaves: whoever has the answer finds it.
      std::scoped_lock lock(mu_);
      seen_.push_back(std::move(seen));
      cv_.notify_all();
    }
    ::sendto(fd_.get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

std::vector<UdpEchoRemote::Seen> UdpEchoRemote::seen() {
  std::scoped_lock lock(mu_);
  return seen_;
}

size_t UdpEchoRemote::count() {
  std::scoped_lock lock(mu_);
  return seen_.size();
}

bool UdpEchoRemote::WaitCount(size_t n) {
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping, so a count reached earlier returns at once. More than
  // n datagrams also satisfy it.
  return cv_.wait_for(lock, std::chrono::milliseconds(kReceiveTimeoutMs),
                      [&] { return seen_.size() >= n; });
}

// --- LogTap ---

LogTap::LogTap() {
  int fds[2];
  if (pipe(fds) != 0) Fail("pipe");
  // Text still in the stdio buffer belongs to the time before the tap and must leave through the
  // real standard output.
  std::fflush(stdout);
  saved_stdout_ = dup(STDOUT_FILENO);
  // Once the original is closed below, descriptor 1 is the write end that remains; the destructor
  // relies on that to end the reader.
  dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  read_fd_ = fds[0];
  reader_ = std::thread([this] { Pump(); });
}

LogTap::~LogTap() {
  // Buffered text has to enter the pipe while it is still connected, or the last lines would miss
  // the tap.
  std::fflush(stdout);
  // Putting the real stdout back closes the pipe's last write end: the
  // reader sees the end and stops.
  dup2(saved_stdout_, STDOUT_FILENO);
  // The reader drains what is left in the pipe first. Its two descriptors may be closed only
  // afterwards.
  reader_.join();
  ::close(read_fd_);
  ::close(saved_stdout_);
}

void LogTap::Pump() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(read_fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output is passed on to the real standard output, so it stays visible in the test run.
    [[maybe_unused]] ssize_t w = ::write(saved_stdout_, buf, static_cast<size_t>(n));
    std::scoped_lock lock(mu_);
    // A read may end in mid-line. Reads of "a\nb" and "c\n" give the lines "a" and "bc"; until its
    // line feed arrives, text is in partial_ and the search methods do not see it.
    partial_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
}

// Searches all lines since the tap began, so text logged before the call matches at once. To wait
// for a repeat, a test needs text that differs.
bool LogTap::WaitFor(const std::string& text) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(kReceiveTimeoutMs), [&] {
    for (const std::string& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  });
}

std::vector<std::string> LogTap::Lines() {
  std::scoped_lock lock(mu_);
  return lines_;
}

// Counts matching lines, not occurrences: a line holding the text twice adds one.
size_t LogTap::Count(const std::string& text) {
  size_t n = 0;
  for (const std::string& l : Lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

// Gives the first matching line, or -1. Lines are only appended, so an index stays valid and two
// of them can be compared to check the order of events.
int LogTap::IndexOf(const std::string& text) {
  std::vector<std::string> lines = Lines();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  // The low byte of each number is kept. The generator's sequence is fixed by the C++ standard, so
  // one seed gives the same bytes everywhere.
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// --- TempDir ---

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-mapper-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) Fail("mkdtemp");
  // mkdtemp has replaced the X characters inside tmpl, so the real name is known only now.
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code form reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// --- TestPki ---

TestPki TestPki::Make(const std::string& dir) {
  TestPki pki;
  pki.ca_cert = dir + "/ca.crt";
  pki.server_cert = dir + "/server.crt";
  pki.server_key = dir + "/server.key";
  pki.client_cert = dir + "/client.crt";
  pki.client_key = dir + "/client.key";
  pki.self_cert = dir + "/self.crt";
  pki.self_key = dir + "/self.key";

  // The CA key stays in memory and is gone when this function returns, so no further certificates
  // can be issued under this CA later.
  PkeyPtr ca_key = NewKey();
  X509Ptr ca = NewCert("Quorvane Test CA", ca_key.get(), nullptr, nullptr, true, 1);
  WritePem(pki.ca_cert, ca.get());

  PkeyPtr server_key = NewKey();
  // Serial numbers differ for each certificate, as they must within one issuer.
  X509Ptr server = NewCert("localhost", server_key.get(), ca.get(), ca_key.get(), false, 2);
  WritePem(pki.server_cert, server.get());
  WritePem(pki.server_key, server_key.get());

  PkeyPtr client_key = NewKey();
  X509Ptr client = NewCert("mapper client", client_key.get(), ca.get(), ca_key.get(), false, 3);
  WritePem(pki.client_cert, client.get());
  WritePem(pki.client_key, client_key.get());

  PkeyPtr self_key = NewKey();
  // Carries the same names as the server certificate but is signed by its own key, so a client
  // that trusts the CA can object to the issuer and not to the name.
  X509Ptr self = NewCert("localhost", self_key.get(), nullptr, nullptr, false, 4);
  WritePem(pki.self_cert, self.get());
  WritePem(pki.self_key, self_key.get());

  pki.other_cert = dir + "/other.crt";
  pki.other_key = dir + "/other.key";
  PkeyPtr other_key = NewKey();
  // The reverse case: the CA has signed it, but its only name is other.test, so a check for
  // localhost fails on the name alone.
  X509Ptr other = NewCert("other.test", other_key.get(), ca.get(), ca_key.get(), false, 5,
                          "DNS:other.test");
  WritePem(pki.other_cert, other.get());
  WritePem(pki.other_key, other_key.get());
  return pki;
}

// --- TlsTestServer ---

TlsTestServer::TlsTestServer(Options options, std::string request, std::string reply)
    : options_(std::move(options)),
      request_(std::move(request)),
      reply_(std::move(reply)),
      listener_(options_.ip) {
  // The listener already has its port here, so a test can ask for it without waiting for the
  // thread.
  thread_ = std::thread([this] { Serve(); });
}

TlsTestServer::~TlsTestServer() { Join(); }

void TlsTestServer::Join() {
  // The test may call Join to read the results, and the destructor calls it again; the check makes
  // the second call do nothing.
  if (thread_.joinable()) thread_.join();
}

void TlsTestServer::Serve() {
  pollfd p{listener_.fd(), POLLIN, 0};
  // Serves a single connection. If none comes in time the thread ends by itself, so Join cannot
  // wait forever for a client.
  if (poll(&p, 1, kReceiveTimeoutMs) != 1) return;
  Fd fd(::accept(listener_.fd(), nullptr, nullptr));
  if (!fd.valid()) return;
  SetRecvTimeout(fd.get(), kReceiveTimeoutMs);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                        SSL_CTX_free);
  if (options_.max_version != 0) {
    // Old protocol versions need the lowest security level to be offered.
    SSL_CTX_set_security_level(ctx.get(), 0);
    // Sets a range: with TLS 1.1 as the maximum, 1.0 and 1.1 are offered. A max_version of 0
    // leaves the library defaults.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), options_.max_version);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), options_.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), options_.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return;
  }
  if (options_.request_client_cert) {
    // The callback accepts whatever certificate arrives, so a bad chain does not end the
    // handshake. A client that sends none gets through as well, because the flag that demands one
    // is not set.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  // The SSL object does not take over the descriptor; fd closes it when this function returns.
  SSL_set_fd(ssl.get(), fd.get());
  const bool ok = SSL_accept(ssl.get()) == 1;
  // The name arrived with the client's hello, also when the handshake failed later.
  if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) sni_ = name;
  if (!ok) {
    ERR_clear_error();
    return;
  }
  handshake_ok_ = true;
  // The call returns a reference of its own, which has to be freed here.
  if (X509* peer = SSL_get1_peer_certificate(ssl.get())) {
    client_cert_seen_ = true;
    X509_free(peer);
  }
  char buf[4096];
  // Reads until as many bytes as the expected request have come, without comparing them. An empty
  // request skips the loop, so the reply goes out first.
  while (received_.size() < request_.size()) {
    int n = SSL_read(ssl.get(), buf, sizeof(buf));
    if (n <= 0) break;
    received_.append(buf, static_cast<size_t>(n));
  }
  if (!reply_.empty()) SSL_write(ssl.get(), reply_.data(), static_cast<int>(reply_.size()));
  // Sends the TLS close notice, by which the client can tell a finished reply from a connection
  // that was cut.
  SSL_shutdown(ssl.get());
  ERR_clear_error();
}

}  // namespace qv::mappertest
