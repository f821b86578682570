// Thread-per-connection TCP server: accepting threads, workers with small
// stacks, and the locked list of open contexts.
#include "net/tcp_server.h"

#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <list>
#include <stdexcept>
#include <thread>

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
  std::list<std::unique_ptr<Worker>>::iterator pos;
};

// A worker thread. Between connections it parks for a while, so that a busy
// server does not pay for a thread's start and end on every connection.
struct TcpServer::WorkerThread {
  TcpServer* server = nullptr;
  Worker* job = nullptr;  // guarded by mu: the connection handed to it
  std::condition_variable wake;
};

namespace {

struct Listener {
  Socket socket;
  std::thread thread;
};

void WriteEvent(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

Socket Listen(const Binding& b, int backlog) {
  const bool v6 = b.family == IPVersion::V6;
  std::optional<Endpoint> ep =
      b.ip.empty() ? MakeEndpoint(v6 ? "::" : "0.0.0.0", b.port, b.family)
                   : MakeEndpoint(b.ip, b.port, b.family);
  if (!ep) throw NetError("Invalid IP address: " + b.ip, EINVAL);
  Socket s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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

}  // namespace

// Lock order: the list lock (mu) may be held while callers of ForEachContext
// take their own counters' locks, never the other way round.
struct TcpServer::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::list<std::unique_ptr<Worker>> open;  // guarded by mu
  std::vector<pthread_t> finished;          // guarded by mu: ended, not yet joined
  std::vector<WorkerThread*> parked;        // guarded by mu: idle, waiting for a job
  size_t threads = 0;                       // guarded by mu: worker threads alive

  std::vector<Listener> listeners;  // main thread only
  // The listening descriptors, for workers that take the next connection
  // themselves; they stay open until every worker has ended.
  std::vector<int> listen_fds;
  Socket stop_event;                // readable once deactivation starts
  Socket reap_event;                // a worker has ended and wants joining
  std::atomic<bool> active{false};
  std::atomic<bool> stopping{false};
};

TcpServer::TcpServer() : impl_(std::make_unique<Impl>()) {}

TcpServer::~TcpServer() { Deactivate(); }

bool TcpServer::active() const { return impl_->active.load(); }

void TcpServer::Activate() {
  if (impl_->active.load()) return;
  std::vector<Listener> listeners;
  for (const Binding& b : bindings) listeners.push_back(Listener{Listen(b, listen_queue), {}});
  Socket stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Socket reap(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.valid() || !reap.valid()) ThrowSystemError(errno);
  impl_->stop_event = std::move(stop);
  impl_->reap_event = std::move(reap);
  impl_->listeners = std::move(listeners);
  impl_->listen_fds.clear();
  for (const Listener& l : impl_->listeners) impl_->listen_fds.push_back(l.socket.fd());
  impl_->stopping = false;
  impl_->active = true;
  for (size_t i = 0; i < impl_->listeners.size(); ++i)
    impl_->listeners[i].thread = std::thread([this, i] { AcceptLoop(i); });
}

void TcpServer::Deactivate() {
  if (!impl_->active.load()) return;
  impl_->stopping = true;
  // Refuses new peers at once, while the descriptors stay valid for
  // workers that may still try to accept on them.
  for (Listener& l : impl_->listeners) ::shutdown(l.socket.fd(), SHUT_RDWR);
  WriteEvent(impl_->stop_event.fd());
  for (Listener& l : impl_->listeners)
    if (l.thread.joinable()) l.thread.join();

  auto interrupt_all = [this] {
    std::scoped_lock lock(impl_->mu);
    for (auto& w : impl_->open) w->ctx->Interrupt();
  };
  interrupt_all();
  {
    std::unique_lock lock(impl_->mu);
    for (WorkerThread* t : impl_->parked) t->wake.notify_one();  // they see stopping
    auto ended = [this] { return impl_->threads == 0; };
    if (!impl_->cv.wait_for(lock, std::chrono::milliseconds(std::max(terminate_wait_ms, 0)),
                            ended)) {
      lock.unlock();
      interrupt_all();  // contexts that were still being set up
      lock.lock();
      impl_->cv.wait(lock, ended);
    }
  }
  ReapFinished();
  impl_->listen_fds.clear();
  impl_->listeners.clear();  // closes the listening sockets
  impl_->stop_event.Close();
  impl_->reap_event.Close();
  impl_->active = false;
  impl_->stopping = false;
}

void TcpServer::ForEachContext(const std::function<void(ServerContext&)>& f) {
  std::scoped_lock lock(impl_->mu);
  for (auto& w : impl_->open) f(*w->ctx);
}

size_t TcpServer::ContextCount() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->open.size();
}

