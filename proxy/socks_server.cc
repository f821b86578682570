// SOCKS 4, 4a and 5 server component.
#include "proxy/socks_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/globals.h"
#include "net/relay.h"
#include "net/tcp_client.h"

namespace qv {

namespace {

constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kCmdBind = 2;

constexpr uint8_t kV4Granted = 90;
constexpr uint8_t kV4Rejected = 91;
constexpr uint8_t kV4UserRefused = 93;

constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodPassword = 0x02;
constexpr uint8_t kMethodNoAcceptable = 0xFF;

constexpr uint8_t kAuthSuccess = 0x00;
constexpr uint8_t kAuthFailure = 0x01;

constexpr uint8_t kV5Succeeded = 0x00;
constexpr uint8_t kV5GeneralFailure = 0x01;
constexpr uint8_t kV5NotAllowed = 0x02;
constexpr uint8_t kV5HostUnreachable = 0x04;
constexpr uint8_t kV5CommandNotSupported = 0x07;
constexpr uint8_t kV5AddressTypeNotSupported = 0x08;

constexpr uint8_t kAtypIPv4 = 0x01;
constexpr uint8_t kAtypDomain = 0x03;
constexpr uint8_t kAtypIPv6 = 0x04;

// Wire texts are 7-bit ASCII; anything above is shown as "?". Control
// characters stay: callers make them harmless where they log.
std::string AsciiText(std::string bytes) {
  for (char& ch : bytes) {
    if (static_cast<unsigned char>(ch) > 127) ch = '?';
  }
  return bytes;
}

std::string ReadText(net::Connection& c, size_t n) { return n ? AsciiText(c.ReadString(n)) : std::string(); }

uint16_t ReadPort(net::Connection& c) {
  uint8_t b[2];
  c.ReadBytes(b, sizeof b);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

std::string IPv4Text(const uint8_t* a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

// The program's one IPv6 text form: eight groups of four lower-case digits.
std::string IPv6Text(const uint8_t* a) {
  char text[40];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(text + i * 5, 6, "%02x%02x%s", a[2 * i], a[2 * i + 1], i < 7 ? ":" : "");
  }
  return text;
}

// IPv4 texts as IPv4-mapped IPv6 bytes, so both families compare as one.
std::optional<std::array<uint8_t, 16>> AddressBytes(const std::string& ip) {
  std::array<uint8_t, 16> out{};
  if (inet_pton(AF_INET6, ip.c_str(), out.data()) == 1) return out;
  uint8_t v4[4];
  if (inet_pton(AF_INET, ip.c_str(), v4) != 1) return std::nullopt;
  out.fill(0);
  out[10] = out[11] = 0xFF;
  std::memcpy(out.data() + 12, v4, 4);
  return out;
}

bool SameAddress(const std::string& a, const std::string& b) {
  const auto x = AddressBytes(a);
  const auto y = AddressBytes(b);
  return x && y && *x == *y;
}

void PutPort(uint8_t* p, uint16_t port) {
  p[0] = static_cast<uint8_t>(port >> 8);
  p[1] = static_cast<uint8_t>(port & 0xFF);
}

// Closing must not replace the error that is about to be raised.
void CloseQuietly(net::Connection& c) noexcept {
  try {
    c.Disconnect();
  } catch (...) {
  }
}

void ReplyByVersion(TIdSocksServerContext& ctx, uint8_t v4_status, uint8_t v5_status,
                    const std::string& ip = "", uint16_t port = 0) {
  if (ctx.SocksVersion() == 4) {
    ctx.SendV4Response(v4_status, ip, port);
  } else {
    ctx.SendV5Response(v5_status, ip, port);
  }
}

// A refusal: the protocol's reply, the client connection closed, then E.
template <class E>
[[noreturn]] void Refuse(TIdSocksServerContext& ctx, uint8_t v4_status, uint8_t v5_status) {
  ReplyByVersion(ctx, v4_status, v5_status);
  CloseQuietly(ctx.connection());
  throw E();
}

// A refusal by a rule or the owner's check: the session ends as denied.
[[noreturn]] void RefuseDenied(TIdSocksServerContext& ctx) {
  ctx.session.SetEnd(net::SessionEnd::kDenied);
  Refuse<EIdSocksSvrAccessDenied>(ctx, kV4Rejected, kV5NotAllowed);
}

// Same, for a failure of the platform: the caught error goes on as it is.
void ReplyFailureAndClose(TIdSocksServerContext& ctx, uint8_t v4_status, uint8_t v5_status) {
  ReplyByVersion(ctx, v4_status, v5_status);
  CloseQuietly(ctx.connection());
}

bool BeforeEvent(const TIdOnBeforeEvent& event, TIdSocksServerContext& ctx, std::string& host,
                 uint16_t& port) {
  bool allowed = true;
  if (event) event(ctx, host, port, allowed);
  return allowed;
}

}  // namespace

// --- context and replies ---

TIdSocksServerContext::TIdSocksServerContext(net::TcpServer& server,
                                             std::unique_ptr<net::Connection> connection)
    : net::ServerContext(server, std::move(connection)) {}

void TIdSocksServerContext::SendV4Response(uint8_t status, const std::string& ip, uint16_t port) {
  uint8_t r[8] = {0x00, status};
  PutPort(r + 2, port);
  if (inet_pton(AF_INET, ip.c_str(), r + 4) != 1) std::memset(r + 4, 0, 4);
  connection().Write(r, sizeof r);
}

void TIdSocksServerContext::SendV5MethodResponse(uint8_t method) {
  const uint8_t r[2] = {0x05, method};
  connection().Write(r, sizeof r);
}

void TIdSocksServerContext::SendV5AuthResponse(uint8_t status) {
  const uint8_t r[2] = {0x01, status};
  connection().Write(r, sizeof r);
}

void TIdSocksServerContext::SendV5Response(uint8_t status, const std::string& ip, uint16_t port) {
  const bool v6 = FIPVersion == net::IPVersion::V6;
  const size_t addr_len = v6 ? 16 : 4;
  uint8_t r[22] = {0x05, status, 0x00, v6 ? kAtypIPv6 : kAtypIPv4};
  if (inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), r + 4) != 1) std::memset(r + 4, 0, addr_len);
  PutPort(r + 4 + addr_len, port);
  connection().Write(r, 6 + addr_len);
}

