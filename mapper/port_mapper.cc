// Port mapper item: starts and stops its TCP relay and UDP forwarder, checks
// every inbound connection and datagram, logs and counts.
#include "mapper/port_mapper.h"

#include <algorithm>

#include "access/access_restriction.h"
#include "base/certificate_files.h"
#include "base/globals.h"
#include "base/log.h"
#include "base/text.h"
#include "mapper/tcp_relay.h"
#include "net/udp_server.h"
#include "resolver/domain_resolver.h"

namespace qv {

namespace {
std::string PeerText(const net::ServerContext& ctx) {
  return ctx.peer_ip() + ":" + std::to_string(ctx.peer_port());
}

net::IPVersion FamilyOf(const std::string& host) {
  return IsIPv6Text(host) ? net::IPVersion::V6 : net::IPVersion::V4;
}

size_t BufferBytes(int32_t kilobytes) { return static_cast<size_t>(std::max(kilobytes, 0)) * 1024; }

// Each read of the outgoing side reserves a whole chunk per connection, and
// no socket hands over more than a few megabytes at once: a larger Buffer
// would only cost memory.
constexpr size_t kMaxTcpChunk = 4 * 1024 * 1024;
}  // namespace

TPortMapper::TPortMapper()
    : FSockTCP(std::make_unique<TIdMappedPortTCP>()),
      FSockUDP(std::make_unique<net::UdpServer>()) {
  FSockTCP->OnContextCreated = [this](net::ServerContext& c) { InboundCreated(c); };
  FSockTCP->OnConnect = [this](net::ServerContext& c) { InboundConnect(c); };
  FSockTCP->OnDisconnect = [this](net::ServerContext& c) { InboundDisconnect(c); };
  FSockTCP->OnException = [this](net::ServerContext& c, const std::exception& e) {
    InboundException(c, e);
  };
  FSockUDP->OnUDPRead = [this](net::UdpServer& s, const char* data, size_t size,
                               const std::string& ip, uint16_t port) {
    DatagramRead(s, data, size, ip, port);
  };
  FOnNow.Set(0);
  FOnTot.Set(0);
  FDropTot.Set(0);
  FTrafNow.Set(0);
  FTrafTot.Set(0);
  FDeny.Set("");
  FMapHost.Set("");
  FDomain.Set("");
  FRunning.Set(false);
}

TPortMapper::~TPortMapper() {
  DoStop();
  // The servers' threads call into this item: end them while it is whole.
  FSockTCP.reset();
  FSockUDP.reset();
}

bool TPortMapper::DoStart() {
  if (FRunning.Get()) return true;
  const std::string name = FName.Get();
  const std::string domain = FDomain.Get();

  if (!domain.empty()) {
    const int i = FindDomainResolver(domain);
    if (i < 0) {
      LogEvent("[" + name + "] Domain resolver not found: " + domain);
      return false;
    }
    TDomainResolver& resolver = *DomainResolvers[static_cast<size_t>(i)];
    if (!resolver.IsEnable().Get()) {
      LogEvent("[" + name + "] Domain resolver is disabled: " + domain);
      return false;
    }
    FMapHost.Set(resolver.Host().Get());
    if (FMapHost.Get().empty()) {
      LogEvent("[" + name + "] Domain resolver has failed: " + domain, LogKind::Failure);
      return false;
    }
  }

  const std::string ownHost = FOwnHost.Get();
  const auto ownPort = static_cast<uint16_t>(FOwnPort.Get());
  if (FIsTCP.Get()) {
    TIdMappedPortTCP& tcp = *FSockTCP;
    tcp.bindings.clear();
    tcp.bindings.push_back({ownHost, ownPort, FamilyOf(ownHost)});
    tcp.MappedHost = FMapHost.Get();
    tcp.MappedPort = static_cast<uint16_t>(FMapPort.Get());
    tcp.MappedDomain = domain;
    tcp.listen_queue = FQueue.Get();
    tcp.max_connections = FLimit.Get();
    tcp.terminate_wait_ms = FWait.Get() * 1000;
    tcp.BufferSize = static_cast<int32_t>(std::min(BufferBytes(FBuffer.Get()), kMaxTcpChunk));
    PrepareSecure();
    try {
      tcp.Activate();
    } catch (const std::exception& e) {
      LogEvent("[" + name + "] Listen failed: " + OneLine(e.what()), LogKind::Failure);
      tcp.bindings.clear();
      return false;
    }
  }

  if (FIsUDP.Get()) {
    net::UdpServer& udp = *FSockUDP;
    udp.binding = {ownHost, ownPort, FamilyOf(ownHost)};
    // One byte more than the largest datagram we forward, so that a longer
    // one shows up as too long instead of arriving cut to size.
    udp.buffer_size = BufferBytes(FBuffer.Get()) + 1;
    try {
      udp.Activate();
    } catch (const std::exception& e) {
      LogEvent("[" + name + "] Listening failed: " + OneLine(e.what()), LogKind::Failure);
      udp.binding = {};
      // The item is not running, so nothing would ever stop the TCP side.
      if (FSockTCP->active()) {
        FSockTCP->Deactivate();
        FSockTCP->bindings.clear();
      }
      return false;
    }
  }

  LogEvent("[" + name + "] Started" + (domain.empty() ? "" : " using domain resolver: " + domain));
  FRunning.Set(true);
  return true;
}

// The relay presents the program's own certificate to remotes that ask for
// one. Without it the outgoing side still speaks TLS, only without a client
// certificate: falling back to plain text would hand the client's bytes to
// the network unprotected although encryption was asked for.
void TPortMapper::PrepareSecure() {
  const int32_t secure = FSecure.Get();
  if (secure <= 0) return;
  TIdMappedPortTCP& tcp = *FSockTCP;
  tcp.TLSVersion = secure;
  if (CreateCertificateFiles()) {
    tcp.CertFile = kCertFileName;
    tcp.KeyFile = kKeyFileName;
  } else {
    LogEvent(LogPrefix() + "Outbound connection client certificate disabled due to missing certificate");
    tcp.CertFile.clear();
    tcp.KeyFile.clear();
  }
}

void TPortMapper::DoStop() {
  if (!FRunning.Get()) return;
  // From here on the handlers of ending connections neither count nor log.
  FRunning.Set(false);
  if (FSockTCP->active()) {
    DoDrop();
    FSockTCP->Deactivate();
    FSockTCP->bindings.clear();
  }
  if (FSockUDP->active()) {
    FSockUDP->Deactivate();
    FSockUDP->binding = {};
  }
  FOnNow.Set(0);
  FOnTot.Set(0);
  FDropTot.Set(0);
  FTrafNow.Set(0);
  FTrafTot.Set(0);
  FDeny.Set("");
  if (!FDomain.Get().empty()) FMapHost.Set("");
  LogEvent(LogPrefix() + "Stopped");
}

// Lock order: the server's connection list, then DropTot.
void TPortMapper::DoDrop() {
  if (!FSockTCP->active()) return;
  FSockTCP->ForEachContext([this](net::ServerContext& ctx) {
    // Closes the client's side and wakes the worker, also out of a write to
    // the remote; the worker ends the connection itself.
    ctx.Interrupt();
    FDropTot.Add(1);
  });
}

uint16_t TPortMapper::BoundTCPPort() const {
  return FSockTCP->active() ? FSockTCP->BoundPort(0) : 0;
}

uint16_t TPortMapper::BoundUDPPort() const {
  return FSockUDP->active() ? FSockUDP->BoundPort() : 0;
}

// On the thread that accepted the connection, before the worker's events.
void TPortMapper::InboundCreated(net::ServerContext& ctx) {
  if (IsConnectionAllowed(FOwnHost.Get(), ctx.peer_ip(), FOwnPort.Get(), ctx.peer_port())) return;
  const std::string peer = PeerText(ctx);
  FDeny.Set(peer);
  LogEvent(LogPrefix() + "Denied: " + peer, LogKind::Warning);
  // The worker has not started yet, so closing here races with nothing.
  ctx.connection().Disconnect();
  FDropTot.Add(1);
}

void TPortMapper::InboundConnect(net::ServerContext& ctx) {
  ctx.connection().on_receive = [this](const char*, size_t length) { StatReceive(length); };
  FOnNow.Add(1);
  FOnTot.Add(1);
  LogEvent(LogPrefix() + "Connected: " + PeerText(ctx));
}

// Bytes read from a client; what comes back from the remote is not counted.
void TPortMapper::StatReceive(size_t length) {
  const auto n = static_cast<int64_t>(length);
  FTrafTot.Add(n);
  FTrafNow.Add(n);
}

void TPortMapper::InboundDisconnect(net::ServerContext& ctx) {
  ctx.connection().on_receive = nullptr;
  if (!FRunning.Get()) return;
  FOnNow.Add(-1);
  const std::string peer = PeerText(ctx);
  const std::string deny = FDeny.Get();
  if (!deny.empty() && deny == peer) return;
  LogEvent(LogPrefix() + "Disconnected: " + peer);
}

void TPortMapper::InboundException(net::ServerContext& ctx, const std::exception& e) {
  if (!FRunning.Get()) return;
  const std::string deny = FDeny.Get();
  if (!deny.empty() && deny == PeerText(ctx)) return;
  LogEvent(LogPrefix() + "Exception: " + OneLine(e.what()), false, true);
}

// Receiving thread, once per datagram. Forwarding is one-way and stateless.
void TPortMapper::DatagramRead(net::UdpServer& server, const char* data, size_t size,
                               const std::string& peerIP, uint16_t peerPort) {
  if (!IsConnectionAllowed(FOwnHost.Get(), peerIP, FOwnPort.Get(), peerPort)) {
    LogEvent(LogPrefix() + "Denied: " + peerIP + ":" + std::to_string(peerPort),
             LogKind::Warning);
    FDropTot.Add(1);
    return;
  }
  // Longer than the datagram buffer: forwarding a cut-off part would hand
  // the remote a corrupted datagram, so it is dropped whole.
  if (size > BufferBytes(FBuffer.Get())) return;

  FOnTot.Add(1);
  FTrafTot.Add(static_cast<int64_t>(size));
  FTrafNow.Add(static_cast<int64_t>(size));
  try {
    server.SendTo(data, size, FMapHost.Get(), static_cast<uint16_t>(FMapPort.Get()));
  } catch (const std::exception&) {
    // A datagram that cannot be sent (no address yet, other address family)
    // is lost; the server goes on receiving.
  }
}

Registry<TPortMapper> PortMappers;

int FindPortMapper(const std::string& name) { return FindByName(PortMappers, name); }

void UpdateMapperHost(const std::string& domain, const std::string& address, bool first) {
  // Every enabled mapper of the domain follows the new address, not only the
  // first one, so none keeps forwarding to a stale address.
  for (auto& mapper : PortMappers) {
    if (!mapper || !mapper->IsEnable().Get() || mapper->Domain().Get() != domain) continue;
    if (first) {
      mapper->MapHost().Set(address);
    } else {
      mapper->DoStop();
      mapper->MapHost().Set(address);
      mapper->DoStart();
    }
  }
}

}  // namespace qv
