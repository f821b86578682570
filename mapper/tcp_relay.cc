// Mapped TCP relay: set-up, relay loop and tear-down of one connection.
#include "mapper/tcp_relay.h"

#include <exception>

#include "base/globals.h"
#include "base/text.h"
#include "net/tcp_client.h"
#include "net/tls.h"

namespace qv {

namespace {

void Fire(const TIdMappedPortTCP::MappedEvent& event, TIdMappedPortContext& ctx) {
  if (event) event(ctx);
}

TIdMappedPortContext& Mapped(net::ServerContext& ctx) {
  return static_cast<TIdMappedPortContext&>(ctx);
}

net::IPVersion FamilyOf(const std::string& host) {
  return IsIPv6Text(host) ? net::IPVersion::V6 : net::IPVersion::V4;
}
}  // namespace

// --- context ---

TIdMappedPortContext::TIdMappedPortContext(TIdMappedPortTCP& server,
                                           std::unique_ptr<net::Connection> connection)
    : net::ServerContext(server, std::move(connection)), FServer(server) {}

// The outgoing connection goes before its TLS configuration.
TIdMappedPortContext::~TIdMappedPortContext() {
  FOutboundClient.reset();
  FIOHandler.reset();
}

void TIdMappedPortContext::Interrupt() {
  net::ServerContext::Interrupt();
  FOutboundGuard.Interrupt();
}

void TIdMappedPortContext::SetOutbound(std::unique_ptr<net::Connection> outbound) {
  // Interrupted while connecting: the handshake and relay must not block.
  FOutboundGuard.Watch(outbound.get());
  FOutboundClient = std::move(outbound);
}

void TIdMappedPortContext::OpenOutbound() {
  try {
    PrepareOutbound();
    const int timeout = SetUpTimeoutMs();
    const TIdMappedPortTCP& s = FServer;
    std::unique_ptr<net::Connection> outbound;
    // Watching the client lets a deactivation end a connect to a silent
    // remote; the handshake below is ended through the handed-over outbound.
    try {
      outbound = net::ConnectTcp(s.MappedHost, s.MappedPort, FamilyOf(s.MappedHost), timeout,
                                 &connection());
    } catch (const std::exception&) {
      session.SetEnd(net::SessionEnd::kRefused);
      throw;
    }
    CompleteOutbound(std::move(outbound));
  } catch (const std::exception& e) {
    SetUpFailed(e);
    throw;
  }
}

net::Endpoint TIdMappedPortContext::StartOutbound(int& timeout_ms) {
  try {
    PrepareOutbound();
    timeout_ms = SetUpTimeoutMs();
    const TIdMappedPortTCP& s = FServer;
    std::optional<net::Endpoint> to =
        net::MakeEndpoint(s.MappedHost, s.MappedPort, FamilyOf(s.MappedHost));
    if (!to) throw net::NetError("Invalid IP address: " + s.MappedHost, EINVAL);
    return *to;
  } catch (const std::exception& e) {
    SetUpFailed(e);
    throw;
  }
}

void TIdMappedPortContext::OutboundReady(std::unique_ptr<net::Connection> outbound,
                                         std::exception_ptr error) {
  try {
    if (error) {
      session.SetEnd(net::SessionEnd::kRefused);
      std::rethrow_exception(error);
    }
    CompleteOutbound(std::move(outbound));
  } catch (const std::exception& e) {
    SetUpFailed(e);
    throw;
  }
}

int TIdMappedPortContext::SetUpTimeoutMs() const {
  return FConnectTimeOut >= 0 ? FConnectTimeOut : TIdMappedPortTCP::kOutboundSetupTimeoutMs;
}

void TIdMappedPortContext::PrepareOutbound() {
  const TIdMappedPortTCP& s = FServer;
  if (s.TLSVersion > 0) FIOHandler = FServer.OutboundTls();

  if (FServer.OnConnect) FServer.OnConnect(*this);

  // A client already closed on our side (refused by the access check, or
  // dropped) gets no outgoing connection: the remote would only see a
  // connection opened and closed again for nobody.
  if (!connection().Connected()) throw net::NotConnected();

  session.SetTarget(s.MappedDomain.empty() ? s.MappedHost : s.MappedDomain, s.MappedPort);
}

void TIdMappedPortContext::CompleteOutbound(std::unique_ptr<net::Connection> outbound) {
  const TIdMappedPortTCP& s = FServer;
  SetOutbound(std::move(outbound));
  if (FIOHandler) {
    // A remote reached through a domain must prove that name, one given
    // as an address that address: a trusted chain alone would let any
    // certificate holder stand in for it.
    FOutboundClient->SetReceiveTimeout(SetUpTimeoutMs());
    const std::string& identity = s.MappedDomain.empty() ? s.MappedHost : s.MappedDomain;
    // A client that is gone ends the handshake too, as it ends the connect.
    FOutboundClient->StartTlsClient(*FIOHandler, identity, true, &connection());
    FOutboundClient->SetReceiveTimeout(0);
  }
  const size_t chunk = s.BufferSize > 0 ? static_cast<size_t>(s.BufferSize) : 0;
  FOutboundClient->SetRecvChunk(chunk);
  FOutboundClient->SetSendChunk(chunk);
  net::CountAsUp(*FOutboundClient, session);
  session.StartRelay();

  Fire(FServer.OnOutboundConnect, *this);
}

// A failed set-up reports its error and closes the client before the error
// goes on.
void TIdMappedPortContext::SetUpFailed(const std::exception& e) {
  if (FServer.OnException) FServer.OnException(*this, e);
  connection().Disconnect();
}

net::RelayOptions TIdMappedPortContext::TunnelOptions() {
  net::RelayOptions options;
  options.idle_ms = IdleSeconds.load() * 1000;
  // With nobody looking at the bytes they go straight from socket to socket
  // (writes to the remote still in pieces of at most BufferSize); a handler
  // sees every chunk in NetData and may change it.
  if (FServer.OnExecute || FServer.OnOutboundData) {
    options.a_to_b.filter = [this](std::string& data) { PassChunk(data, FServer.OnExecute); };
    options.b_to_a.filter = [this](std::string& data) {
      PassChunk(data, FServer.OnOutboundData);
    };
  }
  return options;
}

void TIdMappedPortContext::PassChunk(std::string& data, const TIdMappedPortTCP::MappedEvent& event) {
  FNetData.swap(data);
  Fire(event, *this);
  FNetData.swap(data);
}

// --- server ---

TIdMappedPortTCP::~TIdMappedPortTCP() {
  // Workers call back into this object's events; stop them first.
  Deactivate();
}

std::unique_ptr<net::ServerContext> TIdMappedPortTCP::MakeContext(
    std::unique_ptr<net::Connection> c) {
  return std::make_unique<TIdMappedPortContext>(*this, std::move(c));
}

std::shared_ptr<net::TlsContext> TIdMappedPortTCP::OutboundTls() {
  std::scoped_lock lock(FTlsMu);
  if (!FTls) FTls = net::TlsContext::Client(TLSVersion, CertFile, KeyFile);
  return FTls;
}

void TIdMappedPortTCP::ResetOutboundTls() {
  std::scoped_lock lock(FTlsMu);
  FTls.reset();
}

// Set-up, once per connection on its worker.
void TIdMappedPortTCP::DoConnect(net::ServerContext& c) {
  TIdMappedPortContext& ctx = Mapped(c);
  Fire(OnBeforeConnect, ctx);
  ctx.OpenOutbound();
}

// A plain connect to an address needs no thread: an event loop waits for
// it among its other events.
bool TIdMappedPortTCP::SetsUpWithoutThreads() const {
  return TLSVersion <= 0 && net::MakeEndpoint(MappedHost, MappedPort, FamilyOf(MappedHost));
}

net::Endpoint TIdMappedPortTCP::StartOutbound(net::ServerContext& c, int& timeout_ms) {
  TIdMappedPortContext& ctx = Mapped(c);
  Fire(OnBeforeConnect, ctx);
  return ctx.StartOutbound(timeout_ms);
}

void TIdMappedPortTCP::OutboundReady(net::ServerContext& c,
                                     std::unique_ptr<net::Connection> outbound,
                                     std::exception_ptr error) {
  TIdMappedPortContext& ctx = Mapped(c);
  ctx.OutboundReady(std::move(outbound), std::move(error));
}

// Run step: the whole relay, until both directions have ended (on the event
// loops when both sides are plain).
bool TIdMappedPortTCP::DoExecute(net::ServerContext& c) {
  TIdMappedPortContext& ctx = Mapped(c);
  RunTunnel(ctx, *ctx.OutboundClient(), ctx.TunnelOptions());
  return false;
}

// A close ends the connection with the closed-gracefully error, an idle end
// with a time-out, and any other end with its own error. OnOutboundDisconnect
// tells that the remote ended the conversation.
std::exception_ptr TIdMappedPortTCP::TunnelEnded(net::ServerContext& c, net::Connection&,
                                                 const net::RelayResult& result) {
  TIdMappedPortContext& ctx = Mapped(c);
  if (result.b_ended_first) Fire(OnOutboundDisconnect, ctx);
  ctx.connection().Disconnect();
  if (result.error) return result.error;
  if (result.end == net::RelayEnd::Idle) return net::IdleTimedOutError();
  return net::ClosedGracefullyError();
}

// Tear-down, whether the run ended normally or by an error.
void TIdMappedPortTCP::DoDisconnect(net::ServerContext& c) {
  TIdMappedPortContext& ctx = Mapped(c);
  if (OnDisconnect) OnDisconnect(ctx);
  net::Connection* outbound = ctx.OutboundClient();
  if (outbound && outbound->Connected()) outbound->Disconnect();
}

}  // namespace qv