void TIdSocksServerContext::Interrupt() {
  net::ServerContext::Interrupt();
  FOther.Interrupt();
}

// --- one connection ---

size_t TIdCustomSocksServer::RelaySize(int buffer_size) {
  if (buffer_size <= 0) return kMinRelaySize;
  return std::clamp(static_cast<size_t>(buffer_size), kMinRelaySize, kMaxRelaySize);
}

std::unique_ptr<net::ServerContext> TIdCustomSocksServer::MakeContext(
    std::unique_ptr<net::Connection> c) {
  return std::make_unique<TIdSocksServerContext>(*this, std::move(c));
}

bool TIdCustomSocksServer::DoExecute(net::ServerContext& context) {
  auto& ctx = static_cast<TIdSocksServerContext&>(context);
  net::Connection& c = ctx.connection();
  try {
    // After a finished request the connection is closed, so this read
    // fails; that error is what ends the worker.
    const uint8_t version = c.ReadByte();
    ctx.FSocksVersion = version;
    if (version == 4 || version == 5) ctx.session.SetVia(version == 4 ? "socks4" : "socks5");
    if (!((version == 4 && AllowSocks4) || (version == 5 && AllowSocks5))) {
      // Anything but 4 or 5 (an HTTP request, say) gets no reply at all.
      if (version == 4) ctx.SendV4Response(kV4Rejected);
      if (version == 5) ctx.SendV5MethodResponse(kMethodNoAcceptable);
      CloseQuietly(c);
      throw EIdSocksSvrWrongSocksVer();
    }

    const Request r = version == 4 ? ReadSocks4(ctx) : ReadSocks5(ctx);
    ctx.session.SetTarget(r.host, r.port);
    // The request is complete: the handshake deadline ends here.
    c.ClearDeadline();
    switch (r.command) {
      case kCmdConnect:
        CommandConnect(ctx, r.host, r.port);
        break;
      case kCmdBind:
        CommandBind(ctx, r.host, r.port);
        break;
      default:  // UDP ASSOCIATE included
        Refuse<EIdSocksSvrWrongSocksCmd>(ctx, kV4Rejected, kV5CommandNotSupported);
    }
  } catch (...) {
    // Short or missing request bytes, failed writes: close before the error
    // goes on, as every refusal does.
    CloseQuietly(c);
    throw;
  }
  return true;
}

// After the version byte: command, port, IPv4 address, user id, and for
// SOCKS 4a (address 0.0.0.x, x not 0) the domain name.
TIdCustomSocksServer::Request TIdCustomSocksServer::ReadSocks4(TIdSocksServerContext& ctx) {
  net::Connection& c = ctx.connection();
  Request r;
  r.command = c.ReadByte();
  r.port = ReadPort(c);
  uint8_t addr[4];
  c.ReadBytes(addr, sizeof addr);
  const std::string user_id = AsciiText(c.ReadUntil('\0'));
  if (addr[0] == 0 && addr[1] == 0 && addr[2] == 0 && addr[3] != 0) {
    r.host = AsciiText(c.ReadUntil('\0'));
    ctx.FIPVersion = c.family();
    ctx.session.SetVia("socks4a");
  } else {
    r.host = IPv4Text(addr);
    ctx.FIPVersion = net::IPVersion::V4;
  }

  // SOCKS 4 carries no password; a handler sees the user id and "".
  ctx.FPassword.clear();
  if (!NeedsAuthentication) {
    ctx.FUsername.clear();
    return r;
  }
  ctx.FUsername = user_id;
  if (!Authenticate(ctx)) {
    ctx.session.SetEnd(net::SessionEnd::kAuth);
    ctx.SendV4Response(kV4UserRefused);
    CloseQuietly(c);
    throw EIdSocksSvrInvalidLogin();
  }
  return r;
}

