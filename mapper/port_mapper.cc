// Port mapper item: starts and stops its TCP relay and UDP relay, checks
// every inbound connection and datagram, logs and counts.
//
// One TCP connection's life, all on the thread that accepted it: an event
// loop's for a plain remote given as an address, else a thread of the pool
// up to its relay (net/tcp_server, mapper/tcp_relay):
//   1. accept; InboundCreated checks access (a refusal is logged "Denied",
//      counted in DropTot, and the socket closed: nothing else runs);
//   2. InboundConnect: counters up, "Connected" line; the relay opens the
//      outbound connection to MapHost:MapPort (TLS when Secure is on);
//   3. the relay of net/ moves bytes both ways until both sides are done
//      (from a pool thread, once quiet for a moment, on the event loops of
//      net/tunnel_loops);
//      bytes read from the client are reported to StatReceive;
//   4. InboundDisconnect: counters down, "Disconnected" line; then
//      ConnectionFailed with the error that ended it, if any (on the
//      loop's thread for a relay that runs there).
// UDP: the relay's own epoll thread (mapper/udp_relay) takes each
// datagram; it is checked, counted and forwarded by DatagramRead.
// DoStart, DoStop and DoDrop run on the main thread.
#include "mapper/port_mapper.h"

#include <algorithm>

#include "access/access_restriction.h"
#include "base/certificate_files.h"
#include "base/globals.h"
#include "base/log.h"
#include "base/text.h"
#include "mapper/own_address.h"
#include "mapper/tcp_relay.h"
#include "mapper/udp_relay.h"
#include "net/session_record.h"
#include "resolver/domain_resolver.h"

