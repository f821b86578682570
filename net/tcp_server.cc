// TCP server: threads that wait for connections and serve the one they
// accept, small stacks, the hand-over of quiet tunnels to the event loops,
// the locked list of open contexts.
#include "net/tcp_server.h"

#include "net/tcp_client.h"
#include "net/tunnel_loops.h"

#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

namespace qv::net {

ServerContext::ServerContext(TcpServer& server, std::unique_ptr<Connection> connection)
    : server_(server),
      connection_(std::move(connection)),
      peer_ip_(connection_->PeerIP()),
      peer_port_(connection_->PeerPort()) {}

ServerContext::~ServerContext() = default;

void ServerContext::Interrupt() { connection_->Interrupt(); }

struct TcpServer::Worker {
  std::unique_ptr<ServerContext> ctx;
  std::list<Worker>::iterator pos;
};

namespace {

void WriteEvent(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// A lone listening socket blocks: its waiting threads sleep in accept()
// itself (see AcceptAlone). Several are watched through epoll and must not.
Socket Listen(const Binding& b, int backlog, bool blocking) {
  const bool v6 = b.family == IPVersion::V6;
  std::optional<Endpoint> ep =
      b.ip.empty() ? MakeEndpoint(v6 ? "::" : "0.0.0.0", b.port, b.family)
                   : MakeEndpoint(b.ip, b.port, b.family);
  if (!ep) throw NetError("Invalid IP address: " + b.ip, EINVAL);
  Socket s(::socket(v6 ? AF_INET6 : AF_INET,
                    SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0));
  if (!s.valid()) ThrowSystemError(errno);
  int on = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Inherited by every accepted socket: replies go out as soon as written
  // instead of waiting for the peer's delayed acknowledgement.
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // "::" means IPv6 only: IPv4 peers must not appear as mapped addresses.
  if (v6 && ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
    ThrowSystemError(errno);
  if (::bind(s.fd(), ep->addr(), ep->length) != 0) ThrowSystemError(errno);
  if (::listen(s.fd(), backlog > 0 ? backlog : SOMAXCONN) != 0) ThrowSystemError(errno);
  return s;
}

// Out of descriptors or memory: the pending connection stays in the queue.
bool Exhausted(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// One pending connection from a listening socket, or an invalid socket with
// the reason in `err` (EAGAIN: none came; see Exhausted).
Socket AcceptOne(int listen_fd, Endpoint& peer, int& err) {
  for (;;) {
    peer.length = sizeof peer.storage;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer.storage), &peer.length,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return Socket(fd);
    if (errno == EINTR || errno == ECONNABORTED) continue;  // one peer gave up
    err = errno;
    return Socket();
  }
}

void SetAcceptTimeout(int listen_fd, std::chrono::milliseconds wait) {
  timeval tv{};  // zero: no time-out
  tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1000 * 1000);
  ::setsockopt(listen_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

// Lock order: the list lock (mu) may be held while callers of ForEachContext
// take their own counters' locks, never the other way round.
struct TcpServer::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::list<Worker> open;  // guarded by mu
  size_t threads = 0;                       // guarded by mu: threads alive
  size_t tunnels = 0;                       // guarded by mu: connections on the event loops
  size_t waiting = 0;                       // guarded by mu: threads waiting for a connection
  size_t admitting = 0;                     // guarded by mu: contexts being made, not yet open
  bool accept_waits_forever = true;         // guarded by mu: a lone listener's time-out is off
  bool setup_loop = false;  // set at Activate: set-up on the event loops, no pool (SetupLoop)
  std::vector<std::unique_ptr<SetupLoop>> setups;  // one per event loop, while active
  // The last thread that ended; the next one to end joins it, Deactivate
  // joins the very last, so that no thread outlives the server.
  std::optional<pthread_t> ended;  // guarded by mu

  std::vector<Socket> listeners;  // set before the first thread, closed after the last
  Socket stop_event;              // readable once deactivation starts
  std::optional<TunnelLoopsUser> loops;  // while active
  std::atomic<bool> active{false};
  std::atomic<bool> stopping{false};
};

TcpServer::TcpServer() : impl_(std::make_unique<Impl>()) {}

TcpServer::~TcpServer() { Deactivate(); }

bool TcpServer::active() const { return impl_->active.load(); }

void TcpServer::Activate() {
  if (impl_->active.load()) return;
  impl_->setup_loop = tunnels_on_loops && tls == nullptr && SetsUpWithoutThreads();
  std::vector<Socket> listeners;
  for (const Binding& b : bindings)
    listeners.push_back(Listen(b, listen_queue, bindings.size() == 1 && !impl_->setup_loop));
  Socket stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.valid()) ThrowSystemError(errno);
  impl_->stop_event = std::move(stop);
  impl_->listeners = std::move(listeners);
  impl_->loops.emplace();
  impl_->accept_waits_forever = true;
  impl_->stopping = false;
  impl_->active = true;
  if (impl_->setup_loop) {
    StartSetupLoops();
    return;
  }
  // The first thread to wait for connections.
  if (!StartThread()) {
    const int err = errno;
    impl_->active = false;
    impl_->listeners.clear();
    impl_->stop_event.Close();
    impl_->loops.reset();
    ThrowSystemError(err);
  }
}

void TcpServer::Deactivate() {
  if (!impl_->active.load()) return;
  impl_->stopping = true;
  // Refuses new peers at once; the descriptors stay valid for threads that
  // may still be about to accept on them.
  for (Socket& l : impl_->listeners) ::shutdown(l.fd(), SHUT_RDWR);
  WriteEvent(impl_->stop_event.fd());  // wakes every waiting thread

  auto interrupt_all = [this] {
    std::scoped_lock lock(impl_->mu);
    for (auto& w : impl_->open) w.ctx->Interrupt();
  };
  interrupt_all();
  std::optional<pthread_t> last;
  {
    std::unique_lock lock(impl_->mu);
    auto ended = [this] { return impl_->threads == 0 && impl_->tunnels == 0; };
    if (!impl_->cv.wait_for(lock, std::chrono::milliseconds(std::max(terminate_wait_ms, 0)),
                            ended)) {
      lock.unlock();
      interrupt_all();  // contexts that were still being set up
      lock.lock();
      impl_->cv.wait(lock, ended);
    }
    last.swap(impl_->ended);
  }
  if (last) pthread_join(*last, nullptr);
  impl_->setups.clear();     // every one has left its loop
  impl_->listeners.clear();  // closes the listening sockets
  impl_->stop_event.Close();
  impl_->loops.reset();  // every tunnel of this server has ended
  impl_->active = false;
  impl_->stopping = false;
}

void TcpServer::ForEachContext(const std::function<void(ServerContext&)>& f) {
  std::scoped_lock lock(impl_->mu);
  for (auto& w : impl_->open) f(*w.ctx);
}

size_t TcpServer::ContextCount() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->open.size();
}

uint16_t TcpServer::BoundPort(size_t i) const {
  if (i >= impl_->listeners.size()) return 0;
  return LocalEndpoint(impl_->listeners[i].fd()).port();
}

// Starts a thread that begins by waiting for a connection. False (errno
// set) when the system has no thread to give or the server stops.
bool TcpServer::StartThread() {
  {
    std::scoped_lock lock(impl_->mu);
    if (impl_->stopping.load()) return false;
    ++impl_->threads;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max<size_t>(worker_stack_size, PTHREAD_STACK_MIN));
  pthread_t tid;
  const int err = pthread_create(&tid, &attr, &TcpServer::ThreadMain, this);
  pthread_attr_destroy(&attr);
  if (err == 0) return true;
  std::scoped_lock lock(impl_->mu);
  --impl_->threads;
  impl_->cv.notify_all();
  errno = err;
  return false;
}

void* TcpServer::ThreadMain(void* arg) {
  auto* server = static_cast<TcpServer*>(arg);
  server->RunThread();
  server->ThreadEnds();
  return nullptr;
}

// Waits for a connection and serves it, again and again, until it has
// waited kIdleWait for nothing while others wait too, or the server stops.
void TcpServer::RunThread() {
  while (Worker* w = NextConnection()) RunWorker(*w);
}

void TcpServer::ThreadEnds() {
  std::optional<pthread_t> previous;
  {
    std::scoped_lock lock(impl_->mu);
    previous = std::exchange(impl_->ended, pthread_self());
    --impl_->threads;
    impl_->cv.notify_all();
  }
  // Nothing of the server is touched from here on.
  if (previous) pthread_join(*previous, nullptr);
}

// Waiting threads sleep in accept() on a lone listening socket, or watch
// several through an epoll set of their own. Either way the kernel wakes one
// waiter per new connection, and the thread it wakes serves that connection
// itself: nothing is handed over. When the last waiter takes a connection it
// starts another waiter first, so that some thread always listens. Returns
// nullptr when the thread should end.
TcpServer::Worker* TcpServer::NextConnection() {
  for (;;) {
    {
      std::scoped_lock lock(impl_->mu);
      if (impl_->stopping.load() || impl_->waiting >= kMaxWaiting) return nullptr;
      ++impl_->waiting;
    }
    Endpoint peer;
    bool start_another = false;
    Socket accepted = WaitAndAccept(peer, start_another);  // no longer counted as waiting
    if (!accepted.valid()) return nullptr;  // stopping, or idle long enough
    // Without a thread to spare, connections wait in the listen queue until
    // a worker is free again.
    if (start_another) StartThread();
    if (Worker* w = Admit(std::move(accepted), peer)) return w;
  }
}

// An epoll set of the stop event and every listening socket, or an invalid
// one when the system has no descriptor to give.
Socket TcpServer::WaitSet() const {
  Socket ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep.valid()) return ep;
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.fd = impl_->stop_event.fd();
  if (::epoll_ctl(ep.fd(), EPOLL_CTL_ADD, stop.data.fd, &stop) != 0) return Socket();
  for (const Socket& l : impl_->listeners) {
    // Exclusive: a new connection wakes one waiting thread, not all. A
    // system without it wakes them all, which costs time but loses nothing.
    epoll_event e{};
    e.events = EPOLLIN | EPOLLEXCLUSIVE;
    e.data.fd = l.fd();
    if (::epoll_ctl(ep.fd(), EPOLL_CTL_ADD, l.fd(), &e) != 0) {
      e.events = EPOLLIN;
      if (errno != EINVAL || ::epoll_ctl(ep.fd(), EPOLL_CTL_ADD, l.fd(), &e) != 0) return Socket();
    }
  }
  return ep;
}

// Waits for the next connection and accepts it. Invalid when the server
// stops, or when this thread has waited long enough while others wait too.
// Either way the thread leaves the waiting count here, under the same lock
// as the decision, so that two threads giving up at once cannot both count
// on the other to stay.
Socket TcpServer::WaitAndAccept(Endpoint& peer, bool& last_waiter) {
  if (impl_->listeners.size() == 1) return AcceptAlone(peer, last_waiter);
  auto leave = [this] {
    std::scoped_lock lock(impl_->mu);
    --impl_->waiting;
    return Socket();
  };
  Socket ep = WaitSet();
  while (!ep.valid()) {
    // Out of descriptors: the thread stays, since it may be the only one
    // listening, and tries again a little later.
    if (BackOff() || impl_->stopping.load()) return leave();
    ep = WaitSet();
  }
  for (;;) {
    int timeout;
    {
      // The only waiter waits without end: an idle server does not wake.
      std::scoped_lock lock(impl_->mu);
      timeout = impl_->waiting > 1
                    ? static_cast<int>(std::chrono::milliseconds(kIdleWait).count())
                    : -1;
    }
    epoll_event events[4];
    const int n = ::epoll_wait(ep.fd(), events, 4, timeout);
    if (impl_->stopping.load()) return leave();
    if (n < 0 && errno != EINTR) return leave();
    if (n == 0) {
      std::scoped_lock lock(impl_->mu);
      if (impl_->waiting > 1) {  // others wait: this one ends
        --impl_->waiting;
        return Socket();
      }
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == impl_->stop_event.fd()) return leave();
      int err = 0;
      Socket s = AcceptOne(events[i].data.fd, peer, err);
      if (s.valid()) {
        std::scoped_lock lock(impl_->mu);
        last_waiter = --impl_->waiting == 0;
        return s;
      }
      // The pending connection keeps the socket readable: back off instead
      // of spinning until some descriptors are closed.
      if (Exhausted(err)) BackOff();
    }
  }
}