// After the version byte: method offer, the optional user name and password
// exchange, then the request.
TIdCustomSocksServer::Request TIdCustomSocksServer::ReadSocks5(TIdSocksServerContext& ctx) {
  net::Connection& c = ctx.connection();
  const uint8_t method_count = c.ReadByte();
  const std::string methods = method_count ? c.ReadString(method_count) : std::string();

  if (!NeedsAuthentication) {
    // Whatever was offered: clients that offer only 0x02 still get 0x00.
    ctx.FUsername.clear();
    ctx.FPassword.clear();
    ctx.SendV5MethodResponse(kMethodNone);
  } else {
    if (methods.find(static_cast<char>(kMethodPassword)) == std::string::npos) {
      ctx.session.SetEnd(net::SessionEnd::kAuth);
      ctx.SendV5MethodResponse(kMethodNoAcceptable);
      CloseQuietly(c);
      throw EIdSocksSvrNotSupported();
    }
    ctx.SendV5MethodResponse(kMethodPassword);
    c.ReadByte();  // sub-negotiation version, not checked
    ctx.FUsername = ReadText(c, c.ReadByte());
    ctx.FPassword = ReadText(c, c.ReadByte());
    if (!Authenticate(ctx)) {
      ctx.session.SetEnd(net::SessionEnd::kAuth);
      ctx.SendV5AuthResponse(kAuthFailure);
      CloseQuietly(c);
      throw EIdSocksSvrInvalidLogin();
    }
    ctx.SendV5AuthResponse(kAuthSuccess);
  }

  uint8_t head[4];  // version, command, reserved, address type
  c.ReadBytes(head, sizeof head);
  Request r;
  r.command = head[1];
  switch (head[3]) {
    case kAtypIPv4: {
      uint8_t addr[4];
      c.ReadBytes(addr, sizeof addr);
      r.host = IPv4Text(addr);
      ctx.FIPVersion = net::IPVersion::V4;
      break;
    }
    case kAtypDomain:
      r.host = ReadText(c, c.ReadByte());
      ctx.FIPVersion = c.family();
      break;
    case kAtypIPv6: {
      uint8_t addr[16];
      c.ReadBytes(addr, sizeof addr);
      r.host = IPv6Text(addr);
      ctx.FIPVersion = net::IPVersion::V6;
      break;
    }
    default:
      // The port bytes of an unknown address type cannot be found: refuse now.
      ctx.SendV5Response(kV5AddressTypeNotSupported);
      CloseQuietly(c);
      throw EIdSocksSvrSocks5WrongATYP();
  }
  r.port = ReadPort(c);
  return r;
}

bool TIdCustomSocksServer::Authenticate(TIdSocksServerContext& ctx) {
  if (!OnAuthenticate) return false;
  bool authenticated = true;
  OnAuthenticate(ctx, authenticated);
  return authenticated;
}

// The tunnel runs until both directions have ended; an end of data from
// one side goes on to the other as the end of our sending. A failure ends
// the worker as it would anywhere else.
void TIdCustomSocksServer::Relay(TIdSocksServerContext& ctx,
                                 std::unique_ptr<net::Connection> other, size_t relay_size) {
  ctx.FOther.Watch(other.get());
  ctx.FPeer = std::move(other);
  net::RelayOptions options;
  options.chunk = relay_size;
  options.idle_ms = IdleSeconds.load() * 1000;
  RunTunnel(ctx, *ctx.FPeer, options);
}

std::exception_ptr TIdCustomSocksServer::TunnelEnded(net::ServerContext& context,
                                                     net::Connection& other,
                                                     const net::RelayResult& result) {
  auto& ctx = static_cast<TIdSocksServerContext&>(context);
  ctx.FOther.Watch(nullptr);
  if (result.error) {
    ctx.FPeer.reset();
    CloseQuietly(ctx.connection());
    return result.error;
  }
  other.Disconnect();
  ctx.connection().Disconnect();
  ctx.FPeer.reset();
  if (result.end == net::RelayEnd::Idle) return net::IdleTimedOutError();
  // The connection is closed: the next request's first read would end the
  // worker with "Not Connected". It ends with that now, without the read.
  return net::NotConnectedError();
}

