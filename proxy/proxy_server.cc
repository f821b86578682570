// Proxy server item: starts the chosen component, checks access, detects TLS
// per connection, authenticates, logs and counts.
//
// One connection's life, on the thread that accepted it (net/tcp_server)
// up to its tunnel:
//   1. accept; the context is made and CheckAccess runs (a refusal is logged
//      "Denied", counted in DropTot, and the socket closed: nothing else runs);
//   2. DetectTls: with Secure on, a short peek for a TLS record, then the
//      server handshake (net/connection);
//   3. Connected: counters up, "Connected" line;
//   4. the component's protocol, top to bottom: SOCKS (proxy/socks_server)
//      or HTTP (proxy/http_proxy_server) reads the request, calls back
//      AuthenticateSocks / AuthenticateHttp, connects to the target;
//   5. the tunnel: bytes move through the relay of net/ until both sides
//      are done, counted into TrafNow / TrafTot; a tunnel quiet for a
//      moment moves to the event loops (net/tunnel_loops) and the thread
//      serves the next connection;
//   6. Disconnected: counters down, "Disconnected" line; then
//      ConnectionFailed with the error that ended the connection, if any
//      (on the loop's thread for a tunnel that moved there).
// DoStop and DoDrop run on the main thread and reach live connections only
// through the server's connection list (shutdown wakes their threads).
#include "proxy/proxy_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>

#include "access/access_restriction.h"
#include "base/certificate_files.h"
#include "base/globals.h"
#include "base/log.h"
#include "base/login_backoff.h"
#include "base/password_hash.h"
#include "base/text.h"
#include "net/idle_memory.h"
#include "net/session_record.h"
#include "net/tls.h"
#include "proxy/http_proxy_server.h"
#include "proxy/socks_server.h"

