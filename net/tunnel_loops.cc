// The event loops of established tunnels. Each loop thread owns its tunnels
// outright: only it reads, writes and changes their state; other threads
// hand tunnels in through a locked inbox, and reach a running one only
// through Connection::Interrupt(), whose shutdown the loop sees as an event.
//
// A tunnel moves at most one round (the chunk) each way per wake-up and
// waits level-triggered, so a busy tunnel cannot starve the others on its
// loop. Bytes a side does not take at once wait in that direction's own
// buffer (or its pipe), and the source is not read again until they are
// gone: memory per tunnel stays bounded by one round, and a quiet tunnel
// holds no buffer at all.
//
// TLS sides take part with non-blocking OpenSSL: a TLS read may first have
// to write (and a write to read), so a side waits for whatever its TLS step
// asked for, and any event of a TLS side moves both of its directions.
// Bytes OpenSSL has already decrypted are invisible to epoll: a tunnel that
// leaves some behind is pumped again after the next look at the events.
#include "net/tunnel_loops.h"

#include <fcntl.h>  // splice
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "net/idle_memory.h"

namespace qv::net {

namespace {

using Clock = std::chrono::steady_clock;

// How long a loop without tunnels keeps its thread.
constexpr int kLoopIdleMs = 2000;
// Marks a guest in an epoll event's data (tunnel sides are aligned).
constexpr uint64_t kGuestTag = 1;
// Empty pipes a loop with tunnels keeps for the next bulk direction.
constexpr size_t kSparePipes = 16;
// Rounds one direction may take on one event while each fills its chunk,
// when that event is the loop's only one: fewer waits for a bulk stream.
// With others ready, each gets one round a turn.
constexpr int kRoundsPerEvent = 4;

struct Pipe {
  Socket read;
  Socket write;
};

}  // namespace

// The few private parts of a connection a loop needs: its input buffer,
// its hooks and its non-blocking system calls.
class TunnelIo {
 public:
  static bool Plain(const Connection& c) { return c.ssl_ == nullptr; }
  // Plain bytes OpenSSL decrypted and holds: no event will tell of them.
  static bool HasDecrypted(const Connection& c) {
    return c.ssl_ != nullptr && SSL_pending(c.ssl_) > 0;
  }
  // What the side must become for the read that found nothing to go on.
  static uint32_t ReadWait(const Connection& c) {
    return c.read_wait_ == POLLOUT ? EPOLLOUT : EPOLLIN;
  }
  static std::string_view Buffered(const Connection& c) {
    return std::string_view(c.input_).substr(c.input_pos_);
  }
  static void Consume(Connection& c, size_t n) { c.Consume(n); }
  // Returns the chunk of one read into the scratch.
  static size_t ReadChunk(const Connection& c, size_t max) {
    return std::min({c.recv_chunk_, kScratchSize, max});
  }
  static size_t SpliceChunk(const Connection& c, size_t max) {
    return std::min(c.recv_chunk_set_ ? c.recv_chunk_ : Connection::kSplicePipeSize, max);
  }

  // One read without waiting; 0 when nothing came (PeerClosed() tells an
  // end). Under TLS a read gives one record at most: the round goes on
  // while records come.
  static size_t Read(Connection& c, char* buf, size_t n) {
    c.CheckOpen();
    if (c.peer_closed_) return 0;
    c.read_wait_ = 0;
    size_t got = c.RawRead(buf, n, 0);
    while (c.ssl_ != nullptr && got > 0 && got < n) {
      const size_t more = c.RawRead(buf + got, n - got, 0);
      if (more == 0) break;
      got += more;
    }
    if (got > 0) Received(c, buf, got);
    return got;
  }
  static void Received(Connection& c, const char* data, size_t n) {
    if (c.on_receive) c.on_receive(data, n);
    if (c.on_work) c.on_work(WorkMode::Read, static_cast<int64_t>(n));
  }

