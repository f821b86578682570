// SOCKS 4, 4a and 5 server component: one request per connection (CONNECT or
// BIND), optional user name and password, then a relay until a side closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "net/relay.h"
#include "net/tcp_server.h"

namespace qv {

// Base of the errors that protocol components raise after a refusal reply.
// Messages are fixed texts; nothing read from the wire goes into them.
class EIdException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EIdSocksSvrException : public EIdException {
 public:
  using EIdException::EIdException;
};

#define QV_SOCKS_ERROR(name, text)                       \
  class name : public EIdSocksSvrException {             \
   public:                                               \
    name() : EIdSocksSvrException(text) {}               \
  };
QV_SOCKS_ERROR(EIdSocksSvrNotSupported, "Not supported")
QV_SOCKS_ERROR(EIdSocksSvrInvalidLogin, "Invalid Login")
QV_SOCKS_ERROR(EIdSocksSvrSocks5WrongATYP, "Wrong SOCKS5-ATYP")
QV_SOCKS_ERROR(EIdSocksSvrWrongSocksVer, "Wrong SOCKS-version")
QV_SOCKS_ERROR(EIdSocksSvrWrongSocksCmd, "Wrong SOCKS-Command")
QV_SOCKS_ERROR(EIdSocksSvrAccessDenied, "Access Denied")
QV_SOCKS_ERROR(EIdSocksSvrPeerMismatch, "Peer IP mismatch")
#undef QV_SOCKS_ERROR

class TIdCustomSocksServer;
class TIdSocksServer;

// Per-connection state of one SOCKS request. Used only by the connection's
// own worker, except Interrupt, which any thread may call. Username and Password hold the client's bytes as sent (bytes
// above 127 turned into "?", control characters kept): pass them through
// OneLine before they go into a log line.
class TIdSocksServerContext : public net::ServerContext {
 public:
  TIdSocksServerContext(net::TcpServer& server, std::unique_ptr<net::Connection> connection);

  // Family of the request's destination: the outbound socket's family and
  // the address type of SOCKS 5 replies.
  net::IPVersion IPVersion() const { return FIPVersion; }
  const std::string& Username() const { return FUsername; }
  const std::string& Password() const { return FPassword; }
  uint8_t SocksVersion() const { return FSocksVersion; }

  // Replies, all written through the client connection's Write (so its work
  // event sees every byte). An IP text that is empty or not of the reply's
  // family goes out as zero bytes.
  void SendV4Response(uint8_t status, const std::string& ip = "", uint16_t port = 0);
  void SendV5MethodResponse(uint8_t method);
  void SendV5AuthResponse(uint8_t status);
  void SendV5Response(uint8_t status, const std::string& ip = "", uint16_t port = 0);

  // Also wakes the relay's other connection (outbound or BIND peer), so a
  // relay blocked writing to a peer that does not read ends too.
  void Interrupt() override;

 private:
  friend class TIdCustomSocksServer;
  friend class TIdSocksServer;

  // The relay's other connection, while relaying.
  net::OutboundGuard FOther;
  // ... which the context holds from the relay's start to its end.
  std::unique_ptr<net::Connection> FPeer;

  net::IPVersion FIPVersion = net::IPVersion::V4;
  std::string FUsername;
  std::string FPassword;
  uint8_t FSocksVersion = 0;
};

// AAuthenticated starts true when a handler is assigned.
using TIdOnAuthenticate = std::function<void(TIdSocksServerContext& AContext, bool& AAuthenticated)>;
// A handler may change host and port, or refuse by clearing VAllowed.
using TIdOnBeforeEvent = std::function<void(TIdSocksServerContext& AContext, std::string& VHost,
                                            uint16_t& VPort, bool& VAllowed)>;
// Asked for each address a request reaches, before anything is connected to
// it: every address a CONNECT's name resolves to, a BIND's requested address
// and the peer that came in. false refuses the request (reply 91 / 0x02).
using TIdOnCheckTarget =
    std::function<bool(TIdSocksServerContext& AContext, const std::string& AIP, uint16_t APort)>;
// VAllowed starts true when APeer and AHost are the same IP address.
using TIdOnVerifyEvent = std::function<void(TIdSocksServerContext& AContext, const std::string& AHost,
                                            const std::string& APeer, bool& VAllowed)>;

// Settings and events are set before Activate and only read while active;
// every event runs on the connection's worker thread (after a tunnel that
// moved to the event loops, on the loop's thread: one thread at a time).
class TIdCustomSocksServer : public net::TcpServer {
 public:
  static constexpr uint16_t DefaultPort = 1080;
  static constexpr size_t kMinRelaySize = 4096;
  static constexpr size_t kMaxRelaySize = 4194304;

  bool NeedsAuthentication = false;
  bool AllowSocks4 = true;
  bool AllowSocks5 = true;
  int BufferSize = 4096;  // relay size in bytes, see RelaySize

  TIdOnAuthenticate OnAuthenticate;
  TIdOnBeforeEvent OnBeforeSocksConnect;
  TIdOnBeforeEvent OnBeforeSocksBind;
  TIdOnBeforeEvent OnBeforeSocksUDPBind;  // never raised: UDP ASSOCIATE is refused
  TIdOnVerifyEvent OnVerifyBoundPeer;
  TIdOnCheckTarget OnCheckTarget;

  // BufferSize bounded to kMinRelaySize..kMaxRelaySize.
  static size_t RelaySize(int buffer_size);

 protected:
  std::unique_ptr<net::ServerContext> MakeContext(std::unique_ptr<net::Connection> c) override;
  // Serves the connection's one request to its end and answers true; the
  // next call then fails reading from the closed connection, and that
  // error ends the worker.
  bool DoExecute(net::ServerContext& context) override;

  // The commands that reach a target. Each replies, relays and closes.
  virtual void CommandConnect(TIdSocksServerContext& ctx, std::string host, uint16_t port) = 0;
  virtual void CommandBind(TIdSocksServerContext& ctx, std::string host, uint16_t port) = 0;

  // Moves bytes both ways until both sides have ended their streams (an
  // end from one goes on to the other), or a failure, a stop or the idle
  // time-out; at most relay_size bytes per direction per round. Then
  // closes both. The caller returns right after it: the tunnel goes on on
  // the event loops.
  void Relay(TIdSocksServerContext& ctx, std::unique_ptr<net::Connection> other, size_t relay_size);
  std::exception_ptr TunnelEnded(net::ServerContext& context, net::Connection& other,
                                 const net::RelayResult& result) override;

 private:
  struct Request {
    uint8_t command = 0;
    std::string host;
    uint16_t port = 0;
  };
  Request ReadSocks4(TIdSocksServerContext& ctx);
  Request ReadSocks5(TIdSocksServerContext& ctx);
  bool Authenticate(TIdSocksServerContext& ctx);
};

class TIdSocksServer : public TIdCustomSocksServer {
 public:
  // Bounds both the outbound connect and the wait for a BIND peer.
  static constexpr int kTimeoutMs = 120000;

  ~TIdSocksServer() override;

 protected:
  void CommandConnect(TIdSocksServerContext& ctx, std::string host, uint16_t port) override;
  void CommandBind(TIdSocksServerContext& ctx, std::string host, uint16_t port) override;
};

}  // namespace qv