// The same for a server with one listening socket, whose waiting threads
// sleep in accept() itself: the kernel wakes one of them per connection, and
// no wait set is built and torn down per connection. Each accept() takes the
// socket's receive time-out as it starts: the only waiter waits without end,
// the others kIdleWait. Deactivate's shutdown of the socket wakes them all.
Socket TcpServer::AcceptAlone(Endpoint& peer, bool& last_waiter) {
  const int listen_fd = impl_->listeners.front().fd();
  for (;;) {
    {
      std::scoped_lock lock(impl_->mu);
      const bool alone = impl_->waiting == 1;
      if (alone != impl_->accept_waits_forever) {
        SetAcceptTimeout(listen_fd, alone ? std::chrono::milliseconds(0) : kIdleWait);
        impl_->accept_waits_forever = alone;
      }
    }
    int err = 0;
    Socket s = AcceptOne(listen_fd, peer, err);
    {
      std::scoped_lock lock(impl_->mu);
      if (s.valid()) {
        last_waiter = --impl_->waiting == 0;
        return s;  // Admit drops it if the server stops meanwhile
      }
      const bool timed_out = err == EAGAIN || err == EWOULDBLOCK;
      // Stopping; or waited long enough while others wait; or the socket
      // failed for good: this thread ends.
      if (impl_->stopping.load() || (timed_out && impl_->waiting > 1) ||
          !(timed_out || Exhausted(err))) {
        --impl_->waiting;
        return Socket();
      }
    }
    // The pending connection stays queued: back off instead of spinning
    // until some descriptors are closed.
    if (Exhausted(err)) BackOff();
  }
}

