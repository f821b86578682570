// TCP server framework: threads that accept a connection and serve its
// handshake themselves (threads waiting for connections are kept a little
// while for the next ones), or, for a set-up that is only a connect, the
// event loops themselves; the hand-over of quiet tunnels to the shared
// event loops (net/tunnel_loops), and a lockable list of contexts.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/connection.h"
#include "net/relay.h"
#include "net/session_record.h"

// Sanitizer builds (GCC or clang) give workers more stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_NET_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_NET_SANITIZED 1
#endif
#endif
#ifndef QV_NET_SANITIZED
#define QV_NET_SANITIZED 0
#endif

namespace qv::net {

class TcpServer;
class TlsContext;

// Per-connection state. Components derive their own context classes.
class ServerContext {
 public:
  ServerContext(TcpServer& server, std::unique_ptr<Connection> connection);
  virtual ~ServerContext();

  TcpServer& server() const { return server_; }
  Connection& connection() const { return *connection_; }
  // Peer as seen at accept time, in the program's address text form.
  const std::string& peer_ip() const { return peer_ip_; }
  uint16_t peer_port() const { return peer_port_; }

  // From any thread: wakes and ends the worker's waits (deactivation and
  // dropping use it). Contexts that hold further connections, such as an
  // outbound one, may override it to interrupt those too.
  virtual void Interrupt();

  // True between an execute step's RunTunnel that handed the tunnel to the
  // event loops and that step's return.
  bool tunnel_pending() const { return pending_tunnel_ != nullptr; }

  // Who, where to and how many bytes: filled by the protocol code and the
  // owner's handlers, on the thread that serves the connection only (its
  // worker, then the loop's thread if its tunnel moved there).
  SessionRecord session;

 private:
  friend class TcpServer;
  // A tunnel the execute step handed to the event loops, taken over by the
  // server as soon as that step has returned.
  struct PendingTunnel {
    Connection* other;
    RelayOptions options;
    RelayResult so_far;  // how the relay on the thread left it
    int quiet_ms;        // ... and how long nothing had moved then
  };
  std::unique_ptr<PendingTunnel> pending_tunnel_;

  TcpServer& server_;
  std::unique_ptr<Connection> connection_;
  std::string peer_ip_;
  uint16_t peer_port_;
};

struct Binding {
  std::string ip;
  uint16_t port = 0;
  IPVersion family = IPVersion::V4;
};

// Settings and events are set before Activate and only read while active.
// Per connection, all on the thread that accepted it, in order:
// OnContextCreated (before the connection counts as open), then OnPrepare,
// DoConnect, DoExecute while it returns true, DoDisconnect, and DoException
// with the error that ended the worker, if any. An error from OnPrepare (or
// from OnContextCreated) ends the connection with no further event.
// A step that hands an established tunnel to the event loops (RunTunnel)
// frees its thread for the next connection; when the tunnel ends, the same
// sequence goes on (TunnelEnded, the execute steps, DoDisconnect,
// DoException) on the loop's thread.
//
// Thread-safety: ForEachContext, ContextCount and Deactivate may be called
// from any thread except a worker of this server. Only Interrupt() may be
// called on another worker's context. Classes that override the Do* steps
// must call Deactivate() in their own destructor, before their part is gone.
class TcpServer {
 public:
  using ContextEvent = std::function<void(ServerContext&)>;
  using ExceptionEvent = std::function<void(ServerContext&, const std::exception&)>;

#if QV_NET_SANITIZED
  static constexpr size_t kDefaultWorkerStack = 1024 * 1024;  // sanitizers need room
#else
  static constexpr size_t kDefaultWorkerStack = 256 * 1024;
#endif

  TcpServer();
  virtual ~TcpServer();  // Deactivate()
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  std::vector<Binding> bindings;
  int listen_queue = 15;
  int max_connections = 0;  // 0 or less: no limit
  // How long Deactivate waits for workers after interrupting them; then it
  // interrupts them once more and waits on, since a worker still uses the
  // server and is never left running behind it.
  int terminate_wait_ms = 5000;
  // Stack of each worker thread: small, so that thousands of idle
  // connections fit in little memory.
  size_t worker_stack_size = kDefaultWorkerStack;
  // When set, every connection can be switched from plain to TLS.
  std::shared_ptr<TlsContext> tls;
  // Tunnels that go quiet move to the shared event loops.
  bool tunnels_on_loops = true;
  // How long a tunnel must be quiet before it leaves its thread: the
  // hand-over costs more than a short exchange, and nothing while idle.
  static constexpr int kQuietBeforeLoopsMs = 100;
  // While more of this server's threads than this are busy, a new tunnel
  // goes to the loops at once.
  static constexpr size_t kBusyThreadsForQuietWait = 8;

