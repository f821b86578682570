// The relay between two loopback connections, on the calling thread and on
// the event loops alike: how each kind of end is told, what the
// per-direction hooks see, bytes held back for a side that does not read,
// and the guard of a second connection.
#include "net/relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "net/tcp_client.h"
#include "net/tls.h"
#include "net/tunnel_loops.h"
#include "tests/support/net_fixture.h"

namespace qv::net {
namespace {

using qv::test::TestClient;
using qv::test::TestListener;

// Two of our connections, each with a blocking test peer on its far end:
// far_a <-> a  (relay)  b <-> far_b.
struct Tunnel {
  TestListener la, lb;
  std::unique_ptr<Connection> a = ConnectTcp("127.0.0.1", la.port(), IPVersion::V4, 5000);
  std::unique_ptr<Connection> b = ConnectTcp("127.0.0.1", lb.port(), IPVersion::V4, 5000);
  std::unique_ptr<TestClient> far_a = la.Accept();
  std::unique_ptr<TestClient> far_b = lb.Accept();
};

enum class Engine { Thread, Loops };

// Runs the tunnel to its end on the engine under test. A tunnel on the
// loops that stalls fails the test and is stopped, rather than hanging it.
RelayResult RunRelay(Engine engine, Connection& a, Connection& b, const RelayOptions& options) {
  if (engine == Engine::Thread) return Relay(a, b, options);
  TunnelLoopsUser user;
  std::promise<RelayResult> ended;
  StartTunnel(a, b, options, [&ended](const RelayResult& r) { ended.set_value(r); });
  std::future<RelayResult> result = ended.get_future();
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the tunnel did not end";
    a.Interrupt();
    b.Interrupt();
  }
  return result.get();
}

// Runs f on a thread of its own; what it throws comes back from join().
class Player {
 public:
  explicit Player(std::function<void()> f)
      : thread_([this, f = std::move(f)] {
          try {
            f();
          } catch (...) {
            error_ = std::current_exception();
          }
        }) {}
  ~Player() {
    if (thread_.joinable()) thread_.join();
  }
  void join() {
    thread_.join();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::exception_ptr error_;
  std::thread thread_;
};

// TLS on one side of a tunnel: our end is the server, the far end the client.
void StartTlsSide(Connection& ours, TestClient& far, const TlsContext& ctx) {
  Player client([&far] { far.StartTls(); });
  ours.SetReceiveTimeout(5000);
  ours.StartTlsServer(ctx);
  client.join();
}

class RelayTest : public ::testing::TestWithParam<Engine> {};

INSTANTIATE_TEST_SUITE_P(Engines, RelayTest, ::testing::Values(Engine::Thread, Engine::Loops),
                         [](const auto& engine) {
                           return engine.param == Engine::Thread ? "OnItsThread" : "OnTheLoops";
                         });

// Bytes whose order shows: letters that step by `step`, shifted once per
// `block` bytes.
std::string Pattern(size_t n, size_t step, size_t block) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * step + i / block) % 26);
  return out;
}