// Sleeps a little, or less when the server stops; true if it stops.
bool TcpServer::BackOff() const {
  pollfd p{impl_->stop_event.fd(), POLLIN, 0};
  return ::poll(&p, 1, 100) > 0;
}

// Creates and lists the context of a new connection, or refuses it. Several
// threads may admit at once: a place under the limit is reserved before the
// context is made, so that together they never exceed it.
TcpServer::Worker* TcpServer::Admit(Socket socket, const Endpoint& peer) {
  if (impl_->stopping.load()) return nullptr;
  bool over = false;
  {
    std::scoped_lock lock(impl_->mu);
    over = max_connections > 0 &&
           impl_->open.size() + impl_->admitting >= static_cast<size_t>(max_connections);
    if (!over) ++impl_->admitting;
  }
  if (over) {
    // Over the limit: no context and no event, only the component's refusal.
    Connection refused(std::move(socket), peer);
    int64_t answered = 0;
    refused.on_work = [&answered](WorkMode mode, int64_t n) {
      if (mode == WorkMode::Write) answered += n;
    };
    try {
      RefuseOverLimit(refused);
    } catch (...) {
    }
    refused.on_work = nullptr;
    try {
      if (OnOverLimit) OnOverLimit(refused, answered);
    } catch (...) {
    }
    return nullptr;
  }
  // Made in a list of its own and moved into the open list as it is.
  std::list<Worker> owned(1);
  Worker* w = &owned.front();
  try {
    w->ctx = MakeContext(std::make_unique<Connection>(std::move(socket), peer));
    ContextCreated(*w->ctx);
  } catch (...) {
    owned.clear();  // the component gave up on this connection before its worker
  }
  std::scoped_lock lock(impl_->mu);
  --impl_->admitting;
  if (owned.empty()) return nullptr;
  impl_->open.splice(impl_->open.end(), owned);
  w->pos = std::prev(impl_->open.end());
  return w;
}