  ContextEvent OnContextCreated;
  ContextEvent OnPrepare;
  ContextEvent OnConnect;
  ContextEvent OnDisconnect;
  ExceptionEvent OnException;
  // A connection refused over max_connections, after the component's
  // refusal (answered: the bytes of it that were sent), on the accepting
  // thread; it has no context.
  std::function<void(Connection&, int64_t answered)> OnOverLimit;

  // Binds and listens on every binding; throws NetError (nothing listens then).
  void Activate();
  // Stops accepting, interrupts every open connection, joins every worker.
  void Deactivate();
  bool active() const;

  // Calls f for each open context while holding the list lock.
  void ForEachContext(const std::function<void(ServerContext&)>& f);
  size_t ContextCount() const;
  // Local port of binding i after Activate (useful with port 0).
  uint16_t BoundPort(size_t i = 0) const;

 protected:
  virtual std::unique_ptr<ServerContext> MakeContext(std::unique_ptr<Connection> c);
  virtual void ContextCreated(ServerContext& ctx);  // OnContextCreated
  virtual void DoPrepare(ServerContext& ctx);       // OnPrepare
  virtual void DoConnect(ServerContext& ctx);
  virtual bool DoExecute(ServerContext& ctx) = 0;
  virtual void DoDisconnect(ServerContext& ctx);
  virtual void DoException(ServerContext& ctx, const std::exception& e);
  // A connection above max_connections, before it is closed (no event runs).
  virtual void RefuseOverLimit(Connection& c);

  // Relays the established tunnel between ctx's connection and `other` (which
  // must live as long as ctx) until it ends, then runs TunnelEnded. A plain
  // tunnel is relayed here only while bytes keep moving (short exchanges
  // and bulk transfers end here, with no hand-over); once it has been quiet
  // for kQuietBeforeLoopsMs (at once while more than kBusyThreadsForQuietWait
  // threads are busy) it goes to the event loops and true comes back:
  // the execute step then returns straight away (its return value is not
  // used) and nothing of it may touch ctx any more. Otherwise TunnelEnded
  // has run here (its exception comes through) and false comes back.
  bool RunTunnel(ServerContext& ctx, Connection& other, const RelayOptions& options);
  // What follows a tunnel in the execute step that started it: ctx's own
  // closing, and the error that ends the connection with it (null: the
  // execute steps go on as usual). Returned rather than thrown, since
  // nearly every connection ends here (ClosedGracefullyError() and the
  // like cost no throw); it may still throw as DoExecute does. The default
  // gives the relay's error.
  virtual std::exception_ptr TunnelEnded(ServerContext& ctx, Connection& other,
                                         const RelayResult& result);

  // A server whose set-up is nothing but a connect to a known address (no
  // byte of the client's read first, plain sockets both sides) may set up
  // its connections on the event loops, with no thread of its own: a loop
  // accepts, runs each connection's OnContextCreated and DoPrepare, then
  // StartOutbound in place of DoConnect, waits for the connect among its
  // other events, runs OutboundReady with the connection (or the connect's
  // error, as ConnectTcp would throw it), and then the execute steps, whose
  // RunTunnel starts the tunnel on that same loop. All of these run on a
  // loop's thread and must not block. Read at Activate.
  virtual bool SetsUpWithoutThreads() const { return false; }
  // Where to connect, and the time-out for it in milliseconds (-1: none of
  // our own). May throw as DoConnect does.
  virtual Endpoint StartOutbound(ServerContext& ctx, int& timeout_ms);
  // The connect's end: the connection, or its error (null connection).
  virtual void OutboundReady(ServerContext& ctx, std::unique_ptr<Connection> outbound,
                             std::exception_ptr error);

 private:
  // Threads waiting for connections at most, and how long a thread waits
  // for one while others wait too before it ends.
  static constexpr size_t kMaxWaiting = 64;
  static constexpr std::chrono::seconds kIdleWait{2};

  struct Impl;
  struct Worker;
  class SetupLoop;
  bool StartThread();
  static void* ThreadMain(void* arg);
  void RunThread();
  void StartSetupLoops();
  size_t BusyThreads() const;
  void ThreadEnds();
  Worker* NextConnection();
  Socket WaitSet() const;
  Socket WaitAndAccept(Endpoint& peer, bool& last_waiter);
  Socket AcceptAlone(Endpoint& peer, bool& last_waiter);
  bool BackOff() const;
  Worker* Admit(Socket socket, const Endpoint& peer);
  void RunWorker(Worker& w);
  bool Execute(Worker& w);
  bool HandOver(Worker& w);
  void AfterTunnel(Worker& w, Connection& other, const RelayResult& result);
  void Finish(Worker& w, std::exception_ptr error);
  void Close(Worker& w);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::net