void ResetAbruptly(TestClient& c) {
  linger l{1, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  c.Close();
}

TEST_P(RelayTest, TellsHowTheTunnelEnded) {
  struct Case {
    const char* name;
    int idle_ms;
    std::function<void(Tunnel&)> play;  // on its own thread, while relaying
    RelayEnd end;
    bool error;
  };
  const Case kCases[] = {
      {"both sides end in turn", 0,
       [](Tunnel& t) {
         t.far_b->ShutdownWrite();
         t.far_a->RecvAll();  // b's end reached a's peer
         t.far_a->ShutdownWrite();
       },
       RelayEnd::Closed, false},
      {"a side resets", 0, [](Tunnel& t) { ResetAbruptly(*t.far_a); }, RelayEnd::Reset, true},
      {"stopped from another thread", 0, [](Tunnel& t) { t.b->Interrupt(); }, RelayEnd::Stopped,
       true},
      {"nothing moves", 300, [](Tunnel&) {}, RelayEnd::Idle, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Tunnel t;
    RelayOptions options;
    options.idle_ms = c.idle_ms;
    std::thread player([&] { c.play(t); });
    const RelayResult r = RunRelay(GetParam(), *t.a, *t.b, options);
    player.join();
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.error != nullptr, c.error);
  }
}

TEST_P(RelayTest, ReportsWhichSideEndedFirst) {
  Tunnel t;
  std::thread player([&] {
    t.far_b->Send("last");
    t.far_b->ShutdownWrite();
    EXPECT_EQ(t.far_a->RecvAll(), "last");
    t.far_a->Close();
  });
  const RelayResult r = RunRelay(GetParam(), *t.a, *t.b, RelayOptions{});
  player.join();
  EXPECT_EQ(r.end, RelayEnd::Closed);
  EXPECT_TRUE(r.a_ended && r.b_ended);
  EXPECT_TRUE(r.b_ended_first);
  EXPECT_FALSE(r.a_ended_first);
}

TEST_P(RelayTest, HooksCountAndFilterEachDirection) {
  Tunnel t;
  size_t forward = 0;
  size_t backward = 0;
  RelayOptions options;
  options.chunk = 4;  // several rounds, every one counted
  options.a_to_b.on_moved = [&](size_t n) {
    EXPECT_LE(n, 4u);
    forward += n;
  };
  options.b_to_a.on_moved = [&](size_t n) { backward += n; };
  options.b_to_a.filter = [](std::string& data) {
    std::transform(data.begin(), data.end(), data.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  };
  std::thread player([&] {
    t.far_a->Send("hello there");
    t.far_a->ShutdownWrite();
    EXPECT_EQ(t.far_b->RecvAll(), "hello there");
    t.far_b->Send("quiet please");
    t.far_b->ShutdownWrite();
    EXPECT_EQ(t.far_a->RecvAll(), "QUIET PLEASE");
  });
  const RelayResult r = RunRelay(GetParam(), *t.a, *t.b, options);
  player.join();
  EXPECT_EQ(r.end, RelayEnd::Closed);
  EXPECT_EQ(forward, 11u);
  EXPECT_EQ(backward, 12u);
}

// A side that does not read holds its direction back (the other keeps
// flowing); once it reads, every byte arrives in order, in small rounds and
// in bulk rounds alike.
TEST_P(RelayTest, HoldsBytesForASideThatDoesNotReadAndLosesNone) {
  struct Case {
    const char* name;
    size_t chunk;
    size_t size;
  };
  const Case kCases[] = {{"small rounds", 1000, 300000}, {"bulk rounds", SIZE_MAX, 8 << 20}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Tunnel t;
    const std::string data = Pattern(c.size, 7, 4096);
    RelayOptions options;
    options.chunk = c.chunk;
    size_t forward = 0;
    options.a_to_b.on_moved = [&](size_t n) { forward += n; };
    const bool loops = GetParam() == Engine::Loops;
    std::thread player([&] {
      std::thread sender([&] {
        t.far_a->Send(data);
        t.far_a->ShutdownWrite();
      });
      if (loops) {
        // The held direction does not stop the other one: a reply gets
        // through while far_b reads nothing. (A relay on its thread waits
        // in the held write meanwhile.)
        t.far_b->Send("meanwhile");
        std::string reply;
        while (reply.size() < 9) {
          const std::string piece = t.far_a->Recv();
          if (piece.empty()) break;
          reply += piece;
        }
        EXPECT_EQ(reply, "meanwhile");
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the buffers fill
      }
      const std::string got = t.far_b->RecvAll();
      sender.join();
      EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
      t.far_b->ShutdownWrite();
      EXPECT_EQ(t.far_a->RecvAll(), "");
    });
    const RelayResult r = RunRelay(GetParam(), *t.a, *t.b, options);
    player.join();
    EXPECT_EQ(r.end, RelayEnd::Closed);
    EXPECT_EQ(forward, data.size());
  }
}

// Tunnels with TLS on one side or both carry every byte both ways and pass
// each end on (as close_notify to a TLS side). Rounds smaller than a TLS
// record leave the rest of it decrypted inside OpenSSL, where no event on
// the socket tells of it; whole rounds take several records at once. A TLS
// peer ends its stream with close_notify alone and waits for ours: no end
// of the connection follows that could tell of it either. The target starts
// reading late, so writes towards it wait for room.
TEST_P(RelayTest, CarriesTlsSidesBothWays) {
  struct Case {
    const char* name;
    bool tls_a;
    bool tls_b;
    size_t chunk;
  };
  const Case kCases[] = {
      {"TLS client side, small rounds", true, false, 1000},
      {"TLS target side, small rounds", false, true, 1000},
      {"TLS on both sides, small rounds", true, true, 1000},
      {"TLS on both sides, whole rounds", true, true, SIZE_MAX},
  };
  test::TempDir dir;
  const test::TestPki pki = test::MakeTestPki(dir.path());
  const auto ctx = TlsContext::Server(pki.server_cert, pki.server_key, 3);
  const std::string request = Pattern(1 << 18, 7, 1000);
  const std::string reply = Pattern(300000, 11, 1000);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Tunnel t;
    // Small buffers towards the target, which reads late: writes there
    // find no room long before the request is through.
    const int small = 65536;
    ::setsockopt(t.b->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(t.far_b->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (c.tls_a) StartTlsSide(*t.a, *t.far_a, *ctx);
    if (c.tls_b) StartTlsSide(*t.b, *t.far_b, *ctx);
    RelayOptions options;
    options.chunk = c.chunk;
    size_t forward = 0, backward = 0;
    options.a_to_b.on_moved = [&](size_t n) { forward += n; };
    options.b_to_a.on_moved = [&](size_t n) { backward += n; };
    std::string reply_got, request_got, target_tail = "-";
    // A request and its reply, with nothing more on either socket while the
    // other side waits: the last record's rest must move without an event.
    // The target ends first. Each far end uses its TLS session on one
    // thread only.
    auto end_stream = [](TestClient& far) {
      if (far.IsTls())
        far.SendCloseNotify();
      else
        far.ShutdownWrite();
    };
    Player client([&] {
      t.far_a->Send(request);
      reply_got = t.far_a->RecvAll();
      end_stream(*t.far_a);
    });
    Player target([&] {
      // Late: a TLS write that found no room must go on later with the
      // same bytes.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      request_got = t.far_b->RecvExact(request.size());
      t.far_b->Send(reply);
      end_stream(*t.far_b);
      target_tail = t.far_b->RecvAll();
    });
    const RelayResult r = RunRelay(GetParam(), *t.a, *t.b, options);
    EXPECT_NO_THROW(client.join());
    EXPECT_NO_THROW(target.join());
    EXPECT_EQ(r.end, RelayEnd::Closed);
    EXPECT_TRUE(r.b_ended_first);
    EXPECT_TRUE(request_got == request) << "got " << request_got.size() << " of " << request.size();
    EXPECT_TRUE(reply_got == reply) << "got " << reply_got.size() << " of " << reply.size();
    EXPECT_EQ(target_tail, "");
    EXPECT_EQ(forward, request.size());
    EXPECT_EQ(backward, reply.size());
  }
}

// Bytes that came in before the relay started (behind a request head, say)
// go first, before anything read later.
TEST_P(RelayTest, BufferedBytesGoFirst) {
  Tunnel t;
  t.far_a->Send("head\r\nearly");
  EXPECT_EQ(t.a->ReadLn(), "head");
  std::thread player([&] {
    t.far_a->Send(" and late");
    t.far_a->ShutdownWrite();
    EXPECT_EQ(t.far_b->RecvAll(), "early and late");
    t.far_b->ShutdownWrite();
  });
  const RelayResult r = RunRelay(GetParam(), *t.a, *t.b, RelayOptions{});
  player.join();
  EXPECT_EQ(r.end, RelayEnd::Closed);
}

// A tunnel relayed on a thread until it goes quiet, with one direction
// already ended, goes on on the loops from there: the ended side is not read
// again, the other direction still carries its bytes, and the result tells
// the first end.
TEST(RelayHandOverTest, AQuietTunnelGoesOnWhereTheThreadLeftIt) {
  Tunnel t;
  t.far_a->Send("request");
  t.far_a->ShutdownWrite();
  RelayOptions options;
  options.quiet_ms = 100;
  const RelayResult first = Relay(*t.a, *t.b, options);
  ASSERT_EQ(first.end, RelayEnd::Quiet);
  EXPECT_TRUE(first.a_ended);
  EXPECT_FALSE(first.b_ended);
  EXPECT_EQ(t.far_b->RecvAll(), "request");  // a's end reached b's peer too

  TunnelLoopsUser user;
  std::promise<RelayResult> ended;
  StartTunnel(*t.a, *t.b, RelayOptions{}, [&ended](const RelayResult& r) { ended.set_value(r); },
              first, options.quiet_ms);
  t.far_b->Send("answer");
  t.far_b->ShutdownWrite();
  EXPECT_EQ(t.far_a->RecvAll(), "answer");
  const RelayResult r = ended.get_future().get();
  EXPECT_EQ(r.end, RelayEnd::Closed);
  EXPECT_TRUE(r.a_ended && r.b_ended);
  EXPECT_TRUE(r.a_ended_first);
  EXPECT_FALSE(r.b_ended_first);
}

TEST(OutboundGuardTest, AnInterruptReachesWhatIsWatchedThenOrLater) {
  Tunnel t;
  OutboundGuard early;
  early.Interrupt();
  early.Watch(t.a.get());  // arrives after the interrupt: interrupted at once
  EXPECT_TRUE(t.a->Interrupted());

  OutboundGuard late;
  {
    OutboundGuard::Scope watch(late, *t.b);
    EXPECT_FALSE(t.b->Interrupted());
  }
  late.Interrupt();  // no longer watched: left alone
  EXPECT_FALSE(t.b->Interrupted());
  late.Watch(t.b.get());
  EXPECT_TRUE(t.b->Interrupted());
}

}  // namespace
}  // namespace qv::net
