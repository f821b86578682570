// The HTTP proxy component: a line-command TCP server that relays GET, POST
// and HEAD requests over a fresh outbound connection each, and opens CONNECT
// tunnels.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/connection.h"
#include "net/relay.h"
#include "net/tcp_server.h"

namespace qv {

// Ends one client connection: a refused or malformed request. Reaches the
// owner's OnException like any other error of a worker.
class EIdHTTPProxyServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Header lines of one message, kept as received so that they go on byte for
// byte. Names are compared without regard to case; a line that starts with a
// blank or a tab continues the previous one and has no name of its own.
// Not thread-safe: owned by one connection's worker.
class TIdHeaderList {
 public:
  void Clear() { lines_.clear(); }
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  const std::vector<std::string>& Lines() const { return lines_; }
  size_t Count() const { return lines_.size(); }

  bool Has(std::string_view name) const;
  // Value of the first line of that name, without surrounding blanks; empty
  // when there is none.
  std::string Value(std::string_view name) const;
  // All values of that name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces the first line of that name by name + ": " + value (appends one
  // when there is none) and removes any further lines of that name, so that
  // the receiver cannot see two contradicting values.
  void SetValue(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  // "Name : value" becomes "Name: value", the form every receiver reads alike.
  void RemoveBlanksBeforeColons();

 private:
  std::vector<std::string> lines_;
};

enum class TIdHTTPProxyTransferMode { tmFullDocument, tmStreaming };
enum class TIdHTTPProxyTransferSource { tsClient, tsServer };

class TIdHTTPProxyServer;

// The request in progress on one client connection. Touched only by that
// connection's worker (and the events it raises), except Interrupt(), which
// any thread may call.
class TIdHTTPProxyServerContext : public net::ServerContext {
 public:
  TIdHTTPProxyServerContext(net::TcpServer& server, std::unique_ptr<net::Connection> c);
  ~TIdHTTPProxyServerContext() override;

  // Wakes the worker out of waits on the outbound connection as well.
  void Interrupt() override;

  // Client request headers, then the server's header block (status line first).
  TIdHeaderList& Headers() { return FHeaders; }
  const TIdHeaderList& Headers() const { return FHeaders; }
  const std::string& Command() const { return FCommand; }
  const std::string& Document() const { return FDocument; }
  // The outbound connection while a request or tunnel runs; nullptr otherwise.
  net::Connection* OutboundClient() const { return FOutboundClient.get(); }
  const std::string& Target() const { return FTarget; }
  TIdHTTPProxyTransferMode TransferMode() const { return FTransferMode; }
  TIdHTTPProxyTransferSource TransferSource() const { return FTransferSource; }

 private:
  friend class TIdHTTPProxyServer;

  // Installs (or, with nullptr, frees) the outbound connection; one that
  // arrives after an Interrupt() is interrupted at once.
  void SetOutboundClient(std::unique_ptr<net::Connection> c);

  // Guards FOutboundClient against Interrupt() from another thread; the
  // worker reads the pointer without it, as only the worker changes it.
  net::OutboundGuard outbound_guard_;

  TIdHeaderList FHeaders;
  std::string FCommand;
  std::string FDocument;
  std::unique_ptr<net::Connection> FOutboundClient;
  std::string FTarget;
  TIdHTTPProxyTransferMode FTransferMode = TIdHTTPProxyTransferMode::tmFullDocument;
  TIdHTTPProxyTransferSource FTransferSource = TIdHTTPProxyTransferSource::tsClient;
};

// Settings and events are set before Activate and only read while active;
// events run on the connection's worker thread (after a CONNECT tunnel that
// moved to the event loops, on the loop's thread: one thread at a time). An
// unassigned event is skipped.
class TIdHTTPProxyServer : public net::TcpServer {
 public:
  using TOnHTTPContextEvent = std::function<void(TIdHTTPProxyServerContext&)>;
  // The handler may change or replace the body; the component sends what the
  // string holds afterwards.
  using TOnHTTPDocument = std::function<void(TIdHTTPProxyServerContext&, std::string&)>;
  using TOnInDataCount = std::function<void(int32_t)>;
  // Asked for each address a request or tunnel would connect to, just
  // before it is tried; false skips it, and a target none of whose
  // addresses may be reached is answered 403.
  using TOnCheckTarget =
      std::function<bool(TIdHTTPProxyServerContext&, const std::string& ip, uint16_t port)>;