namespace {

// Runs f; an error it throws, or hands back in `error`, ends the
// connection: the session learns why before the disconnect handler ends the
// record.
template <typename F>
void Guarded(ServerContext& ctx, std::exception_ptr& error, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    ctx.session.SetEnd(EndForError(e));  // classified here: no rethrow to look inside
    error = std::current_exception();
    return;
  } catch (...) {
    ctx.session.SetEnd(SessionEnd::kError);
    error = std::current_exception();
    return;
  }
  if (error) ctx.session.SetEnd(EndForError(error));
}

}  // namespace

void TcpServer::RunWorker(Worker& w) {
  ServerContext& ctx = *w.ctx;
  try {
    DoPrepare(ctx);
  } catch (...) {
    Close(w);  // e.g. a failed TLS handshake: ends silently
    return;
  }
  std::exception_ptr error;
  bool handed_over = false;
  Guarded(ctx, error, [&] {
    DoConnect(ctx);
    handed_over = Execute(w);
  });
  if (!handed_over) Finish(w, error);
}

// The execute steps until one returns false; true when one handed its
// tunnel to the event loops, which then own the rest of the connection.
bool TcpServer::Execute(Worker& w) {
  ServerContext& ctx = *w.ctx;
  while (!impl_->stopping.load()) {
    const bool more = DoExecute(ctx);
    if (ctx.pending_tunnel_) return HandOver(w);
    if (!more) break;
  }
  return false;
}

