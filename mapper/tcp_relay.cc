// Mapped TCP relay: set-up, relay loop and tear-down of one connection.
#include "mapper/tcp_relay.h"

#include <exception>

#include "base/text.h"
#include "net/tcp_client.h"
#include "net/tls.h"

namespace qv {

namespace {
constexpr int kBothSidesMask = 3;
constexpr int kInboundReadable = 1;
constexpr int kOutboundReadable = 2;

void Fire(const TIdMappedPortTCP::MappedEvent& event, TIdMappedPortContext& ctx) {
  if (event) event(ctx);
}

TIdMappedPortContext& Mapped(net::ServerContext& ctx) {
  return static_cast<TIdMappedPortContext&>(ctx);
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
  std::scoped_lock lock(FOutboundMu);
  if (FOutboundClient) FOutboundClient->Interrupt();
}

void TIdMappedPortContext::SetOutbound(std::unique_ptr<net::Connection> outbound) {
  std::scoped_lock lock(FOutboundMu);
  FOutboundClient = std::move(outbound);
  // Interrupted while connecting: the handshake and relay must not block.
  if (connection().Interrupted()) FOutboundClient->Interrupt();
}

void TIdMappedPortContext::OpenOutbound() {
  try {
    const TIdMappedPortTCP& s = FServer;
    if (s.TLSVersion > 0) FIOHandler = FServer.OutboundTls();
    const net::IPVersion family = IsIPv6Text(s.MappedHost) ? net::IPVersion::V6 : net::IPVersion::V4;

    if (FServer.OnConnect) FServer.OnConnect(*this);

    // A client already closed on our side (refused by the access check, or
    // dropped) gets no outgoing connection: the remote would only see a
    // connection opened and closed again for nobody.
    if (!connection().Connected()) throw net::NotConnected();

    const int timeout = FConnectTimeOut >= 0 ? FConnectTimeOut
                                             : TIdMappedPortTCP::kOutboundSetupTimeoutMs;
    // Watching the client lets a deactivation end a connect to a silent
    // remote; the handshake below is ended through the handed-over outbound.
    session.SetTarget(s.MappedDomain.empty() ? s.MappedHost : s.MappedDomain, s.MappedPort);
    try {
      SetOutbound(net::ConnectTcp(s.MappedHost, s.MappedPort, family, timeout, &connection()));
    } catch (const std::exception&) {
      session.SetEnd(net::SessionEnd::kRefused);
      throw;
    }
    if (FIOHandler) {
      // A remote reached through a domain must prove that name, one given
      // as an address that address: a trusted chain alone would let any
      // certificate holder stand in for it.
      FOutboundClient->SetReceiveTimeout(timeout);
      const std::string& identity = s.MappedDomain.empty() ? s.MappedHost : s.MappedDomain;
      FOutboundClient->StartTlsClient(*FIOHandler, identity, true);
      FOutboundClient->SetReceiveTimeout(0);
    }
    const size_t chunk = s.BufferSize > 0 ? static_cast<size_t>(s.BufferSize) : 0;
    FOutboundClient->SetRecvChunk(chunk);
    FOutboundClient->SetSendChunk(chunk);
    net::CountAsUp(*FOutboundClient, session);
    session.StartRelay();

    Fire(FServer.OnOutboundConnect, *this);
    TransferPending(false);
  } catch (const std::exception& e) {
    if (FServer.OnException) FServer.OnException(*this, e);
    connection().Disconnect();
    throw;
  }
}

void TIdMappedPortContext::TransferPending(bool wait) {
  net::Connection& inbound = connection();
  net::Connection& outbound = *FOutboundClient;

  if (wait && inbound.InputSize() == 0 && outbound.InputSize() == 0) {
    // No time-out: an idle connection sleeps here until a side speaks or
    // closes, or the server interrupts it.
    FDataAvailList = net::WaitReadable(inbound, outbound, -1) & kBothSidesMask;
    if (!FServer.OnExecute && !FServer.OnOutboundData) {
      // Nobody looks at the bytes: they go straight from socket to socket
      // (writes to the remote still in pieces of at most BufferSize).
      if (FDataAvailList & kInboundReadable) inbound.RelayTo(outbound);
      if (FDataAvailList & kOutboundReadable) outbound.RelayTo(inbound);
    } else {
      if (FDataAvailList & kInboundReadable) inbound.ReadFromSource(0);
      if (FDataAvailList & kOutboundReadable) outbound.ReadFromSource(0);
    }
  }
  // Client bytes first, then the remote's.
  if (inbound.InputSize() > 0) SendToOutbound();
  if (outbound.InputSize() > 0) SendToInbound();

  // A closed side still holding bytes raises nothing until they are out.
  inbound.CheckForDisconnect();
  outbound.CheckForDisconnect();
}

void TIdMappedPortContext::SendToOutbound() {
  FNetData.clear();
  connection().TakeInput(FNetData);
  Fire(FServer.OnExecute, *this);
  FOutboundClient->Write(FNetData);
}

void TIdMappedPortContext::SendToInbound() {
  FNetData.clear();
  FOutboundClient->TakeInput(FNetData);
  Fire(FServer.OnOutboundData, *this);
  connection().Write(FNetData);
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

// Run step: one relay pass; false ends the connection.
bool TIdMappedPortTCP::DoExecute(net::ServerContext& c) {
  TIdMappedPortContext& ctx = Mapped(c);
  std::exception_ptr error;
  try {
    ctx.TransferPending(true);
  } catch (...) {
    error = std::current_exception();
  }

  bool again;
  if (!ctx.OutboundClient()->Connected()) {
    Fire(OnOutboundDisconnect, ctx);
    ctx.connection().Disconnect();
    again = false;
  } else {
    again = ctx.connection().Connected();
  }
  if (error) std::rethrow_exception(error);
  return again;
}

// Tear-down, whether the run ended normally or by an error.
void TIdMappedPortTCP::DoDisconnect(net::ServerContext& c) {
  TIdMappedPortContext& ctx = Mapped(c);
  if (OnDisconnect) OnDisconnect(ctx);
  net::Connection* outbound = ctx.OutboundClient();
  if (outbound && outbound->Connected()) outbound->Disconnect();
}

}  // namespace qv
