// TLS configurations over OpenSSL: one SSL_CTX each, shared by connections.
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <memory>
#include <mutex>

#include "net/socket.h"

namespace qv::net {

namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

void IgnoreSigpipe() {
  // OpenSSL writes through write(2), which has no MSG_NOSIGNAL: a peer that
  // vanished mid-write must give EPIPE, not end the process.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

[[noreturn]] void Fail(const std::string& what) {
  throw NetError(what + ": " + TakeOpenSslErrors());
}

void Configure(SSL_CTX* ctx, int level) {
  int min = 0;
  switch (level) {
    case 1: min = TLS1_VERSION; break;
    case 2: min = TLS1_1_VERSION; break;
    case 3: min = TLS1_2_VERSION; break;
    case 4: min = TLS1_3_VERSION; break;
    default: break;  // OpenSSL's default lowest version
  }
  if (min != 0 && SSL_CTX_set_min_proto_version(ctx, min) != 1) Fail("TLS version not available");
  // TLS 1.0 and 1.1 sign with SHA-1, which OpenSSL 3 refuses from security
  // level 1 up: a configured lowest version of 1.0 or 1.1 must really work.
  if (level == 1 || level == 2) SSL_CTX_set_security_level(ctx, 0);
  // A peer that drops the connection without close_notify has still closed
  // it; report that as an end of data, as on plain connections.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // An idle TLS connection gives its record buffers back (about 34 KiB):
  // tunnels wait far more than they move.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
}

}  // namespace

std::shared_ptr<TlsContext> TlsContext::Server(const std::string& cert_file,
                                               const std::string& key_file, int level) {
  IgnoreSigpipe();
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) Fail("TLS context");
  Configure(ctx.get(), level);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1)
    Fail("Cannot use certificate file " + cert_file);
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    Fail("Cannot use key file " + key_file);
  if (SSL_CTX_check_private_key(ctx.get()) != 1) Fail("Key does not match certificate");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return std::shared_ptr<TlsContext>(new TlsContext(ctx.release(), true));
}

std::shared_ptr<TlsContext> TlsContext::Client(int level, const std::string& cert_file,
                                               const std::string& key_file) {
  IgnoreSigpipe();
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) Fail("TLS context");
  Configure(ctx.get(), level);
  // The system store, or whatever SSL_CERT_FILE / SSL_CERT_DIR name.
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) Fail("Cannot load the root certificates");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!cert_file.empty() &&
      SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1)
    Fail("Cannot use certificate file " + cert_file);
  if (!key_file.empty() &&
      SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    Fail("Cannot use key file " + key_file);
  ERR_clear_error();
  return std::shared_ptr<TlsContext>(new TlsContext(ctx.release(), false));
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

}  // namespace qv::net
