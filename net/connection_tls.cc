// The TLS layer of a connection: client and server handshakes on the same
// non-blocking descriptor the plain reads and writes use.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "net/connection.h"
#include "net/idle_memory.h"
#include "net/tls.h"

namespace qv::net {

namespace {

using Clock = std::chrono::steady_clock;

bool IsIPLiteral(const std::string& host) { return MakeEndpoint(host, 0).has_value(); }

// WaitFd that also watches a client (may be null): gone is set, and 0
// returned, once WatchEnded says so.
short WaitWatching(int fd, short events, int timeout_ms, const Connection* watch, bool& gone) {
  if (watch == nullptr) return WaitFd(fd, events, timeout_ms);
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    // The watched descriptor asks for no event: errors and hang-ups are
    // always reported.
    pollfd p[2] = {{fd, events, 0}, {watch->fd(), 0, 0}};
    const int r = ::poll(p, 2, RemainingMs(timeout_ms, deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ThrowSystemError(errno);
    if (WatchEnded(watch, p[1].revents)) {
      gone = true;
      return 0;
    }
    if (r == 0 || p[0].revents != 0) return p[0].revents;
  }
}

}  // namespace

void Connection::Handshake(const TlsContext&, bool server, const Connection* watch) {
  bool by_deadline = false;
  const Clock::time_point until = ReadLimit(by_deadline);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return;
    const int sys = errno;
    int err = SSL_get_error(ssl_, r);
    short events;
    if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      std::string reason;
      if (!server) {
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) reason = X509_verify_cert_error_string(verify);
      }
      std::string queue = TakeOpenSslErrors();
      if (reason.empty()) reason = queue;
      if (reason.empty() && err == SSL_ERROR_SYSCALL)
        reason = sys ? std::system_category().message(sys) : "connection closed by peer";
      if (reason.empty()) reason = "error " + std::to_string(err);
      Abandon();
      throw NetError("TLS handshake failed: " + reason);
    }
    if (interrupted_.load()) throw NotConnected();
    const int left = MsUntil(until);
    bool gone = false;
    if (left == 0 || WaitWatching(fd(), events, left, watch, gone) == 0) {
      Abandon();
      if (gone) throw NotConnected();
      if (by_deadline) throw HandshakeTimedOut();
      throw NetError("TLS handshake timed out.", ETIMEDOUT);
    }
  }
}

// A connection whose handshake failed cannot carry data any more (and
// OpenSSL forbids a close_notify after a fatal error): close it for good.
void Connection::Abandon() {
  closed_ = true;
  ::shutdown(fd(), SHUT_RDWR);
}

// A TLS session on this connection's socket, not yet owned by it.
SSL* Connection::NewSsl(const TlsContext& ctx) {
  CheckOpen();
  if (ssl_ != nullptr) throw NetError("TLS is already on.");
  SSL* ssl = SSL_new(ctx.get());
  if (ssl == nullptr || SSL_set_fd(ssl, fd()) != 1) {
    SSL_free(ssl);
    throw NetError("TLS setup failed: " + TakeOpenSslErrors());
  }
  return ssl;
}

void Connection::StartTlsServer(const TlsContext& ctx) {
  SSL* ssl = NewSsl(ctx);
  SSL_set_accept_state(ssl);
  ssl_ = ssl;
  Handshake(ctx, true);
}

void Connection::StartTlsClient(const TlsContext& ctx, const std::string& sni_host,
                                bool verify_name, const Connection* watch) {
  SSL* ssl = NewSsl(ctx);
  ssl_ = ssl;  // owned from here on, also when the set-up below fails
  if (!sni_host.empty()) {
    const bool literal = IsIPLiteral(sni_host);
    // Server names only: RFC 6066 does not allow address literals in SNI.
    if (!literal && SSL_set_tlsext_host_name(ssl, sni_host.c_str()) != 1)
      throw NetError("TLS setup failed: " + TakeOpenSslErrors());
    if (verify_name) {
      int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), sni_host.c_str())
                       : SSL_set1_host(ssl, sni_host.c_str());
      if (ok != 1) throw NetError("TLS setup failed: " + TakeOpenSslErrors());
    }
  }
  SSL_set_connect_state(ssl);
  Handshake(ctx, false, watch);
}

}  // namespace qv::net