size_t TcpServer::BusyThreads() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->threads - impl_->waiting;
}

bool TcpServer::RunTunnel(ServerContext& ctx, Connection& other, const RelayOptions& options) {
  RelayOptions here = options;
  if (tunnels_on_loops) {
    // Set up on a loop: the tunnel stays there, a loop never relays on its
    // own thread's stack. Many connections at once: the loops take this one
    // now, so that a burst of new tunnels does not cost a thread each.
    if (impl_->setup_loop || BusyThreads() > kBusyThreadsForQuietWait) {
      ctx.pending_tunnel_ = std::make_unique<ServerContext::PendingTunnel>(
          ServerContext::PendingTunnel{&other, options, RelayResult{}, 0});
      return true;
    }
    here.quiet_ms = kQuietBeforeLoopsMs;
  }
  const RelayResult result = Relay(ctx.connection(), other, here);
  if (result.end == RelayEnd::Quiet) {
    ctx.pending_tunnel_ = std::make_unique<ServerContext::PendingTunnel>(
        ServerContext::PendingTunnel{&other, options, result, kQuietBeforeLoopsMs});
    return true;
  }
  if (std::exception_ptr error = TunnelEnded(ctx, other, result)) std::rethrow_exception(error);
  return false;
}

std::exception_ptr TcpServer::TunnelEnded(ServerContext&, Connection&, const RelayResult& result) {
  return result.error;
}

// The execute step has returned: nothing on this thread uses the context
// any more, and the loops may end the tunnel (and the connection) at once.
bool TcpServer::HandOver(Worker& w) {
  ServerContext& ctx = *w.ctx;
  const std::unique_ptr<ServerContext::PendingTunnel> pending = std::move(ctx.pending_tunnel_);
  {
    std::scoped_lock lock(impl_->mu);
    ++impl_->tunnels;
  }
  try {
    // Two pointers: the callback needs no allocation of its own.
    Connection* other = pending->other;
    StartTunnel(
        ctx.connection(), *other, pending->options,
        [&w, other](const RelayResult& result) {
          w.ctx->server().AfterTunnel(w, *other, result);
        },
        pending->so_far, pending->quiet_ms);
  } catch (...) {
    {
      std::scoped_lock lock(impl_->mu);
      --impl_->tunnels;
    }
    // No loop to take it: the tunnel runs here after all.
    const RelayResult result = Relay(ctx.connection(), *pending->other, pending->options);
    if (std::exception_ptr error = TunnelEnded(ctx, *pending->other, result))
      std::rethrow_exception(error);
    return Execute(w);
  }
  return true;
}

// On the loop's thread: the connection's life goes on where the execute
// step that started the tunnel left it. The steps after a tunnel do not
// wait: its end has closed the client's side.
void TcpServer::AfterTunnel(Worker& w, Connection& other, const RelayResult& result) {
  ServerContext& ctx = *w.ctx;
  std::exception_ptr error;
  bool handed_over = false;
  Guarded(ctx, error, [&] {
    error = TunnelEnded(ctx, other, result);
    if (!error) handed_over = Execute(w);
  });
  if (!handed_over) Finish(w, error);
  // The last touch of the server: Deactivate may return from here on.
  std::scoped_lock lock(impl_->mu);
  --impl_->tunnels;
  impl_->cv.notify_all();
}

// The end of a connection that got through its preparation: the disconnect
// handler, then the exception handler with the error that ended it.
void TcpServer::Finish(Worker& w, std::exception_ptr error) {
  ServerContext& ctx = *w.ctx;
  try {
    DoDisconnect(ctx);
  } catch (...) {
    if (!error) error = std::current_exception();
  }
  if (const NetError* usual = UsualEnd(error)) {
    try {
      DoException(ctx, *usual);
    } catch (...) {
    }
  } else if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      try {
        DoException(ctx, e);
      } catch (...) {
      }
    } catch (...) {
      try {
        DoException(ctx, std::runtime_error("Unknown error"));
      } catch (...) {
      }
    }
  }
  Close(w);
}

