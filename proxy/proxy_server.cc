// Proxy server item: starts the chosen component, checks access, detects TLS
// per connection, authenticates, logs and counts.
#include "proxy/proxy_server.h"

#include <openssl/evp.h>

#include <cctype>
#include <exception>
#include <string>

#include "access/access_restriction.h"
#include "base/certificate_files.h"
#include "base/globals.h"
#include "base/log.h"
#include "base/login_backoff.h"
#include "base/password_hash.h"
#include "base/text.h"
#include "net/tls.h"
#include "proxy/http_proxy_server.h"
#include "proxy/socks_server.h"

namespace qv {

namespace {

// How long a new connection on a TLS-enabled port may take to show whether it
// opens with a TLS handshake record.
constexpr int kTlsDetectMs = 500;

std::string PeerText(const net::ServerContext& ctx) {
  return ctx.peer_ip() + ":" + std::to_string(ctx.peer_port());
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

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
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
  }

  FSock->OnConnect = [this](net::ServerContext& ctx) {
    ctx.connection().on_work = [this](net::WorkMode mode, int64_t count) {
      if (mode != net::WorkMode::Write) return;
      FTrafTot.Add(count);
      FTrafNow.Add(count);
    };
    Connected(ctx, false);
  };
  FSock->OnAuthenticate = [this](TIdSocksServerContext& ctx, bool& authenticated) {
    authenticated = AuthenticateSocks(ctx);
  };
  FSock->OnDisconnect = [this](net::ServerContext& ctx) {
    ctx.connection().on_work = nullptr;
    Disconnected(ctx, false);
  };

  FHTTP->OnConnect = [this](net::ServerContext& ctx) { Connected(ctx, true); };
  FHTTP->OnHTTPBeforeCommand = [this](TIdHTTPProxyServerContext& ctx) { AuthenticateHttp(ctx); };
  FHTTP->OnInDataCount = [this](int32_t size) {
    FTrafTot.Add(size);
    FTrafNow.Add(size);
  };
  FHTTP->OnDisconnect = [this](net::ServerContext& ctx) { Disconnected(ctx, true); };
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
  const std::string name = FName.Get();
  const std::string host = FHost.Get();
  net::TcpServer& server = Chosen();

  net::Binding binding;
  binding.ip = host;
  binding.port = static_cast<uint16_t>(FPort.Get());
  binding.family = IsIPv6Text(host) ? net::IPVersion::V6 : net::IPVersion::V4;
  server.bindings.push_back(binding);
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
      LogEvent("[" + name + "] Inbound connection encryption disabled due to missing certificate",
               LogKind::Warning);
    }
  }

  try {
    server.Activate();
  } catch (const std::exception& e) {
    LogEvent("[" + name + "] Listening failed: " + OneLine(e.what()), LogKind::Failure);
    server.bindings.clear();
    return false;
  }
  LogEvent("[" + name + "] Started");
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
  FOnNow.Set(0);
  FOnTot.Set(0);
  FDropTot.Set(0);
  FTrafNow.Set(0);
  FTrafTot.Set(0);
  FDeny.Set("");
  LogEvent("[" + FName.Get() + "] Stopped");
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
  // From accept on, the client has the handshake time-out to finish its
  // request (TLS handshake included).
  ctx.connection().SetDeadlineAfter(HandshakeSeconds.load());
  if (IsConnectionAllowed(FHost.Get(), ctx.peer_ip(), FPort.Get(), ctx.peer_port())) return;
  const std::string peer = PeerText(ctx);
  FDeny.Set(peer);
  LogEvent("[" + FName.Get() + "] Denied: " + peer, LogKind::Warning);
  ctx.connection().Interrupt();
  FDropTot.Add(1);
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
  const size_t n = c.Peek(first, sizeof first, kTlsDetectMs);
  if (n == 2 && first[0] == 0x16 && first[1] == 0x03) {
    const auto& tls = ctx.server().tls;
    if (!tls) throw net::NetError("TLS requested but encryption is disabled");
    // Bounded by the connection's handshake deadline, not by the short
    // detection wait: a slow but honest client still gets through.
    c.StartTlsServer(*tls);
  }
}