uint16_t TcpServer::BoundPort(size_t i) const {
  if (i >= impl_->listeners.size()) return 0;
  return LocalEndpoint(impl_->listeners[i].socket.fd()).port();
}

void TcpServer::ReapFinished() {
  std::vector<pthread_t> done;
  {
    std::scoped_lock lock(impl_->mu);
    done.swap(impl_->finished);
  }
  for (pthread_t t : done) pthread_join(t, nullptr);
}

namespace {
// One pending connection from a listening socket, or an invalid socket when
// none is waiting. Out of descriptors or memory shows as `exhausted`.
Socket AcceptOne(int listen_fd, Endpoint& peer, bool& exhausted) {
  for (;;) {
    peer.length = sizeof peer.storage;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer.storage), &peer.length,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return Socket(fd);
    if (errno == EINTR || errno == ECONNABORTED) continue;  // one peer gave up
    exhausted = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    return Socket();
  }
}
}  // namespace

void TcpServer::AcceptLoop(size_t index) {
  const int listen_fd = impl_->listeners[index].socket.fd();
  for (;;) {
    pollfd p[3] = {{impl_->stop_event.fd(), POLLIN, 0},
                   {impl_->reap_event.fd(), POLLIN, 0},
                   {listen_fd, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents != 0) return;
    if (p[1].revents != 0) {
      uint64_t n;
      if (::read(impl_->reap_event.fd(), &n, sizeof n) > 0) ReapFinished();
    }
    if (p[2].revents == 0) continue;
    // Takes what is queued, not only one: a busy server wakes less often.
    for (int i = 0; i < kAcceptBatch && !impl_->stopping.load(); ++i) {
      Endpoint peer;
      bool exhausted = false;
      Socket s = AcceptOne(listen_fd, peer, exhausted);
      if (!s.valid()) {
        if (exhausted) {
          // The pending connection keeps the socket readable: back off
          // instead of spinning until some descriptors are closed.
          pollfd stop{impl_->stop_event.fd(), POLLIN, 0};
          ::poll(&stop, 1, 100);
        }
        break;
      }
      if (Worker* w = Admit(std::move(s), peer)) Dispatch(w);
    }
  }
}

// A finishing worker takes the next waiting connection itself, which spares
// the hand-over from the accepting thread while connections queue up.
TcpServer::Worker* TcpServer::AcceptQueued() {
  for (int fd : impl_->listen_fds) {
    if (impl_->stopping.load()) return nullptr;
    Endpoint peer;
    bool exhausted = false;
    Socket s = AcceptOne(fd, peer, exhausted);
    if (!s.valid()) continue;
    if (Worker* w = Admit(std::move(s), peer)) return w;
  }
  return nullptr;
}

// Creates and lists the context of a new connection, or refuses it.
TcpServer::Worker* TcpServer::Admit(Socket socket, const Endpoint& peer) {
  if (impl_->stopping.load()) return nullptr;
  if (max_connections > 0 && ContextCount() >= static_cast<size_t>(max_connections)) {
    // Over the limit: no context and no event, only the component's refusal.
    Connection refused(std::move(socket));
    try {
      RefuseOverLimit(refused);
    } catch (...) {
    }
    return nullptr;
  }
  std::unique_ptr<ServerContext> ctx;
  try {
    ctx = MakeContext(std::make_unique<Connection>(std::move(socket), peer));
    ContextCreated(*ctx);
  } catch (...) {
    return nullptr;  // the component gave up on this connection before its worker
  }
  auto owned = std::make_unique<Worker>();
  owned->ctx = std::move(ctx);
  Worker* w = owned.get();
  std::scoped_lock lock(impl_->mu);
  impl_->open.push_back(std::move(owned));
  w->pos = std::prev(impl_->open.end());
  return w;
}

// Hands a listed connection to a parked worker thread, or to a new one.
void TcpServer::Dispatch(Worker* w) {
  {
    std::scoped_lock lock(impl_->mu);
    if (!impl_->parked.empty()) {
      // Notified under the lock: once it has its job, the thread may finish
      // it and end before a late notification would reach it.
      WorkerThread* t = impl_->parked.back();
      impl_->parked.pop_back();
      t->job = w;
      t->wake.notify_one();
      return;
    }
    ++impl_->threads;
  }

  auto thread = std::make_unique<WorkerThread>();
  thread->server = this;
  thread->job = w;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max<size_t>(worker_stack_size, PTHREAD_STACK_MIN));
  pthread_t tid;
  int err = pthread_create(&tid, &attr, &TcpServer::WorkerMain, thread.get());
  pthread_attr_destroy(&attr);
  if (err == 0) {
    thread.release();  // the thread owns itself
    return;
  }
  // No thread for it: drop the connection as if it had never been listed.
  std::list<std::unique_ptr<Worker>> gone;
  std::scoped_lock lock(impl_->mu);
  gone.splice(gone.end(), impl_->open, w->pos);
  --impl_->threads;
  impl_->cv.notify_all();
}