  // Limits on one header block, besides the line length limit of the
  // connection; beyond them the connection ends.
  static constexpr size_t kMaxHeaderLines = 100;
  static constexpr size_t kMaxHeaderBytes = 64 * 1024;
  // Interim (1xx) answers relayed before the final one of a request; one
  // more ends the connection.
  static constexpr int kMaxInterimAnswers = 8;
  // Time allowed for an outbound connect, unless ConnectTimeoutMs says other.
  static constexpr int kConnectTimeoutMs = 30000;

  TIdHTTPProxyServer();
  ~TIdHTTPProxyServer() override;

  uint16_t DefaultPort = 8080;
  // Bound on each outbound connect; its expiry is answered 504.
  int ConnectTimeoutMs = kConnectTimeoutMs;
  // Full-document mode holds a body in memory for OnHTTPDocument; it applies
  // only while that event is assigned, every other body is streamed.
  TIdHTTPProxyTransferMode DefaultTransferMode = TIdHTTPProxyTransferMode::tmFullDocument;

  TOnHTTPContextEvent OnHTTPBeforeCommand;
  TOnHTTPContextEvent OnHTTPResponse;
  TOnHTTPDocument OnHTTPDocument;
  TOnInDataCount OnInDataCount;
  TOnCheckTarget OnCheckTarget;

  // Where a request goes: the outbound host and port, and the path and query
  // for the request line (empty for CONNECT).
  struct Target {
    std::string host;
    uint16_t port = 0;
    std::string document;
  };
  // An absolute URL: http or https (both relayed in plain, default ports 80
  // and 443), a port that is not a number gives 80; any other scheme throws
  // EIdHTTPProxyServerError("Unknown Protocol").
  static Target ParseRequestURL(std::string_view url);
  // host[:port] or [v6]:port; a missing or non-numeric port gives 443.
  static Target ParseConnectTarget(std::string_view target);
  // HTTP version test on the version text of a request line ("HTTP/1.1").
  static bool IsHTTP11OrLater(std::string_view version);
  // Keep-alive decision: true when the client connection closes after the
  // request. params[1] is the version text; it is needed only when there is
  // no "Proxy-Connection" value (EIdHTTPProxyServerError when missing).
  static bool ClientWantsClose(const TIdHeaderList& headers,
                               const std::vector<std::string>& params);

 protected:
  std::unique_ptr<net::ServerContext> MakeContext(std::unique_ptr<net::Connection> c) override;
  bool DoExecute(net::ServerContext& ctx) override;
  std::exception_ptr TunnelEnded(net::ServerContext& ctx, net::Connection& other,
                                 const net::RelayResult& result) override;
  // One request on the connection, head to answer; false ends it.
  bool ExecuteRequest(TIdHTTPProxyServerContext& ctx);
  void RefuseOverLimit(net::Connection& c) override;

 private:
  // One parsed request line, and whether the client connection is closed
  // after it has been handled (per request, so concurrent connections never
  // share it).
  struct RequestLine {
    std::string word;
    std::vector<std::string> params;
    bool disconnect = true;
    bool answeredEarly = false;  // answered before the request was read whole
  };
  class OutboundScope;
  using Handler = void (TIdHTTPProxyServer::*)(TIdHTTPProxyServerContext&, RequestLine&);
  struct CommandHandler {
    const char* word;
    Handler run;
  };

  void CommandGETandPOST(TIdHTTPProxyServerContext& ctx, RequestLine& cmd);
  void CommandCONNECT(TIdHTTPProxyServerContext& ctx, RequestLine& cmd);

  // The outbound connection for a request or tunnel. A failure is answered
  // (403 refused by OnCheckTarget, 504 connect time-out, 502 otherwise), the
  // client is closed, and the error goes on to end the worker.
  std::unique_ptr<net::Connection> ConnectTarget(TIdHTTPProxyServerContext& ctx,
                                                 const std::string& host, uint16_t port);
  // Lines and bytes of header blocks read so far into one head.
  struct HeadBudget {
    size_t lines = 0;
    size_t bytes = 0;
  };
  void ReadHeaders(net::Connection& from, TIdHeaderList& into);
  void ReadHeaders(net::Connection& from, TIdHeaderList& into, HeadBudget& budget);
  int ReadResponseHead(TIdHTTPProxyServerContext& ctx, net::Connection& server, HeadBudget& budget);
  void Transfer(TIdHTTPProxyServerContext& ctx, net::Connection& from, net::Connection& to,
                int64_t size, bool withBody, std::string_view startLine);

  std::vector<CommandHandler> FCommandHandlers;
};

}  // namespace qv