void TProxyServer::Connected(net::ServerContext& ctx, bool http) {
  FOnNow.Add(1);
  FOnTot.Add(1);
  LogEvent("[" + FName.Get() + "] Connected: " + PeerText(ctx), http);
}

void TProxyServer::Disconnected(net::ServerContext& ctx, bool http) {
  if (!FRunning.Get()) return;
  FOnNow.Add(-1);
  const std::string peer = PeerText(ctx);
  const std::string deny = FDeny.Get();
  if (!deny.empty() && deny == peer) return;
  LogEvent("[" + FName.Get() + "] Disconnected: " + peer, http);
}

void TProxyServer::ConnectionFailed(net::ServerContext& ctx, const std::exception& e) {
  if (!FRunning.Get()) return;
  const std::string deny = FDeny.Get();
  if (!deny.empty() && deny == PeerText(ctx)) return;
  LogEvent("[" + FName.Get() + "] Exception: " + OneLine(e.what()), false, true);
}

// Runs a login past the per-address back-off and the bounded password
// check. Every refusal that involved a check (or was spared one by the
// back-off) counts as a failure of that address.
bool TProxyServer::CheckLogin(net::ServerContext& ctx, const std::string& user,
                              const std::string& password) {
  const std::string address = ctx.peer_ip();
  if (LoginFailures().Blocked(address)) {
    LoginFailures().Failed(address);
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
  // SOCKS 4 carries no password, so it can never log in: no check to spend.
  if (ctx.SocksVersion() != 4 && CheckLogin(ctx, ctx.Username(), ctx.Password())) {
    LogEvent("[" + FName.Get() + "] Authenticated: " + peer);
    return true;
  }
  LogEvent("[" + FName.Get() + "] Authentication failed: " + peer + " @ " +
               OneLine(ctx.Username()),
           LogKind::Warning);
  FDropTot.Add(1);
  return false;
}

void TProxyServer::AuthenticateHttp(TIdHTTPProxyServerContext& ctx) {
  const std::string name = FName.Get();
  const std::string peer = PeerText(ctx);
  const std::string user = FUser.Get();
  const std::string pass = FPass.Get();
  if (user.empty() || pass.empty()) {
    LogEvent("[" + name + "] Authenticated: " + peer, true);
    return;
  }
  const auto refuse = [&](const std::string& suffix) {
    ctx.connection().WriteLn("HTTP/1.0 407 Proxy Authentication Required");
    // The request's body may still be coming: read and drop it for a moment
    // so that the 407 is not lost to a reset.
    ctx.connection().DisconnectLingering(2000, 1024 * 1024);
    LogEvent("[" + name + "] Authentication failed: " + peer + suffix, LogKind::Warning);
    FDropTot.Add(1);
  };
  if (!ctx.Headers().Has("Proxy-Authorization")) {
    // A browser's first try: no credentials, nothing checked, not counted.
    refuse(" @ <none>");
    return;
  }
  const std::string value = ctx.Headers().Value("Proxy-Authorization");
  bool accepted = false;
  if (StartsWithNoCase(value, "Basic ")) {
    if (auto decoded = DecodeBase64(Trim(value.substr(6)))) {
      const auto colon = decoded->find(':');
      accepted = colon != std::string::npos &&
                 CheckLogin(ctx, decoded->substr(0, colon), decoded->substr(colon + 1));
    }
  }
  if (!accepted) {
    refuse("");
    return;
  }
  LogEvent("[" + name + "] Authenticated: " + peer, true);
}

Registry<TProxyServer> ProxyServers;

int FindProxyServer(const std::string& name) { return FindByName(ProxyServers, name); }

}  // namespace qv