  // Sends what the socket takes now, in pieces of at most the connection's
  // send chunk; returns how much it took. When it did not take everything,
  // `wait` tells what the side must become for the rest (EPOLLOUT, or
  // EPOLLIN when TLS must read first); a TLS rest must come again as it is.
  static size_t Send(Connection& c, const char* data, size_t n, uint32_t& wait) {
    c.CheckOpen();
    size_t done = 0;
    short blocked = POLLOUT;
    while (done < n) {
      const size_t piece = c.send_chunk_ > 0 ? std::min(c.send_chunk_, n - done) : n - done;
      const size_t r = c.WriteSome(data + done, piece, blocked);
      if (r == 0) break;
      done += r;
    }
    wait = blocked == POLLIN ? EPOLLIN : EPOLLOUT;
    Sent(c, done);
    return done;
  }
  static void Sent(Connection& c, size_t n) {
    if (c.on_work && n > 0) c.on_work(WorkMode::Write, static_cast<int64_t>(n));
  }

  // Socket into pipe, at most max; 0 when nothing came (PeerClosed() tells).
  static size_t SpliceIn(Connection& c, int pipe_write, size_t max) {
    c.CheckOpen();
    for (;;) {
      const ssize_t r =
          ::splice(c.fd(), nullptr, pipe_write, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (r > 0) {
        Received(c, nullptr, static_cast<size_t>(r));
        return static_cast<size_t>(r);
      }
      if (r == 0) {
        if (c.interrupted_.load()) throw NotConnected();
        c.peer_closed_ = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      Failed(c, errno);
    }
  }
  // Pipe into socket, at most n; returns how much the socket took.
  static size_t SpliceOut(Connection& c, int pipe_read, size_t n) {
    c.CheckOpen();
    size_t done = 0;
    while (done < n) {
      const size_t want = n - done;
      const size_t piece = c.send_chunk_ > 0 ? std::min(want, c.send_chunk_) : want;
      const ssize_t w = ::splice(pipe_read, nullptr, c.fd(), nullptr, piece,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) Failed(c, errno);
      break;
    }
    Sent(c, done);
    return done;
  }

  // What a connection kept from its handshake and its time on a thread: its
  // own splice pipe (empty after any relay round) and the room its input
  // buffer grew to.
  static void Slim(Connection& c) {
    if (c.piped_ == 0) {
      c.pipe_read_.Close();
      c.pipe_write_.Close();
      c.bulk_ = false;
    }
    if (c.InputSize() == 0) {
      std::string().swap(c.input_);
      c.input_pos_ = 0;
    }
  }

  [[noreturn]] static void Failed(const Connection& c, int err) {
    if (c.interrupted_.load()) throw NotConnected();
    ThrowSystemError(err);
  }
};

namespace {

struct Tunnel;

// One socket of a tunnel as the loop's epoll set knows it.
struct Side {
  Tunnel* tunnel = nullptr;
  Connection* c = nullptr;
  uint32_t mask = 0;        // events asked for while registered
  bool registered = false;  // in the epoll set
  bool hung_up = false;     // reported a hang-up
};

// One direction: bytes read from `from`, written to `to`.
struct Way {
  Side* from = nullptr;
  Side* to = nullptr;
  const RelayDirection* dir = nullptr;
  bool* from_ended = nullptr;  // the result's flag for `from`
  bool* to_ended = nullptr;
  std::string pending;  // read, not yet taken by `to`
  size_t pending_off = 0;
  std::unique_ptr<Pipe> pipe;  // bulk: bytes stay in the kernel
  size_t piped = 0;            // in the pipe, not yet taken by `to`
  bool bulk = false;
  bool eof = false;  // an end of data came from `from`
  bool full = false;  // the last round read all it asked for
  uint32_t write_wait = EPOLLOUT;  // what `to` must become to take what waits

  // Bytes the source's TLS holds while this direction could take them.
  bool MoreInside() const { return !eof && !Waiting() && TunnelIo::HasDecrypted(*from->c); }

  bool Waiting() const { return piped > 0 || pending_off < pending.size(); }
};

struct Tunnel {
  Side a;
  Side b;
  // The hooks, only when some are set: most tunnels have none, and a quiet
  // tunnel's every byte counts.
  std::unique_ptr<RelayOptions> hooks;
  int idle_ms = 0;
  size_t chunk = SIZE_MAX;
  Way forward;
  Way backward;
  std::function<void(const RelayResult&)> done;
  RelayResult result;
  bool finished = false;
  bool again = false;  // to be pumped after the next look at the events
  int quiet_ms = 0;  // nothing moved for this long before the loop took it
  // Idle time-out: tunnels of one idle time in the order they last moved.
  Clock::time_point last_moved;
  std::list<Tunnel*>* idle_list = nullptr;
  std::list<Tunnel*>::iterator idle_pos;
  std::list<std::unique_ptr<Tunnel>>::iterator self;

  Tunnel(Connection& ca, Connection& cb, const RelayOptions& o,
         std::function<void(const RelayResult&)> d, const RelayResult& so_far, int quiet)
      : idle_ms(o.idle_ms), done(std::move(d)), quiet_ms(quiet) {
    static const RelayDirection kNone;
    const bool any = o.a_to_b.on_moved || o.a_to_b.filter || o.b_to_a.on_moved || o.b_to_a.filter;
    if (any) hooks = std::make_unique<RelayOptions>(o);
    a = Side{this, &ca};
    b = Side{this, &cb};
    chunk = o.chunk > 0 ? o.chunk : SIZE_MAX;
    forward.from = &a;
    forward.to = &b;
    forward.dir = hooks ? &hooks->a_to_b : &kNone;
    forward.from_ended = &result.a_ended;
    forward.to_ended = &result.b_ended;
    backward.from = &b;
    backward.to = &a;
    backward.dir = hooks ? &hooks->b_to_a : &kNone;
    backward.from_ended = &result.b_ended;
    backward.to_ended = &result.a_ended;
    // Where the relay before this one left off.
    result.a_ended = forward.eof = so_far.a_ended;
    result.b_ended = backward.eof = so_far.b_ended;
    result.a_ended_first = so_far.a_ended_first;
    result.b_ended_first = so_far.b_ended_first;
  }
  Way& From(Side& s) { return &s == &a ? forward : backward; }
  Way& To(Side& s) { return &s == &a ? backward : forward; }
  bool Interrupted() const { return a.c->Interrupted() || b.c->Interrupted(); }
};

// A loop's thread runs while it has tunnels, and ends with its descriptors
// after kLoopIdleMs without any: the next tunnel starts it again.
class Loop {
 public:
  Loop() = default;
  ~Loop() {
    {
      std::scoped_lock lock(mu_);
      stop_ = true;
      if (running_) Wake();
    }
    std::scoped_lock start(start_mu_);
    if (thread_.joinable()) thread_.join();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void AddGuest(LoopGuest& guest) {
    bool start = false;
    {
      std::scoped_lock lock(mu_);
      guest_inbox_.push_back(&guest);
      start = Knock();
    }
    if (!start) return;
    try {
      Start();
    } catch (...) {
      std::scoped_lock lock(mu_);
      running_ = false;
      guest_inbox_.clear();  // nothing of them ran
      throw;
    }
  }

  void Add(std::unique_ptr<Tunnel> t) {
    bool start = false;
    {
      std::scoped_lock lock(mu_);
      inbox_.push_back(std::move(t));
      start = Knock();
    }
    if (!start) return;
    try {
      Start();
    } catch (...) {
      // No thread or descriptor to spare: what waits here ends as failed.
      const std::exception_ptr error = std::current_exception();
      std::vector<std::unique_ptr<Tunnel>> stranded;
      {
        std::scoped_lock lock(mu_);
        running_ = false;
        stranded.swap(inbox_);
      }
      for (auto& failed : stranded) {
        live.fetch_sub(1);
        failed->result.end = RelayEnd::Error;
        failed->result.error = error;
        try {
          failed->done(failed->result);
        } catch (...) {
        }
      }
    }
  }

  static std::atomic<size_t> live;  // tunnels on every loop
  // The loop whose thread this is, if any.
  static thread_local Loop* current;

 private:
  // Under mu_, after something came into an inbox: true when the thread
  // must be started; wakes a sleeping one. A loop that is busy looks at its
  // inboxes after the events at hand, so a burst costs one wake-up.
  bool Knock() {
    if (!running_) {
      running_ = true;
      return true;
    }
    if (sleeping_) {
      sleeping_ = false;
      Wake();
    }
    return false;
  }

  // Only while running_ (under mu_): the thread closes them as it ends.
  void Wake() {
    const uint64_t one = 1;
    while (::write(wake_.fd(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void Start() {
    std::scoped_lock start(start_mu_);
    if (thread_.joinable()) thread_.join();  // the one that ended before
    Socket epoll(::epoll_create1(EPOLL_CLOEXEC));
    Socket wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll.valid() || !wake.valid()) ThrowSystemError(errno);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = nullptr;  // the wake-up
    if (::epoll_ctl(epoll.fd(), EPOLL_CTL_ADD, wake.fd(), &e) != 0) ThrowSystemError(errno);
    {
      std::scoped_lock lock(mu_);
      epoll_ = std::move(epoll);
      wake_ = std::move(wake);
    }
    thread_ = std::thread([this] { Run(); });
  }

  void Run() {
    current = this;
    epoll_event events[256];
    for (;;) {
      if (!Adopt()) break;
      EndFinished();  // a tunnel may end as it comes in (interrupted on its way)
      int timeout = again_.empty() ? NextTimeoutMs() : 0;
      const bool empty = tunnels_.empty() && guests_.empty();
      if (empty && timeout < 0) timeout = kLoopIdleMs;
      {
        std::scoped_lock lock(mu_);
        if (timeout == 0 || !inbox_.empty() || !guest_inbox_.empty() || stop_) {
          timeout = 0;  // more came in meanwhile: a look, no sleep
        } else {
          sleeping_ = true;
        }
      }
      const int n = ::epoll_wait(epoll_.fd(), events, 256, timeout);
      if (timeout != 0) {
        std::scoped_lock lock(mu_);
        sleeping_ = false;
        if (n == 0 && empty && tunnels_.empty() && inbox_.empty() && guests_.empty() &&
            guest_inbox_.empty()) {
          running_ = false;  // idle long enough
          break;
        }
      }
      if (n < 0 && errno != EINTR) {
        LogMainError("Tunnel loop failed: " + std::string(std::strerror(errno)));
        std::scoped_lock lock(mu_);
        running_ = false;
        break;
      }
      rounds_per_event_ = n == 1 ? kRoundsPerEvent : 1;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          uint64_t count;
          while (::read(wake_.fd(), &count, sizeof count) < 0 && errno == EINTR) {
          }
          continue;  // the inbox is read at the top
        }
        if (events[i].data.u64 & kGuestTag) {
          auto& tag = *reinterpret_cast<LoopGuest::Tag*>(events[i].data.u64 & ~kGuestTag);
          try {
            tag.guest->Ready(tag, events[i].events);
          } catch (...) {
            // A guest's own failure; it goes on with its next event.
          }
          continue;
        }
        Side& s = *static_cast<Side*>(events[i].data.ptr);
        OnEvent(s, events[i].events);
      }
      PumpAgain();
      GuestRounds();
      ExpireIdle();
      EndFinished();
    }
    current = nullptr;
    spare_pipes_.clear();
    std::scoped_lock lock(mu_);
    epoll_.Close();
    wake_.Close();
  }

  // Takes the tunnels and guests handed in; false once the loop is to stop.
  bool Adopt() {
    std::vector<std::unique_ptr<Tunnel>> in;
    std::vector<LoopGuest*> guests;
    {
      std::scoped_lock lock(mu_);
      if (stop_) return false;
      in.swap(inbox_);
      guests.swap(guest_inbox_);
    }
    for (LoopGuest* g : guests) {
      g->Attached(epoll_.fd());
      guests_.push_back(g);
    }
    if (!guests.empty()) GuestRounds();
    for (auto& owned : in) {
      Tunnel& t = *owned;
      tunnels_.push_back(std::move(owned));
      t.self = std::prev(tunnels_.end());
      const int idle_ms = t.idle_ms;
      if (idle_ms > 0) {
        t.idle_list = &idle_[idle_ms];
        t.idle_list->push_back(&t);
        t.idle_pos = std::prev(t.idle_list->end());
        t.last_moved = Clock::now() - std::chrono::milliseconds(t.quiet_ms);
      }
      // Bytes buffered during the handshake go first: no event would tell
      // of them. Whatever waits in the sockets is reported at once.
      Pump(t, !TunnelIo::Buffered(*t.a.c).empty() || TunnelIo::HasDecrypted(*t.a.c),
           !TunnelIo::Buffered(*t.b.c).empty() || TunnelIo::HasDecrypted(*t.b.c), false, false);
    }
    return true;
  }

  void OnEvent(Side& s, uint32_t events) {
    Tunnel& t = *s.tunnel;
    if (t.finished) return;
    Way& out = t.From(s);
    const bool trouble = (events & (EPOLLERR | EPOLLHUP)) != 0;
    if (trouble && out.eof && !t.Interrupted()) {
      // A side whose stream had ended is gone: nobody is left to take the
      // other direction's bytes.
      End(t, RelayEnd::Closed, nullptr);
      return;
    }
    if (events & EPOLLHUP) s.hung_up = true;
    bool read = (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
    bool write = (events & EPOLLOUT) != 0;
    // Either TLS step may have waited for this, whatever the event.
    if (!TunnelIo::Plain(*s.c)) read = write = true;
    Pump(t, &s == &t.a ? read : write, &s == &t.b ? read : write,
         (events & EPOLLERR) != 0 && &s == &t.a, (events & EPOLLERR) != 0 && &s == &t.b);
  }

  // Moves what can move now: the direction from a side that reported input
  // (a_ready for a to b, b_ready for b to a), bytes waiting for a side that
  // takes them again, and whatever follows. A side that reported an error
  // while its reading waits on the other side ends the tunnel with it.
  void Pump(Tunnel& t, bool forward_ready, bool backward_ready, bool a_error, bool b_error) {
    size_t moved = 0;
    const uint64_t sent_before = sent_;
    try {
      if (t.Interrupted()) throw NotConnected();
      if (a_error && t.forward.Waiting()) FailWithSocketError(*t.a.c);
      if (b_error && t.backward.Waiting()) FailWithSocketError(*t.b.c);
      if (forward_ready) moved += Steps(t, t.forward);
      if (backward_ready) moved += Steps(t, t.backward);
      t.result.NoteFirstEnd();
    } catch (const NetError& e) {
      End(t, EndForFailure(e, t.Interrupted()), std::current_exception());
      return;
    } catch (...) {
      // A filter's or counter's own failure.
      End(t, t.Interrupted() ? RelayEnd::Stopped : RelayEnd::Error, std::current_exception());
      return;
    }
    if (t.result.a_ended && t.result.b_ended) {
      End(t, RelayEnd::Closed, nullptr);
      return;
    }
    // Bytes a slow reader takes count as moving, as they do for a relay
    // on its thread.
    if ((moved > 0 || sent_ != sent_before) && t.idle_list != nullptr) {
      t.last_moved = Clock::now();
      t.idle_list->splice(t.idle_list->end(), *t.idle_list, t.idle_pos);
    }
    try {
      Watch(t.a, Wanted(t, t.a));
      Watch(t.b, Wanted(t, t.b));
    } catch (...) {
      End(t, RelayEnd::Error, std::current_exception());
      return;
    }
    if (!t.again && (t.forward.MoreInside() || t.backward.MoreInside())) {
      t.again = true;
      again_.push_back(&t);
    }
  }

  // Tunnels whose TLS held decrypted bytes at their last pump: their turn
  // comes after the other events, as if those bytes had been an event.
  void PumpAgain() {
    if (again_.empty()) return;
    std::vector<Tunnel*> due;
    due.swap(again_);
    for (Tunnel* t : due) {
      t->again = false;
      if (t->finished) continue;
      Pump(*t, TunnelIo::HasDecrypted(*t->a.c), TunnelIo::HasDecrypted(*t->b.c), false, false);
    }
  }

  [[noreturn]] static void FailWithSocketError(const Connection& c) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(c.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0) err = ECONNRESET;
    TunnelIo::Failed(c, err);
  }

  // Rounds one way while they come full: more bytes are most likely
  // waiting, and another round costs less than a wait.
  size_t Steps(Tunnel& t, Way& w) {
    size_t total = 0;
    for (int round = 0; round < rounds_per_event_; ++round) {
      const size_t n = Step(t, w);
      total += n;
      if (n == 0 || !w.full || w.Waiting()) break;
    }
    return total;
  }

  // One direction: first what waits for `to`, then one round from `from`.
  // A write that fails towards a side whose stream has ended counts as that
  // side being gone: both directions are over, and the tunnel closed.
  size_t Step(Tunnel& t, Way& w) {
    try {
      return Move(t, w);
    } catch (const NetError& e) {
      if (!*w.to_ended || !PeerGone(e) || w.to->c->Interrupted()) throw;
      *w.from_ended = *w.to_ended = true;
      return 0;
    }
  }

  size_t Move(Tunnel& t, Way& w) {
    Connection& from = *w.from->c;
    Connection& to = *w.to->c;
    w.full = false;
    if (!Flush(w)) return 0;
    if (w.eof) return 0;
    size_t n = 0;
    if (w.dir->filter) {
      std::string block;
      const std::string_view buffered = TunnelIo::Buffered(from);
      if (!buffered.empty()) {
        block.assign(buffered.substr(0, t.chunk));
        TunnelIo::Consume(from, block.size());
      } else {
        char* scratch = Scratch();
        const size_t got = TunnelIo::Read(from, scratch, TunnelIo::ReadChunk(from, t.chunk));
        block.assign(scratch, got);
      }
      n = block.size();
      if (n > 0) {
        w.dir->filter(block);
        Hold(w, block.data(), block.size(),
             TunnelIo::Send(to, block.data(), block.size(), w.write_wait));
      }
    } else if (const std::string_view buffered = TunnelIo::Buffered(from); !buffered.empty()) {
      n = std::min(buffered.size(), t.chunk);
      Hold(w, buffered.data(), n, TunnelIo::Send(to, buffered.data(), n, w.write_wait));
      TunnelIo::Consume(from, n);
    } else if (w.bulk && TakePipe(w)) {
      const size_t want = TunnelIo::SpliceChunk(from, t.chunk);
      n = TunnelIo::SpliceIn(from, w.pipe->write.fd(), want);
      w.full = n == want;
      w.piped = n;
      if (n > 0) Flush(w);
    } else {
      char* scratch = Scratch();
      const size_t want = TunnelIo::ReadChunk(from, t.chunk);
      n = TunnelIo::Read(from, scratch, want);
      w.full = n == want;
      // Splicing needs the plain bytes in the socket on both sides.
      if (n == want && want >= Connection::kBulkRead && TunnelIo::Plain(from) &&
          TunnelIo::Plain(to))
        w.bulk = true;
      if (n > 0) Hold(w, scratch, n, TunnelIo::Send(to, scratch, n, w.write_wait));
    }
    if (n > 0 && w.dir->on_moved) w.dir->on_moved(n);
    // A TLS read may meet the end right behind the bytes it returns: the
    // close_notify is gone from the socket then, and no event would come.
    // While bytes still wait for `to` the end is not taken yet: the round
    // that gives them to it reads the end again and passes it on.
    if (from.PeerClosed() && TunnelIo::Buffered(from).empty() && !w.Waiting()) {
      w.eof = true;
      Flush(w);  // passes the end on when nothing waits
    }
    return n;
  }

  // Keeps what `to` did not take of a block.
  static void Hold(Way& w, const char* data, size_t n, size_t taken) {
    if (taken < n) {
      w.pending.assign(data + taken, n - taken);
      w.pending_off = 0;
    }
  }

  // Gives `to` what waits for it; true when nothing waits any more. Once
  // the source's stream has ended and everything reached `to`, the end goes
  // on as the end of our sending to `to`.
  bool Flush(Way& w) {
    Connection& to = *w.to->c;
    if (w.piped > 0) {
      const size_t out = TunnelIo::SpliceOut(to, w.pipe->read.fd(), w.piped);
      w.piped -= out;
      sent_ += out;
      if (w.piped > 0) return false;
      GivePipe(w);
    }
    if (w.pending_off < w.pending.size()) {
      const size_t out = TunnelIo::Send(to, w.pending.data() + w.pending_off,
                                        w.pending.size() - w.pending_off, w.write_wait);
      w.pending_off += out;
      sent_ += out;
      if (w.pending_off < w.pending.size()) return false;
      std::string().swap(w.pending);  // a quiet tunnel keeps no buffer
      w.pending_off = 0;
    }
    if (w.eof && !*w.from_ended) {
      to.CloseWrite();
      *w.from_ended = true;
    }
    return true;
  }

  bool TakePipe(Way& w) {
    if (w.pipe) return true;
    if (!spare_pipes_.empty()) {
      w.pipe = std::move(spare_pipes_.back());
      spare_pipes_.pop_back();
      return true;
    }
    auto pipe = std::make_unique<Pipe>();
    if (!OpenSplicePipe(pipe->read, pipe->write)) {
      w.bulk = false;  // no pipe to spare: the copying way
      return false;
    }
    w.pipe = std::move(pipe);
    return true;
  }

  // An empty pipe goes back for the next bulk direction; one still holding
  // bytes of an ended tunnel is closed with them.
  void GivePipe(Way& w) {
    if (!w.pipe) return;
    if (w.piped == 0 && spare_pipes_.size() < kSparePipes) spare_pipes_.push_back(std::move(w.pipe));
    w.pipe.reset();
    w.piped = 0;
  }

  // What a side is watched for: input while its direction has nothing
  // waiting and has not ended; room while bytes wait for it (for TLS, what
  // the step that could not go on asked for).
  static uint32_t Wanted(Tunnel& t, Side& s) {
    const Way& out = t.From(s);
    const Way& in = t.To(s);
    uint32_t m = 0;
    if (!out.eof && !out.Waiting()) m |= TunnelIo::ReadWait(*s.c);
    if (in.Waiting()) m |= in.write_wait;
    return m;
  }

  // A side that hung up reports it on every wait whatever is asked: while
  // its input is not wanted it leaves the set, and comes back with it.
  void Watch(Side& s, uint32_t want) {
    if (s.hung_up && !(want & EPOLLIN)) {
      Forget(s);
      return;
    }
    if (s.registered && s.mask == want) return;
    epoll_event e{};
    e.events = want;
    e.data.ptr = &s;
    const int op = s.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(epoll_.fd(), op, s.c->fd(), &e) != 0) ThrowSystemError(errno);
    s.registered = true;
    s.mask = want;
  }

  void Forget(Side& s) {
    if (!s.registered) return;
    ::epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, s.c->fd(), nullptr);
    s.registered = false;
  }

  void End(Tunnel& t, RelayEnd end, std::exception_ptr error) {
    if (t.finished) return;
    t.finished = true;
    if (t.again) {
      std::erase(again_, &t);
      t.again = false;
    }
    t.result.end = end;
    t.result.error = std::move(error);
    Forget(t.a);
    Forget(t.b);
    if (t.idle_list != nullptr) {
      t.idle_list->erase(t.idle_pos);
      t.idle_list = nullptr;
    }
    GivePipe(t.forward);
    GivePipe(t.backward);
    finished_.push_back(&t);
  }

  // After every event of the round: no event can point at a guest that
  // leaves here.
  void GuestRounds() {
    std::erase_if(guests_, [](LoopGuest* g) {
      bool more = false;
      try {
        more = g->AfterRound();
      } catch (...) {
        more = true;  // a guest's own failure: it is asked again next round
      }
      if (more) return false;
      g->Left();
      return true;
    });
  }

  // Each idle list is in the order its tunnels last moved: only its heads
  // can be due; a guest says when it is due.
  int NextTimeoutMs() {
    int guest_ms = -1;
    for (const LoopGuest* g : guests_) {
      const int ms = g->NextTimeoutMs();
      if (ms >= 0 && (guest_ms < 0 || ms < guest_ms)) guest_ms = ms;
    }
    const int tunnel_ms = NextTunnelTimeoutMs();
    if (guest_ms < 0) return tunnel_ms;
    return tunnel_ms < 0 ? guest_ms : std::min(guest_ms, tunnel_ms);
  }

  int NextTunnelTimeoutMs() {
    std::optional<Clock::time_point> next;
    for (auto& [ms, list] : idle_) {
      if (list.empty()) continue;
      const auto due = list.front()->last_moved + std::chrono::milliseconds(ms);
      if (!next || due < *next) next = due;
    }
    if (!next) return -1;
    return MsUntil(*next);
  }

  void ExpireIdle() {
    if (idle_.empty()) return;
    const auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      const auto limit = std::chrono::milliseconds(it->first);
      while (!list.empty() && list.front()->last_moved + limit <= now)
        End(*list.front(), RelayEnd::Idle, nullptr);
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
  }

  // After a round of events, so that no event of the same round can still
  // point at a tunnel that is gone.
  void EndFinished() {
    std::vector<Tunnel*> ended;
    ended.swap(finished_);
    for (Tunnel* t : ended) {
      std::unique_ptr<Tunnel> owned = std::move(*t->self);
      tunnels_.erase(t->self);
      live.fetch_sub(1);
      try {
        owned->done(owned->result);
      } catch (...) {
        // The owner's own failure: nothing of the loop depends on it.
      }
    }
    // A loop without tunnels keeps no pipes either.
    if (tunnels_.empty()) spare_pipes_.clear();
  }

  Socket epoll_;
  Socket wake_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Tunnel>> inbox_;  // guarded by mu_
  std::vector<LoopGuest*> guest_inbox_;         // guarded by mu_
  bool stop_ = false;                           // guarded by mu_
  bool running_ = false;                        // guarded by mu_: the thread is on
  bool sleeping_ = false;                       // guarded by mu_: in epoll_wait, or about to be
  std::mutex start_mu_;                         // one start (and join) at a time
  // The loop thread's own.
  std::list<std::unique_ptr<Tunnel>> tunnels_;
  std::map<int, std::list<Tunnel*>> idle_;
  std::vector<Tunnel*> finished_;
  std::vector<Tunnel*> again_;  // see Tunnel::again
  std::vector<std::unique_ptr<Pipe>> spare_pipes_;
  std::vector<LoopGuest*> guests_;
  uint64_t sent_ = 0;  // bytes held back and taken later, for the idle clock
  int rounds_per_event_ = 1;
  std::thread thread_;
};

std::atomic<size_t> Loop::live{0};
thread_local Loop* Loop::current = nullptr;

class Loops {
 public:
  Loops() {
    const size_t n = std::max(1u, std::thread::hardware_concurrency());
    for (size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>());
  }
  Loop& Next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }
  Loop& At(size_t i) { return *loops_[i % loops_.size()]; }
  size_t size() const { return loops_.size(); }

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

// The loops run while some server may hand them tunnels: started by the
// first tunnel, stopped when the last user goes.
std::mutex g_mu;
size_t g_users = 0;              // guarded by g_mu
std::unique_ptr<Loops> g_loops;  // guarded by g_mu
std::atomic<Loops*> g_running{nullptr};

Loops& TheLoops() {
  if (Loops* loops = g_running.load(std::memory_order_acquire)) return *loops;
  std::scoped_lock lock(g_mu);
  if (!g_loops) {
    g_loops = std::make_unique<Loops>();
    g_running.store(g_loops.get(), std::memory_order_release);
  }
  return *g_loops;
}

}  // namespace

void StartTunnel(Connection& a, Connection& b, const RelayOptions& options,
                 std::function<void(const RelayResult&)> done, const RelayResult& so_far,
                 int quiet_ms) {
  Loops& loops = TheLoops();
  // The loops splice through pipes of their own, and a quiet tunnel keeps
  // no buffer.
  TunnelIo::Slim(a);
  TunnelIo::Slim(b);
  auto t = std::make_unique<Tunnel>(a, b, options, std::move(done), so_far, quiet_ms);
  Loop::live.fetch_add(1);
  // Started by a guest on a loop's thread: that loop takes it, no other
  // thread has to wake for it.
  (Loop::current != nullptr ? *Loop::current : loops.Next()).Add(std::move(t));
}

size_t LoopCount() { return TheLoops().size(); }

void AddGuest(size_t loop, LoopGuest& guest) { TheLoops().At(loop).AddGuest(guest); }

bool LoopGuest::Watch(int epoll_fd, int op, int fd, uint32_t events, Tag& tag) {
  epoll_event e{};
  e.events = events;
  e.data.u64 = reinterpret_cast<uint64_t>(&tag) | kGuestTag;
  return ::epoll_ctl(epoll_fd, op, fd, &e) == 0;
}

void LoopGuest::Unwatch(int epoll_fd, int fd) { ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr); }

size_t TunnelLoopThreads() {
  const Loops* loops = g_running.load();
  return loops != nullptr ? loops->size() : 0;
}

TunnelLoopsUser::TunnelLoopsUser() {
  std::scoped_lock lock(g_mu);
  ++g_users;
}

TunnelLoopsUser::~TunnelLoopsUser() {
  std::unique_ptr<Loops> gone;
  {
    std::scoped_lock lock(g_mu);
    if (--g_users == 0) {
      gone = std::move(g_loops);
      g_running.store(nullptr);
    }
  }
  // Joined outside the lock: a new user may start new loops meanwhile.
}

size_t TunnelsOnLoops() { return Loop::live.load(); }

}  // namespace qv::net