namespace qv {

namespace {

// How long a new connection on a TLS-enabled port may take to show whether it
// opens with a TLS handshake record, when no handshake time-out bounds it.
constexpr int kTlsDetectMs = 500;
// How long a login from a blocked address waits for its refusal.
constexpr int kBlockedRefusalDelayMs = 500;

// 0.0.0.0, :: and ::ffff:0.0.0.0 in any spelling.
bool IsUnspecifiedIP(const std::string& ip) {
  in_addr a4{};
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) return a4.s_addr == 0;
  in6_addr a6{};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return false;
  static const uint8_t kMappedZero[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
  return IN6_IS_ADDR_UNSPECIFIED(&a6) || std::memcmp(a6.s6_addr, kMappedZero, 16) == 0;
}

// Strict Base64 (padding required, no blanks inside); nullopt when invalid.
std::optional<std::string> DecodeBase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;  // '=' only in the last two places
      ++padding;
    } else if (padding > 0 || !(std::isalnum(c) || c == '+' || c == '/')) {
      return std::nullopt;
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace

TProxyServer::TProxyServer()
    : FHTTP(std::make_unique<TIdHTTPProxyServer>()), FSock(std::make_unique<TIdSocksServer>()) {
  // Both components share the access check and TLS detection.
  for (net::TcpServer* server : {static_cast<net::TcpServer*>(FHTTP.get()),
                                 static_cast<net::TcpServer*>(FSock.get())}) {
    server->OnContextCreated = [this](net::ServerContext& ctx) { CheckAccess(ctx); };
    server->OnPrepare = [this](net::ServerContext& ctx) { DetectTls(ctx); };
    server->OnException = [this](net::ServerContext& ctx, const std::exception& e) {
      ConnectionFailed(ctx, e);
    };
    // A SOCKS client over the limit has not said which version it speaks.
    // The HTTP component answers 503 first; SOCKS closes without a word.
    server->OnOverLimit = [this](net::Connection& c, int64_t answered) {
      const bool http = FIsHTTP.Get();
      RefusedOverLimit(c, http ? "http" : "", http && answered > 0 ? 503 : 0, answered);
    };
  }

  FSock->OnConnect = [this](net::ServerContext& ctx) {
    ctx.connection().on_work = [this, &ctx](net::WorkMode mode, int64_t count) {
      if (mode != net::WorkMode::Write) return;
      CountTraffic(count);
      // The session's bytes are the tunnel's: replies of a handshake, failed
      // or not, are not among them.
      if (ctx.session.relaying()) ctx.session.CountDown(count);
    };
    ConnectionOpened(ctx, false);
  };
  FSock->OnAuthenticate = [this](TIdSocksServerContext& ctx, bool& authenticated) {
    authenticated = AuthenticateSocks(ctx);
  };
  FSock->OnCheckTarget = [this](TIdSocksServerContext& ctx, const std::string& ip, uint16_t port) {
    return CheckTarget(ctx, ip, port);
  };
  FSock->OnDisconnect = [this](net::ServerContext& ctx) {
    ctx.connection().on_work = nullptr;
    ConnectionClosed(ctx, false);
  };

  FHTTP->OnConnect = [this](net::ServerContext& ctx) {
    ctx.connection().on_work = [&ctx](net::WorkMode mode, int64_t count) {
      if (mode == net::WorkMode::Write) ctx.session.CountDown(count);
    };
    ConnectionOpened(ctx, true);
  };
  FHTTP->OnHTTPBeforeCommand = [this](TIdHTTPProxyServerContext& ctx) {
    if (!RecheckAccess(ctx)) return;
    AuthenticateHttp(ctx);
  };
  FHTTP->OnInDataCount = [this](int32_t size) { CountTraffic(size); };
  FHTTP->OnCheckTarget = [this](TIdHTTPProxyServerContext& ctx, const std::string& ip,
                                uint16_t port) { return CheckTarget(ctx, ip, port); };
  FHTTP->OnDisconnect = [this](net::ServerContext& ctx) {
    ctx.connection().on_work = nullptr;
    ConnectionClosed(ctx, true);
  };
}

TProxyServer::~TProxyServer() {
  DoStop();
  // Deactivate before the handlers' owner goes away.
  FSock.reset();
  FHTTP.reset();
}

net::TcpServer& TProxyServer::Chosen() {
  if (FIsHTTP.Get()) return *FHTTP;
  return *FSock;
}

bool TProxyServer::DoStart() {
  if (FRunning.Get()) return true;
  const std::string host = FHost.Get();
  net::TcpServer& server = Chosen();

  net::Binding binding;
  binding.ip = host;
  binding.port = static_cast<uint16_t>(FPort.Get());
  binding.family = IsIPv6Text(host) ? net::IPVersion::V6 : net::IPVersion::V4;
  server.bindings.push_back(binding);
  // However a start ends short of listening (a busy port, or a certificate
  // file that cannot be read, whose error goes on to the caller), no binding
  // stays behind: the next start would add a second one and find the port
  // "in use" by the first.
  struct BindingsGuard {
    net::TcpServer& server;
    bool keep = false;
    ~BindingsGuard() {
      if (!keep) server.bindings.clear();
    }
  } bindings_guard{server};
  server.listen_queue = FQueue.Get();
  server.max_connections = FLimit.Get();
  server.terminate_wait_ms = FWait.Get() * 1000;
  if (!FIsHTTP.Get()) {
    FSock->AllowSocks5 = FIsFive.Get();
    FSock->AllowSocks4 = FIsFour.Get();
    FSock->NeedsAuthentication = !FUser.Get().empty() && !FPass.Get().empty();
    FSock->BufferSize = static_cast<int>(
        std::min<int64_t>(static_cast<int64_t>(FBuffer.Get()) * 1024, INT32_MAX));
  }

  server.tls.reset();
  const int secure = FSecure.Get();
  if (secure >= 1) {
    bool ready = CreateCertificateFiles();
    if (ready) {
      try {
        server.tls = net::TlsContext::Server(WorkingFolder + kCertFileName,
                                             WorkingFolder + kKeyFileName, secure);
      } catch (const std::exception&) {
        ready = false;
      }
    }
    if (!ready) {
      LogEvent(LogPrefix() + "Inbound connection encryption disabled due to missing certificate",
               LogKind::Warning);
    }
  }

  try {
    server.Activate();
  } catch (const std::exception& e) {
    LogEvent(LogPrefix() + "Listening failed: " + OneLine(e.what()), LogKind::Failure);
    return false;
  }
  bindings_guard.keep = true;
  LogEvent(LogPrefix() + "Started");
  FRunning.Set(true);
  return true;
}

void TProxyServer::DoStop() {
  if (!FRunning.Get()) return;
  // Handlers of the connections closed below stay silent from here on.
  FRunning.Set(false);
  DoDrop();
  net::TcpServer& server = Chosen();
  server.Deactivate();
  server.bindings.clear();
  ResetFigures();
  LogEvent(LogPrefix() + "Stopped");
}

void TProxyServer::DoDrop() {
  if (!FHTTP->active() && !FSock->active()) return;
  // List lock, then DropTot: the only place two locks are held together.
  Chosen().ForEachContext([this](net::ServerContext& ctx) {
    ctx.Interrupt();
    FDropTot.Add(1);
  });
  // Logins waiting for a password check slot notice the drop now.
  WakePasswordCheckWaiters();
}

// First thing on the thread that accepted the connection: the access check.
// A denied connection is closed here but still goes on to the worker events,
// whose handlers recognise it by the Deny marker.
void TProxyServer::CheckAccess(net::ServerContext& ctx) {
  // SOCKS sessions learn their version from the first byte; until one
  // names a SOCKS version, none is logged.
  ctx.session.Start(FName.Get(), net::EndpointText(ctx.peer_ip(), ctx.peer_port()),
                    FIsHTTP.Get() ? "http" : "", &FCounters);
  // From accept on, the client has the handshake time-out to finish its
  // request (TLS handshake included).
  ctx.connection().SetDeadlineAfter(HandshakeSeconds.load());
  if (IsConnectionAllowed(FHost.Get(), ctx.peer_ip(), FPort.Get(), ctx.peer_port())) return;
  Denied(ctx);
  ctx.connection().Interrupt();
}

// Worker thread, before each HTTP request: a kept-alive connection outlives
// the check at accept, and a reload may have added a rule that refuses its
// peer since. Such a request is refused as a new connection would be: no
// answer, the "Denied" line, and the connection closed.
bool TProxyServer::RecheckAccess(net::ServerContext& ctx) {
  if (IsConnectionAllowed(FHost.Get(), ctx.peer_ip(), FPort.Get(), ctx.peer_port())) return true;
  Denied(ctx);
  ctx.connection().Disconnect();
  return false;
}

// Worker thread, before each outbound connect: the target rules, on the
// address about to be connected.
bool TProxyServer::CheckTarget(net::ServerContext& ctx, const std::string& ip, uint16_t port) {
  // The unspecified address reaches this host itself: rules on loopback
  // must hold for it too.
  const std::string checked = IsUnspecifiedIP(ip) ? (IsIPv4Text(ip) ? "127.0.0.1" : "::1") : ip;
  if (IsTargetAllowed(FHost.Get(), checked, FPort.Get(), port)) return true;
  // Brackets as in the session lines: an IPv6 port must not read as a group.
  LogEvent(LogPrefix() + "Denied target: " + net::EndpointText(ip, port) + " for " +
           PeerText(ctx));
  return false;
}

// Worker thread, before the connect handler: a client that opens with a TLS
// handshake record gets TLS, anything else stays plain on the same port. A
// silent or slow client only holds up its own thread. An error ends the
// connection with no handler, line or counter.
void TProxyServer::DetectTls(net::ServerContext& ctx) {
  if (FSecure.Get() < 1) return;
  net::Connection& c = ctx.connection();
  if (c.Interrupted()) return;  // denied: nothing to detect
  unsigned char first[2];
  // SOCKS and HTTP clients speak first: waiting for their first bytes as long
  // as the handshake may take costs a plain client nothing, and a TLS client
  // whose first segment came late (lost and sent again) still gets TLS.
  const int wait_ms = c.HasDeadline() ? std::max(net::MsUntil(c.Deadline()), 0) : kTlsDetectMs;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  size_t n = c.Peek(first, sizeof first, wait_ms);
  if (n == 1 && first[0] == 0x16) {
    // A ClientHello split after its first byte. 0x16 opens no SOCKS or HTTP
    // request, so waiting out the rest of the time costs a plain client
    // nothing. The low-water mark makes the wait end only when the second
    // byte is there (or at the client's close), not on the byte already
    // waiting.
    int two = 2;
    int one = 1;
    if (::setsockopt(c.fd(), SOL_SOCKET, SO_RCVLOWAT, &two, sizeof two) == 0) {
      n = c.Peek(first, sizeof first, std::max(net::MsUntil(until), 0));
      ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    }
  }
  if (n == 2 && first[0] == 0x16 && first[1] == 0x03) {
    const auto& tls = ctx.server().tls;
    if (!tls) throw net::NetError("TLS requested but encryption is disabled");
    // Bounded by the connection's handshake deadline, not by the short
    // detection wait: a slow but honest client still gets through.
    c.StartTlsServer(*tls);
  }
}

// A blocked address gets its refusal after a moment (within the handshake
// deadline): a client that tries again at once then costs a connection every
// half second instead of a core. Its close or a drop ends the wait; bytes it
// sends do not.
namespace {
void HoldRefusal(net::Connection& c) {
  int ms = kBlockedRefusalDelayMs;
  if (c.HasDeadline()) ms = std::min(ms, net::MsUntil(c.Deadline()));
  if (ms > 0 && !c.Interrupted()) net::WaitFd(c.fd(), POLLRDHUP, ms);
}
}  // namespace

// Runs a login past the per-address back-off and the bounded password
// check. Every refusal that involved a check (or was spared one by the
// back-off) counts as a failure of that address.
bool TProxyServer::CheckLogin(net::ServerContext& ctx, const std::string& user,
                              const std::string& password) {
  const std::string address = ctx.peer_ip();
  if (LoginFailures().Blocked(address)) {
    LoginFailures().Failed(address);
    HoldRefusal(ctx.connection());
    return false;
  }
  net::Connection& c = ctx.connection();
  // A dropped connection stops waiting for a check slot at once.
  switch (VerifyLogin(FPass.Get(), password, user == FUser.Get(), c.Deadline(),
                      [&c] { return c.Interrupted(); })) {
    case LoginVerdict::Accepted:
      LoginFailures().Succeeded(address);
      return true;
    case LoginVerdict::Refused:
      LoginFailures().Failed(address);
      return false;
    case LoginVerdict::TimedOut:
      break;
  }
  // Waited for a check slot until the handshake time-out ran out, or was
  // dropped meanwhile.
  if (c.Interrupted()) throw net::NotConnected();
  throw net::HandshakeTimedOut();
}

bool TProxyServer::AuthenticateSocks(TIdSocksServerContext& ctx) {
  const std::string peer = PeerText(ctx);
  ctx.session.SetUser(ctx.Username());
  // SOCKS 4 carries no password, so it can never log in: no check to spend.
  if (ctx.SocksVersion() != 4 && CheckLogin(ctx, ctx.Username(), ctx.Password())) {
    LogEvent(LogPrefix() + "Authenticated: " + peer);
    return true;
  }
  LogEvent(LogPrefix() + "Authentication failed: " + peer + " @ " +
               OneLine(ctx.Username()),
           LogKind::Warning);
  FDropTot.Add(1);
  return false;
}

void TProxyServer::AuthenticateHttp(TIdHTTPProxyServerContext& ctx) {
  const std::string peer = PeerText(ctx);
  const std::string user = FUser.Get();
  const std::string pass = FPass.Get();
  if (user.empty() || pass.empty()) {
    LogEvent(LogPrefix() + "Authenticated: " + peer, true);
    return;
  }
  const auto refuse = [&](const std::string& suffix) {
    ctx.session.SetStatus(407);
    ctx.session.SetEnd(net::SessionEnd::kAuth);
    // The challenge makes browsers and curl ask for the login.
    ctx.connection().Write(
        "HTTP/1.0 407 Proxy Authentication Required\r\n"
        "Proxy-Authenticate: Basic realm=\"Quorvane\"\r\n"
        "\r\n");
    // The request's body may still be coming: read and drop it for a moment
    // so that the 407 is not lost to a reset.
    ctx.connection().DisconnectLingering(2000, 1024 * 1024);
    LogEvent(LogPrefix() + "Authentication failed: " + peer + suffix, LogKind::Warning);
    FDropTot.Add(1);
  };
  if (!ctx.Headers().Has("Proxy-Authorization")) {
    // A browser's first try: no credentials, nothing checked, not counted.
    refuse(" @ <none>");
    return;
  }
  const std::string value = ctx.Headers().Value("Proxy-Authorization");
  bool accepted = false;
  if (StartsWithIgnoringCase(value, "Basic ")) {
    if (auto decoded = DecodeBase64(std::string(TrimBlanks(std::string_view(value).substr(6))))) {
      const auto colon = decoded->find(':');
      ctx.session.SetUser(decoded->substr(0, colon));
      accepted = colon != std::string::npos &&
                 CheckLogin(ctx, decoded->substr(0, colon), decoded->substr(colon + 1));
    }
  }
  if (!accepted) {
    refuse("");
    return;
  }
  LogEvent(LogPrefix() + "Authenticated: " + peer, true);
}

Registry<TProxyServer> ProxyServers;

int FindProxyServer(const std::string& name) { return FindByName(ProxyServers, name); }

}  // namespace qv
