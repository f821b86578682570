// Mapped TCP relay: a TCP server that, for every accepted connection, opens
// one outgoing connection (plain or TLS) to a fixed remote and copies bytes
// both ways until both sides have ended their streams.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/relay.h"
#include "net/tcp_server.h"

namespace qv {

namespace net {
class TlsContext;
}

class TIdMappedPortTCP;

// One relayed connection. Everything in it is touched by its own worker only,
// except Interrupt(), which any thread may call.
class TIdMappedPortContext : public net::ServerContext {
 public:
  TIdMappedPortContext(TIdMappedPortTCP& server, std::unique_ptr<net::Connection> connection);
  ~TIdMappedPortContext() override;

  // The outgoing connection; null until the set-up has created it.
  net::Connection* OutboundClient() const { return FOutboundClient.get(); }
  // Milliseconds; -1 means no time-out of our own (see OpenOutbound).
  int ConnectTimeOut() const { return FConnectTimeOut; }
  void SetConnectTimeOut(int ms) { FConnectTimeOut = ms; }
  // The chunk being moved; OnExecute and OnOutboundData handlers may read
  // and change it before it is written.
  std::string& NetData() { return FNetData; }
  TIdMappedPortTCP& Server() const { return FServer; }

  // Set-up: connects to the remote (TLS handshake included). On failure
  // reports the error, closes the client and rethrows.
  void OpenOutbound();
  // The same in two steps around a connect that an event loop waits for:
  // where to (and the time-out), then the connection or the connect's error.
  net::Endpoint StartOutbound(int& timeout_ms);
  void OutboundReady(std::unique_ptr<net::Connection> outbound, std::exception_ptr error);
  // How the tunnel relays both ways (what is already buffered first) until
  // both directions have ended, or a failure, a stop or the idle time-out.
  net::RelayOptions TunnelOptions();

  // Wakes the worker out of any wait, on either side.
  void Interrupt() override;

 private:
  void SetOutbound(std::unique_ptr<net::Connection> outbound);
  // The bound of the outbound connect and TLS handshake.
  int SetUpTimeoutMs() const;
  // OnConnect, the checks and the target.
  void PrepareOutbound();
  // Everything after the connect: TLS, chunk sizes, counting, OnOutboundConnect.
  void CompleteOutbound(std::unique_ptr<net::Connection> outbound);
  void SetUpFailed(const std::exception& e);

  // One chunk through a handler, which sees it as NetData.
  void PassChunk(std::string& data, const std::function<void(TIdMappedPortContext&)>& event);

  // Lets Interrupt() reach FOutboundClient.
  net::OutboundGuard FOutboundGuard;
  std::unique_ptr<net::Connection> FOutboundClient;
  // TLS configuration of this connection's outgoing side, when TLS is on.
  std::shared_ptr<net::TlsContext> FIOHandler;
  int FConnectTimeOut = -1;
  std::string FNetData;
  TIdMappedPortTCP& FServer;
};

// Settings and events are set before Activate and only read afterwards.
// Events run on the thread that serves the connection: a worker of the
// pool, or for a plain connect to an address an event loop's thread from
// accept to end (one thread at a time per connection, so handlers must not
// block), concurrently with other connections. Per connection, in order:
// OnContextCreated (accepting thread); OnBeforeConnect, OnConnect, outgoing
// connect, OnOutboundConnect;
// OnExecute / OnOutboundData per chunk; OnOutboundDisconnect when the remote
// closed; OnDisconnect; OnException with the error that ended the worker. A
// failed set-up raises OnException twice: from the set-up and as the
// worker's terminating error.
class TIdMappedPortTCP : public net::TcpServer {
 public:
  using MappedEvent = std::function<void(TIdMappedPortContext&)>;

  // Bounds the outgoing connect and TLS handshake when a context asks for no
  // time-out of its own, so a silent remote cannot hold a worker (and with
  // it the server's shutdown) for minutes.
  static constexpr int kOutboundSetupTimeoutMs = 30000;

  TIdMappedPortTCP() = default;
  ~TIdMappedPortTCP() override;

  MappedEvent OnBeforeConnect;
  std::string MappedHost;
  uint16_t MappedPort = 0;
  // Bytes; receive and send chunk size of the outgoing side (0: defaults).
  int32_t BufferSize = 0;
  // 0 or below: plain; 1..4: TLS with lowest version 1.0..1.3; other: TLS
  // with OpenSSL's default lowest version.
  int32_t TLSVersion = 0;
  std::string CertFile;  // client certificate (PEM); empty for none
  std::string KeyFile;   // its private key; empty for none
  // The domain MappedHost was resolved from, when there is one: sent as SNI
  // and the remote certificate must be valid for it. Empty: the certificate
  // must be valid for the address MappedHost.
  std::string MappedDomain;
  // OnConnect (inherited): fires in the set-up, before the outgoing connect.
  MappedEvent OnOutboundConnect;
  // Every chunk from the client, before it goes to the remote.
  MappedEvent OnExecute;
  // Every chunk from the remote, before it goes to the client.
  MappedEvent OnOutboundData;
  // OnDisconnect (inherited): fires in the tear-down.
  MappedEvent OnOutboundDisconnect;

  // The TLS configuration every outgoing connection shares: made from
  // TLSVersion, CertFile and KeyFile at the first connection that needs it
  // and kept until ResetOutboundTls. Throws NetError when it cannot be made.
  std::shared_ptr<net::TlsContext> OutboundTls();
  // Forgets the shared configuration, so the next connection loads the
  // files and the trusted roots afresh. Call while no connection runs.
  void ResetOutboundTls();

 protected:
  std::unique_ptr<net::ServerContext> MakeContext(std::unique_ptr<net::Connection> c) override;
  void DoConnect(net::ServerContext& ctx) override;
  bool SetsUpWithoutThreads() const override;
  net::Endpoint StartOutbound(net::ServerContext& ctx, int& timeout_ms) override;
  void OutboundReady(net::ServerContext& ctx, std::unique_ptr<net::Connection> outbound,
                     std::exception_ptr error) override;
  bool DoExecute(net::ServerContext& ctx) override;
  std::exception_ptr TunnelEnded(net::ServerContext& ctx, net::Connection& other,
                                 const net::RelayResult& result) override;
  void DoDisconnect(net::ServerContext& ctx) override;

 private:
  std::mutex FTlsMu;
  std::shared_ptr<net::TlsContext> FTls;  // guarded by FTlsMu
};

}  // namespace qv