void TcpServer::Close(Worker& w) {
  try {
    w.ctx->connection().Disconnect();
  } catch (...) {
  }
  // Leave the list first, so that nobody interrupts a closed descriptor,
  // then free the context (and its socket) outside the lock.
  std::list<Worker> gone;
  std::scoped_lock lock(impl_->mu);
  gone.splice(gone.end(), impl_->open, w.pos);
}

std::unique_ptr<ServerContext> TcpServer::MakeContext(std::unique_ptr<Connection> c) {
  return std::make_unique<ServerContext>(*this, std::move(c));
}

void TcpServer::ContextCreated(ServerContext& ctx) {
  if (OnContextCreated) OnContextCreated(ctx);
}

void TcpServer::DoPrepare(ServerContext& ctx) {
  if (OnPrepare) OnPrepare(ctx);
}

void TcpServer::DoConnect(ServerContext& ctx) {
  if (OnConnect) OnConnect(ctx);
}

void TcpServer::DoDisconnect(ServerContext& ctx) {
  if (OnDisconnect) OnDisconnect(ctx);
}

void TcpServer::DoException(ServerContext& ctx, const std::exception& e) {
  if (OnException) OnException(ctx, e);
}

void TcpServer::RefuseOverLimit(Connection&) {}

Endpoint TcpServer::StartOutbound(ServerContext&, int&) {
  throw std::logic_error("StartOutbound: the server sets up on threads");
}

void TcpServer::OutboundReady(ServerContext&, std::unique_ptr<Connection>, std::exception_ptr) {
  throw std::logic_error("OutboundReady: the server sets up on threads");
}

// --- set-up on the event loops ---

// What accepts, sets up and connects for a server on one event loop's
// thread: the listening sockets, every connect in progress and the client
// it is for, watched in the loop's own epoll set. Nothing here waits; each
// tunnel starts on the same loop as soon as its connect has ended, with no
// other thread to wake.
class TcpServer::SetupLoop : public LoopGuest {
 public:
  explicit SetupLoop(TcpServer& server) : server_(server), impl_(*server.impl_) {}

  // The stop event and the listening sockets. Each loop has a set-up of
  // its own on the same listening sockets: a new connection wakes one.
  void Attached(int epoll_fd) override {
    ep_ = epoll_fd;
    listener_tags_.reserve(impl_.listeners.size());
    for (const Socket& l : impl_.listeners) listener_tags_.push_back(MakeTag(Tag::kListener, l.fd()));
    // Without them this loop only fails to accept; the others go on. A
    // failed registration is tried again as after running out of descriptors.
    if (!Watch(ep_, EPOLL_CTL_ADD, impl_.stop_event.fd(), EPOLLIN, stop_tag_))
      stop_watched_ = false;
    if (!WatchListeners()) paused_until_ = Clock::now() + kAcceptPause;
  }

  void Ready(LoopGuest::Tag& base, uint32_t events) override {
    Tag& tag = static_cast<Tag&>(base);
    switch (tag.kind) {
      case Tag::kStop: break;  // read after the round
      case Tag::kListener: AcceptSome(tag.fd); break;
      case Tag::kOutbound: Connected(*tag.connect, events); break;
      case Tag::kClient: ClientEvent(*tag.connect, events); break;
    }
  }

  // False once the server stops: every connect still waiting has then
  // ended as interrupted, and nothing of this set-up is watched any more.
  bool AfterRound() override {
    if (impl_.stopping.load()) {
      while (!waiting_.empty()) Fail(waiting_.front(), NotConnectedError());
      gone_.clear();
      if (!paused_until_) UnwatchListeners();
      if (stop_watched_) Unwatch(ep_, impl_.stop_event.fd());
      return false;
    }
    Expire();
    ResumeAccepting();
    gone_.clear();  // no event of this round points at them any more
    return true;
  }

  int NextTimeoutMs() const override {
    std::optional<Clock::time_point> next;
    if (!deadlines_.empty()) next = deadlines_.begin()->first;
    if (paused_until_ && (!next || *paused_until_ < *next)) next = paused_until_;
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
  }