namespace qv {

namespace {
net::IPVersion FamilyOf(const std::string& host) {
  return IsIPv6Text(host) ? net::IPVersion::V6 : net::IPVersion::V4;
}

size_t BufferBytes(int32_t kilobytes) { return static_cast<size_t>(std::max(kilobytes, 0)) * 1024; }

// Buffer 0 means the default size, as the commands give it.
constexpr int32_t kDefaultBufferKb = 64;
size_t DatagramBytes(int32_t kilobytes) {
  return BufferBytes(kilobytes == 0 ? kDefaultBufferKb : kilobytes);
}

std::string ClientText(const net::Endpoint& e) { return e.ip() + ":" + std::to_string(e.port()); }

// Each read of the outgoing side reserves a whole chunk per connection, and
// no socket hands over more than a few megabytes at once: a larger Buffer
// would only cost memory.
constexpr size_t kMaxTcpChunk = 4 * 1024 * 1024;

// A UDP session's line, written when it ends. Its bytes are in the item's
// totals already, datagram by datagram: the record counts for the line only.
void WriteUdpSessionLine(TPortMapper& m, const TMappedPortUDP::SessionEnd& e) {
  if (!SessionLog.load(std::memory_order_relaxed)) return;
  net::SessionRecord record;
  record.Start(m.Name().Get(), net::EndpointText(e.client.ip(), e.client.port()), "udp", nullptr);
  record.SetStarted(e.opened);
  const std::string domain = m.Domain().Get();
  record.SetTarget(domain.empty() ? m.MapHost().Get() : domain, static_cast<uint16_t>(m.MapPort().Get()));
  record.StartRelay(false);
  record.CountUp(e.up);
  record.CountDown(e.down);
  record.SetEnd(e.idle ? net::SessionEnd::kTimeout : net::SessionEnd::kClosed);
  record.Finish();
}
}  // namespace

TPortMapper::TPortMapper()
    : FSockTCP(std::make_unique<TIdMappedPortTCP>()),
      FSockUDP(std::make_unique<TMappedPortUDP>()) {
  FSockTCP->OnContextCreated = [this](net::ServerContext& c) { InboundCreated(c); };
  FSockTCP->OnConnect = [this](net::ServerContext& c) { InboundConnect(c); };
  FSockTCP->OnDisconnect = [this](net::ServerContext& c) { InboundDisconnect(c); };
  FSockTCP->OnException = [this](net::ServerContext& c, const std::exception& e) {
    ConnectionFailed(c, e);
  };
  FSockUDP->OnClientDatagram = [this](const net::Endpoint& c) { return DatagramRead(c); };
  FSockUDP->OnForwarded = [this](size_t size) { DatagramForwarded(size); };
  FSockUDP->OnSessionRefused = [this](const net::Endpoint& c) { SessionRefused(c); };
  FSockUDP->OnSessionEnded = [this](const TMappedPortUDP::SessionEnd& e) { WriteUdpSessionLine(*this, e); };
  // Replies are not traffic in the item's own figures; the metrics count them.
  FSockUDP->OnReplied = [this](size_t size) {
    FCounters.bytes_down.fetch_add(static_cast<int64_t>(size));
  };
  FSockTCP->OnOverLimit = [this](net::Connection& c, int64_t answered) {
    RefusedOverLimit(c, "tcp", 0, answered);
  };
  FMapHost.Set("");
  FDomain.Set("");
  FAwaitingAddress.Set(false);
}

TPortMapper::~TPortMapper() {
  DoStop();
  // The servers' threads call into this item: end them while it is whole.
  FSockTCP.reset();
  FSockUDP.reset();
}

bool TPortMapper::DoStart() {
  if (FRunning.Get()) return true;
  const std::string domain = FDomain.Get();

  FAwaitingAddress.Set(false);
  if (!domain.empty()) {
    const int i = FindDomainResolver(domain);
    if (i < 0) {
      LogEvent(LogPrefix() + "Domain resolver not found: " + domain);
      return false;
    }
    TDomainResolver& resolver = *DomainResolvers[static_cast<size_t>(i)];
    if (!resolver.IsEnable().Get()) {
      LogEvent(LogPrefix() + "Domain resolver is disabled: " + domain);
      return false;
    }
    FMapHost.Set(resolver.Host().Get());
    if (FMapHost.Get().empty()) {
      LogEvent(LogPrefix() + "Domain resolver has failed: " + domain, LogKind::Failure);
      FAwaitingAddress.Set(true);
      return false;
    }
  }

  const std::string ownHost = FOwnHost.Get();
  const auto ownPort = static_cast<uint16_t>(FOwnPort.Get());
  // Checked here too: a domain's address is known only now, and a settings
  // file may have been written by hand.
  if (MapsOntoItself(ownHost, FOwnPort.Get(), FMapHost.Get(), FMapPort.Get())) {
    LogEvent(LogPrefix() + "Remote is its own listening address: " + FMapHost.Get() + ":" +
             std::to_string(FMapPort.Get()));
    if (!domain.empty()) FMapHost.Set("");
    return false;
  }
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
      LogEvent(LogPrefix() + "Listen failed: " + OneLine(e.what()), LogKind::Failure);
      tcp.bindings.clear();
      return false;
    }
  }

  if (FIsUDP.Get()) {
    TMappedPortUDP& udp = *FSockUDP;
    udp.binding = {ownHost, ownPort, FamilyOf(ownHost)};
    udp.MappedHost = FMapHost.Get();
    udp.MappedPort = static_cast<uint16_t>(FMapPort.Get());
    udp.max_datagram = DatagramBytes(FBuffer.Get());
    udp.max_sessions = FLimit.Get() > 0 ? static_cast<size_t>(FLimit.Get())
                                        : TMappedPortUDP::kDefaultMaxSessions;
    try {
      udp.Activate();
    } catch (const std::exception& e) {
      LogEvent(LogPrefix() + "Listening failed: " + OneLine(e.what()), LogKind::Failure);
      udp.binding = {};
      // The item is not running, so nothing would ever stop the TCP side.
      if (FSockTCP->active()) {
        FSockTCP->Deactivate();
        FSockTCP->bindings.clear();
      }
      return false;
    }
  }

  LogEvent(LogPrefix() + "Started" + (domain.empty() ? "" : " using domain resolver: " + domain));
  FRunning.Set(true);
  return true;
}

// The relay presents the program's own certificate to remotes that ask for
// one. Without it the outgoing side still speaks TLS, only without a client
// certificate: falling back to plain text would hand the client's bytes to
// the network unprotected although encryption was asked for.
void TPortMapper::PrepareSecure() {
  TIdMappedPortTCP& tcp = *FSockTCP;
  // Each start loads the certificate files and the trusted roots once, for
  // all of its connections.
  tcp.ResetOutboundTls();
  const int32_t secure = FSecure.Get();
  if (secure <= 0) return;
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
  FAwaitingAddress.Set(false);
  if (!FRunning.Get()) return;
  // From here on the handlers of ending connections neither count nor log.
  FRunning.Set(false);
  if (FSockTCP->active()) {
    DoDrop();
    FSockTCP->Deactivate();
    FSockTCP->bindings.clear();
    FSockTCP->ResetOutboundTls();
  }
  if (FSockUDP->active()) {
    // Its sessions end with it; a stop is no drop, so they are not counted.
    FSockUDP->Deactivate();
    FSockUDP->binding = {};
  }
  ResetFigures();
  if (!FDomain.Get().empty()) FMapHost.Set("");
  LogEvent(LogPrefix() + "Stopped");
}