void* TcpServer::WorkerMain(void* arg) {
  std::unique_ptr<WorkerThread> self(static_cast<WorkerThread*>(arg));
  self->server->RunThread(*self);
  return nullptr;
}

// Serves the connection it was started for, then parks and serves whatever
// it is handed next, until it has idled for kParkedIdle or the server stops.
void TcpServer::RunThread(WorkerThread& self) {
  for (;;) {
    RunWorker(*self.job);
    if (Worker* next = AcceptQueued()) {
      self.job = next;  // nobody else knows this thread while it is not parked
      continue;
    }
    std::unique_lock lock(impl_->mu);
    self.job = nullptr;
    if (impl_->stopping.load() || impl_->parked.size() >= kMaxParked) break;
    impl_->parked.push_back(&self);
    self.wake.wait_for(lock, kParkedIdle,
                       [&] { return self.job != nullptr || impl_->stopping.load(); });
    if (self.job == nullptr) {
      auto& parked = impl_->parked;
      parked.erase(std::find(parked.begin(), parked.end(), &self));
      break;
    }
  }
  // The accepting thread joins us; Deactivate joins whatever is left. The
  // event is written under the lock: once no thread is left, Deactivate may
  // close it.
  std::scoped_lock lock(impl_->mu);
  impl_->finished.push_back(pthread_self());
  WriteEvent(impl_->reap_event.fd());
  --impl_->threads;
  impl_->cv.notify_all();
}

void TcpServer::RunWorker(Worker& w) {
  ServerContext& ctx = *w.ctx;
  bool prepared = true;
  try {
    DoPrepare(ctx);
  } catch (...) {
    prepared = false;  // e.g. a failed TLS handshake: ends silently
  }
  if (prepared) {
    std::exception_ptr error;
    try {
      DoConnect(ctx);
      while (!impl_->stopping.load() && DoExecute(ctx)) {
      }
    } catch (...) {
      error = std::current_exception();
    }
    try {
      DoDisconnect(ctx);
    } catch (...) {
      if (!error) error = std::current_exception();
    }
    if (error) {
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
  }
  try {
    ctx.connection().Disconnect();
  } catch (...) {
  }

  // Leave the list first, so that nobody interrupts a closed descriptor,
  // then free the context (and its socket) outside the lock.
  std::list<std::unique_ptr<Worker>> gone;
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

}  // namespace qv::net