  // The loop is done with this one: Deactivate may go on.
  void Left() override {
    std::scoped_lock lock(impl_.mu);
    --impl_.threads;
    impl_.cv.notify_all();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Connect;
  struct Tag : LoopGuest::Tag {
    enum Kind { kStop, kListener, kOutbound, kClient } kind = kStop;
    int fd = -1;
    Connect* connect = nullptr;
  };
  Tag MakeTag(Tag::Kind kind, int fd = -1) {
    Tag t;
    t.guest = this;
    t.kind = kind;
    t.fd = fd;
    return t;
  }
  // A connection whose outbound connect is under way.
  struct Connect {
    Worker* w = nullptr;
    Socket socket;
    Endpoint to;
    Tag outbound_tag;
    Tag client_tag;
    std::optional<std::multimap<Clock::time_point, Connect*>::iterator> due;
    std::list<Connect>::iterator self;
  };

  // Exclusive: a new connection wakes one loop, not all. A system without
  // it wakes them all, which costs time but loses nothing.
  bool WatchListeners() {
    for (Tag& t : listener_tags_) {
      if (!Watch(ep_, EPOLL_CTL_ADD, t.fd, EPOLLIN | EPOLLEXCLUSIVE, t) &&
          !Watch(ep_, EPOLL_CTL_ADD, t.fd, EPOLLIN, t) && errno != EEXIST) {
        UnwatchListeners();
        return false;
      }
    }
    return true;
  }

  void UnwatchListeners() {
    for (Tag& t : listener_tags_) Unwatch(ep_, t.fd);
  }

  // A batch at most, so that connects that ended get their turn. The batch
  // grows while every accept finds a connection and shrinks when one finds
  // none: one connection at a time costs no accept that comes back empty
  // (the listening socket stays ready while more wait), a burst costs few
  // rounds.
  void AcceptSome(int listen_fd) {
    for (size_t i = 0; i < accept_batch_; ++i) {
      Endpoint peer;
      int err = 0;
      Socket s = AcceptOne(listen_fd, peer, err);
      if (!s.valid()) {
        accept_batch_ = std::max<size_t>(1, accept_batch_ / 2);
        if (Exhausted(err)) PauseAccepting();
        return;
      }
      if (Worker* w = server_.Admit(std::move(s), peer)) SetUp(*w);
    }
    accept_batch_ = std::min<size_t>(kMaxAcceptBatch, accept_batch_ * 2);
  }

  // The pending connections stay queued until some descriptors are closed:
  // the listening sockets are not watched for a moment instead of spinning.
  void PauseAccepting() {
    UnwatchListeners();
    paused_until_ = Clock::now() + kAcceptPause;
  }

  void ResumeAccepting() {
    if (!paused_until_ || Clock::now() < *paused_until_) return;
    paused_until_.reset();
    if (!WatchListeners()) paused_until_ = Clock::now() + kAcceptPause;
  }

  // The steps before the connect, and the connect's start.
  void SetUp(Worker& w) {
    ServerContext& ctx = *w.ctx;
    try {
      server_.DoPrepare(ctx);
    } catch (...) {
      server_.Close(w);  // ends silently, as on a thread
      return;
    }
    std::exception_ptr error;
    Endpoint to;
    int timeout_ms = -1;
    bool started = false;
    Guarded(ctx, error, [&] {
      to = server_.StartOutbound(ctx, timeout_ms);
      started = true;
    });
    if (!started) {
      server_.Finish(w, error);
      return;
    }
    Socket s;
    try {
      if (ctx.connection().Interrupted()) throw NotConnected();
      s = BeginConnect(to);
    } catch (...) {
      Ready(w, nullptr, std::current_exception());
      return;
    }
    // A connect within this host has often ended already: no wait to set.
    pollfd p{s.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 0) > 0) {
      Finished(w, std::move(s), to, p.revents);
      return;
    }
    Connect& c = waiting_.emplace_back();
    c.self = std::prev(waiting_.end());
    c.w = &w;
    c.socket = std::move(s);
    c.to = to;
    c.outbound_tag = MakeTag(Tag::kOutbound);
    c.client_tag = MakeTag(Tag::kClient);
    c.outbound_tag.connect = c.client_tag.connect = &c;
    // The client's socket asks for no event: its errors and hang-ups (an
    // interrupt's shutdown among them) are always reported, while its data
    // or a half-close must not end the wait.
    if (!Watch(ep_, EPOLL_CTL_ADD, c.socket.fd(), EPOLLOUT, c.outbound_tag) ||
        !Watch(ep_, EPOLL_CTL_ADD, ctx.connection().fd(), 0, c.client_tag)) {
      const int err = errno;
      try {
        ThrowSystemError(err);
      } catch (...) {
        Fail(c, std::current_exception());
      }
      return;
    }
    if (timeout_ms >= 0)
      c.due = deadlines_.emplace(Clock::now() + std::chrono::milliseconds(timeout_ms), &c);
  }