// Lock order: the server's connection list, then DropTot.
void TPortMapper::DoDrop() {
  if (FSockUDP->active()) FDropTot.Add(static_cast<int64_t>(FSockUDP->DropSessions()));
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

size_t TPortMapper::UDPSessions() const { return FSockUDP->SessionCount(); }

// On the thread that accepted the connection, before the worker's events.
void TPortMapper::InboundCreated(net::ServerContext& ctx) {
  ctx.session.Start(FName.Get(), net::EndpointText(ctx.peer_ip(), ctx.peer_port()), "tcp",
                    &FCounters);
  if (IsConnectionAllowed(FOwnHost.Get(), ctx.peer_ip(), FOwnPort.Get(), ctx.peer_port())) return;
  Denied(ctx);
  // The worker has not started yet, so closing here races with nothing.
  ctx.connection().Disconnect();
}

void TPortMapper::InboundConnect(net::ServerContext& ctx) {
  ctx.connection().on_receive = [this](const char*, size_t length) { StatReceive(length); };
  ctx.connection().on_work = [&ctx](net::WorkMode mode, int64_t count) {
    if (mode == net::WorkMode::Write) ctx.session.CountDown(count);
  };
  ConnectionOpened(ctx, false);
}

// Bytes read from a client; what comes back from the remote is not counted.
void TPortMapper::StatReceive(size_t length) { CountTraffic(static_cast<int64_t>(length)); }

void TPortMapper::InboundDisconnect(net::ServerContext& ctx) {
  ctx.connection().on_receive = nullptr;
  ctx.connection().on_work = nullptr;
  ConnectionClosed(ctx, false);
}

// Relay thread, once per client datagram, before its session is looked up:
// a refused client opens no session.
bool TPortMapper::DatagramRead(const net::Endpoint& client) {
  if (IsConnectionAllowed(FOwnHost.Get(), client.ip(), FOwnPort.Get(), client.port())) return true;
  LogEvent(LogPrefix() + "Denied: " + ClientText(client), LogKind::Warning);
  FDropTot.Add(1);
  FCounters.denied.fetch_add(1);
  return false;
}

// Only the clients' datagrams count, as only the clients' bytes do on TCP.
void TPortMapper::DatagramForwarded(size_t size) {
  FOnTot.Add(1);
  CountTraffic(static_cast<int64_t>(size));
  FCounters.bytes_up.fetch_add(static_cast<int64_t>(size));
}

// A new client while every session is taken, or a datagram from the remote
// itself: dropped, without a line each, so a flood cannot flood the log too.
void TPortMapper::SessionRefused(const net::Endpoint&) { FDropTot.Add(1); }

Registry<TPortMapper> PortMappers;

int FindPortMapper(const std::string& name) { return FindByName(PortMappers, name); }

void UpdateMapperHost(const std::string& domain, const std::string& address, bool first) {
  // Every enabled mapper of the domain follows the new address, not only the
  // first one, so none keeps forwarding to a stale address.
  for (auto& mapper : PortMappers) {
    if (!mapper || !mapper->IsEnable().Get() || mapper->Domain().Get() != domain) continue;
    // A resolver restarted under a running mapper (a reload) hands over a
    // "first" address too: the running relay still holds the old one.
    const bool stale = mapper->Running().Get() && mapper->MapHost().Get() != address;
    if (first && !stale) {
      mapper->MapHost().Set(address);
      // A mapper that could not start for want of this address starts now;
      // one that was never asked to start waits for its own start.
      if (mapper->FAwaitingAddress.Get()) mapper->DoStart();
    } else {
      mapper->DoStop();
      mapper->MapHost().Set(address);
      mapper->DoStart();
    }
  }
}

}  // namespace qv