// --- the commands ---

TIdSocksServer::~TIdSocksServer() {
  // Workers call back into this object: end them while it is whole.
  Deactivate();
}

void TIdSocksServer::CommandConnect(TIdSocksServerContext& ctx, std::string host, uint16_t port) {
  net::Connection& client = ctx.connection();
  const size_t relay_size = RelaySize(BufferSize);
  if (!BeforeEvent(OnBeforeSocksConnect, ctx, host, port)) {
    RefuseDenied(ctx);
  }

  // Each address is checked just before it is tried, so a name that
  // resolves into a refused network is caught on the address itself.
  net::AddressCheck check;
  if (OnCheckTarget) {
    check = [this, &ctx](const net::Endpoint& a) { return OnCheckTarget(ctx, a.ip(), a.port()); };
  }
  std::unique_ptr<net::Connection> target;
  try {
    // The resolver would read such a name only up to its NUL and reach a
    // host other than the one the session line names.
    if (host.find('\0') != std::string::npos) {
      throw net::NetError("Name or service not known: the name holds a NUL byte");
    }
    // A name is resolved in the request's family only. Watching the client
    // lets a deactivation end a connect to a silent target.
    target = net::ConnectTcp(host, port, ctx.IPVersion(), kTimeoutMs, &client, check);
  } catch (const net::TargetDenied&) {
    RefuseDenied(ctx);
  } catch (const std::exception&) {
    ctx.session.SetEnd(net::SessionEnd::kRefused);
    ReplyFailureAndClose(ctx, kV4Rejected, kV5HostUnreachable);
    throw;
  }

  const net::Endpoint local = net::LocalEndpoint(target->fd());
  ReplyByVersion(ctx, kV4Granted, kV5Succeeded, local.ip(), local.port());
  net::CountAsUp(*target, ctx.session);
  ctx.session.StartRelay();
  Relay(ctx, std::move(target), relay_size);
}

void TIdSocksServer::CommandBind(TIdSocksServerContext& ctx, std::string host, uint16_t port) {
  net::Connection& client = ctx.connection();
  const size_t relay_size = RelaySize(BufferSize);
  ctx.session.SetVia("bind");
  if (!BeforeEvent(OnBeforeSocksBind, ctx, host, port)) {
    RefuseDenied(ctx);
  }

  // A requested address is checked now; a name is not resolved for that,
  // since the peer that actually comes is checked below.
  if (OnCheckTarget && net::MakeEndpoint(host, port) && !OnCheckTarget(ctx, host, port)) {
    RefuseDenied(ctx);
  }

  // The listener goes where the client reached us: an item on 127.0.0.1
  // must not open ports on every interface, and the client learns an
  // address its peer can actually use. A peer of the other family could
  // never reach it (and any peer that could would not be the one named),
  // so such a request fails at once.
  std::optional<net::OneShotListener> listener;
  try {
    const net::Endpoint here = net::LocalEndpoint(client.fd());
    if (here.family() != ctx.IPVersion()) {
      throw net::NetError("BIND address is not of the client connection's family");
    }
    listener.emplace(here);
  } catch (const std::exception&) {
    ReplyFailureAndClose(ctx, kV4Rejected, kV5GeneralFailure);
    throw;
  }
  const net::Endpoint bound = listener->local();
  ReplyByVersion(ctx, kV4Granted, kV5Succeeded, bound.ip(), bound.port());

  std::unique_ptr<net::Connection> peer;
  try {
    // Ends early when the client goes away or the server stops.
    peer = listener->Accept(kTimeoutMs, &client);
  } catch (const std::exception&) {
    ReplyFailureAndClose(ctx, kV4Rejected, kV5GeneralFailure);
    throw;
  }
  listener.reset();

  const std::string peer_ip = peer->PeerIP();
  bool allowed = SameAddress(host, peer_ip);
  if (OnVerifyBoundPeer) OnVerifyBoundPeer(ctx, host, peer_ip, allowed);
  if (!allowed) {
    ctx.session.SetEnd(net::SessionEnd::kDenied);
    CloseQuietly(*peer);
    Refuse<EIdSocksSvrPeerMismatch>(ctx, kV4Rejected, kV5GeneralFailure);
  }
  if (OnCheckTarget && !OnCheckTarget(ctx, peer_ip, peer->PeerPort())) {
    CloseQuietly(*peer);
    RefuseDenied(ctx);
  }

  ReplyByVersion(ctx, kV4Granted, kV5Succeeded, peer_ip, peer->PeerPort());
  net::CountAsUp(*peer, ctx.session);
  ctx.session.StartRelay();
  Relay(ctx, std::move(peer), relay_size);
}

}  // namespace qv