  void Connected(Connect& c, uint32_t events) {
    if (c.w == nullptr) return;  // ended earlier in this round
    Worker& w = *Leave(c);
    Finished(w, std::move(c.socket), c.to, static_cast<short>(events));
  }

  void ClientEvent(Connect& c, uint32_t events) {
    if (c.w == nullptr) return;
    if (c.w->ctx->connection().Interrupted() || (events & (EPOLLERR | EPOLLHUP)) != 0)
      Fail(c, NotConnectedError());
  }

  void Expire() {
    const auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      Connect& c = *deadlines_.begin()->second;
      Fail(c, std::make_exception_ptr(ConnectTimedOut()));
    }
  }

  void Fail(Connect& c, std::exception_ptr error) {
    Worker& w = *Leave(c);
    Ready(w, nullptr, std::move(error));
  }

  // Out of the epoll set and the waiting list (freed after the round).
  Worker* Leave(Connect& c) {
    Worker* w = std::exchange(c.w, nullptr);
    if (c.socket.valid()) Unwatch(ep_, c.socket.fd());
    Unwatch(ep_, w->ctx->connection().fd());
    if (c.due) deadlines_.erase(*c.due);
    gone_.splice(gone_.end(), waiting_, c.self);
    return w;
  }

  void Finished(Worker& w, Socket s, const Endpoint& to, short revents) {
    std::unique_ptr<Connection> outbound;
    try {
      outbound = EndConnect(std::move(s), to, revents);
    } catch (...) {
      Ready(w, nullptr, std::current_exception());
      return;
    }
    Ready(w, std::move(outbound), nullptr);
  }

  // The rest of the set-up and the execute steps, which hand the tunnel to
  // the loops; a connection that ends here ends as on a thread.
  void Ready(Worker& w, std::unique_ptr<Connection> outbound, std::exception_ptr connect_error) {
    ServerContext& ctx = *w.ctx;
    std::exception_ptr error;
    bool handed_over = false;
    Guarded(ctx, error, [&] {
      server_.OutboundReady(ctx, std::move(outbound), connect_error);
      handed_over = server_.Execute(w);
    });
    if (!handed_over) server_.Finish(w, error);
  }

  static constexpr std::chrono::milliseconds kAcceptPause{100};
  static constexpr size_t kMaxAcceptBatch = 64;

  TcpServer& server_;
  Impl& impl_;
  int ep_ = -1;  // the loop's
  size_t accept_batch_ = 1;
  Tag stop_tag_ = MakeTag(Tag::kStop);
  bool stop_watched_ = true;
  std::vector<Tag> listener_tags_;
  std::list<Connect> waiting_;
  std::list<Connect> gone_;
  std::multimap<Clock::time_point, Connect*> deadlines_;
  std::optional<Clock::time_point> paused_until_;
};

// One set-up per event loop, each counted as a thread until it has left.
void TcpServer::StartSetupLoops() {
  const size_t n = LoopCount();
  try {
    for (size_t i = 0; i < n; ++i) {
      impl_->setups.push_back(std::make_unique<SetupLoop>(*this));
      {
        std::scoped_lock lock(impl_->mu);
        ++impl_->threads;
      }
      try {
        AddGuest(i, *impl_->setups.back());
      } catch (...) {
        std::scoped_lock lock(impl_->mu);
        --impl_->threads;
        throw;
      }
    }
  } catch (...) {
    Deactivate();  // the ones that started leave again
    throw;
  }
}

}  // namespace qv::net
