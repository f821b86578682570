// The relay between two loopback connections: how each kind of end is told,
// what the per-direction hooks see, and the guard of a second connection.
#include "net/relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "net/tcp_client.h"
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

void ResetAbruptly(TestClient& c) {
  linger l{1, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  c.Close();
}

TEST(RelayTest, TellsHowTheTunnelEnded) {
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
    const RelayResult r = Relay(*t.a, *t.b, options);
    player.join();
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.error != nullptr, c.error);
  }
}

TEST(RelayTest, ReportsWhichSideEndedFirst) {
  Tunnel t;
  std::thread player([&] {
    t.far_b->Send("last");
    t.far_b->ShutdownWrite();
    EXPECT_EQ(t.far_a->RecvAll(), "last");
    t.far_a->Close();
  });
  const RelayResult r = Relay(*t.a, *t.b, RelayOptions{});
  player.join();
  EXPECT_EQ(r.end, RelayEnd::Closed);
  EXPECT_TRUE(r.a_ended && r.b_ended);
  EXPECT_TRUE(r.b_ended_first);
  EXPECT_FALSE(r.a_ended_first);
}

TEST(RelayTest, HooksCountAndFilterEachDirection) {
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
  const RelayResult r = Relay(*t.a, *t.b, options);
  player.join();
  EXPECT_EQ(r.end, RelayEnd::Closed);
  EXPECT_EQ(forward, 11u);
  EXPECT_EQ(backward, 12u);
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
