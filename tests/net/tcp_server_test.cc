// The TCP server framework on loopback: event order, limit, deactivation.
#include "net/tcp_server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <condition_variable>
#include <set>
#include <mutex>
#include <sstream>
#include <thread>

#include "net/tcp_client.h"
#include "tests/support/net_fixture.h"
#include "tests/support/process_counts.h"

namespace qv::net {
namespace {

using qv::test::TestClient;

// Records events from every thread; waits for a condition with a bound.
class Recorder {
 public:
  void Add(const std::string& e) {
    std::scoped_lock lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  size_t Count(const std::string& e) {
    std::scoped_lock lock(mu_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), e));
  }
  bool WaitCount(const std::string& e, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return static_cast<size_t>(std::count(events_.begin(), events_.end(), e)) >= n;
    });
  }
  std::vector<std::string> Events() {
    std::scoped_lock lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

std::string ThreadName() {
  std::ostringstream s;
  s << std::this_thread::get_id();
  return s.str();
}

class TestServer : public TcpServer {
 public:
  explicit TestServer(Recorder& r) : rec(r) {
    OnContextCreated = [this](ServerContext&) { rec.Add("created"); };
    OnPrepare = [this](ServerContext&) { rec.Add("prepare"); };
    OnConnect = [this](ServerContext&) { rec.Add("connect"); };
    OnDisconnect = [this](ServerContext&) { rec.Add("disconnect"); };
    OnException = [this](ServerContext&, const std::exception& e) {
      rec.Add(std::string("exception: ") + e.what());
    };
  }
  ~TestServer() override { Deactivate(); }

  // Default run step: echo one line, or end the connection on "bye".
  std::function<bool(ServerContext&)> execute = [](ServerContext& c) {
    std::string line = c.connection().ReadLn();
    if (line == "bye") return false;
    if (line == "fail") throw std::runtime_error("failed on request");
    c.connection().WriteLn(line);
    return true;
  };

  Recorder& rec;

 protected:
  bool DoExecute(ServerContext& c) override { return execute(c); }
  void RefuseOverLimit(Connection& c) override { c.WriteLn("Too many connections."); }
};

class TcpServerTest : public ::testing::Test {
 protected:
  void Start(const std::string& ip = "127.0.0.1", IPVersion fam = IPVersion::V4) {
    server.bindings.push_back({ip, 0, fam});
    // Threads wait in accept() on a lone listening socket, through epoll on
    // several: the tests below run both ways.
    if (second_listener) server.bindings.push_back({"::1", 0, IPVersion::V6});
    server.Activate();
    port = server.BoundPort();
  }
  Recorder rec;
  TestServer server{rec};
  uint16_t port = 0;
  bool second_listener = false;
};

class TcpServerWaitTest : public TcpServerTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override { second_listener = GetParam() == 2; }
};

INSTANTIATE_TEST_SUITE_P(Listeners, TcpServerWaitTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return p.param == 1 ? std::string("One") : std::string("Two");
                         });

TEST_F(TcpServerTest, EventOrderOfANormalClose) {
  Start();
  TestClient c("127.0.0.1", port);
  c.Send("hello\r\n");
  EXPECT_EQ(c.RecvLine(), "hello");
  c.Close();
  ASSERT_TRUE(rec.WaitCount("exception: Connection Closed Gracefully.", 1));
  EXPECT_EQ(rec.Events(),
            (std::vector<std::string>{"created", "prepare", "connect", "disconnect",
                                      "exception: Connection Closed Gracefully."}));
}

TEST_F(TcpServerTest, EventOrderOfAnErrorAndOfARunStepThatEnds) {
  Start();
  {
    TestClient c("127.0.0.1", port);
    c.Send("fail\n");
    EXPECT_TRUE(c.WaitClosed());
  }
  ASSERT_TRUE(rec.WaitCount("exception: failed on request", 1));
  {
    TestClient c("127.0.0.1", port);
    c.Send("bye\n");
    EXPECT_TRUE(c.WaitClosed());
  }
  ASSERT_TRUE(rec.WaitCount("disconnect", 2));
  server.Deactivate();
  EXPECT_EQ(rec.Events(),
            (std::vector<std::string>{"created", "prepare", "connect", "disconnect",
                                      "exception: failed on request", "created", "prepare",
                                      "connect", "disconnect"}));
}

// The context exists, with its peer, before any event of the worker; the
// whole life of a connection runs on the one thread that accepted it.
TEST_F(TcpServerTest, ContextIsCreatedBeforeTheWorkerOnTheSameThread) {
  std::atomic<bool> created{false};
  std::atomic<bool> seen_in_worker{false};
  std::mutex mu;
  std::set<std::string> threads;
  auto note_thread = [&] {
    std::scoped_lock lock(mu);
    threads.insert(ThreadName());
  };
  server.OnContextCreated = [&](ServerContext& c) {
    EXPECT_EQ(c.peer_ip(), "127.0.0.1");
    EXPECT_NE(c.peer_port(), 0);
    EXPECT_EQ(server.ContextCount(), 0u);  // not yet listed as open
    note_thread();
    created = true;
  };
  server.OnPrepare = [&](ServerContext&) {
    note_thread();
    seen_in_worker = created.load();
  };
  server.OnDisconnect = [&](ServerContext&) {
    note_thread();
    rec.Add("disconnect");
  };
  Start();
  TestClient c("127.0.0.1", port);
  c.Send("x\n");
  EXPECT_EQ(c.RecvLine(), "x");
  EXPECT_TRUE(seen_in_worker);
  c.Close();
  ASSERT_TRUE(rec.WaitCount("disconnect", 1));
  std::scoped_lock lock(mu);
  EXPECT_EQ(threads.size(), 1u);
}

// A connection whose set-up takes long (a slow access check, say) holds up
// nobody else: the next client is accepted and served meanwhile.
TEST_P(TcpServerWaitTest, ASlowSetUpDoesNotHoldUpTheNextConnection) {
  std::mutex mu;
  std::condition_variable cv;
  bool second_served = false;
  std::atomic<int> created{0};
  server.OnContextCreated = [&](ServerContext&) {
    if (created.fetch_add(1) != 0) return;
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return second_served; });
  };
  Start();
  TestClient slow("127.0.0.1", port);
  ASSERT_TRUE(test::WaitUntil([&] { return created.load() == 1; }));
  TestClient next("127.0.0.1", port, 3000);  // well before the slow one gives up
  next.Send("quick\n");
  EXPECT_EQ(next.RecvLine(), "quick");
  {
    std::scoped_lock lock(mu);
    second_served = true;
  }
  cv.notify_all();
  slow.Send("late\n");
  EXPECT_EQ(slow.RecvLine(), "late");
}

TEST_F(TcpServerTest, FailedPreparationEndsTheConnectionSilently) {
  server.OnPrepare = [](ServerContext&) { throw NetError("handshake failed"); };
  Start();
  TestClient c("127.0.0.1", port);
  EXPECT_TRUE(c.WaitClosed());
  server.Deactivate();
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"created"}));
}

TEST_F(TcpServerTest, RefusesConnectionsAboveTheLimitBeforeAnyContext) {
  server.max_connections = 2;
  Start();
  TestClient a("127.0.0.1", port);
  TestClient b("127.0.0.1", port);
  ASSERT_TRUE(rec.WaitCount("connect", 2));
  TestClient over("127.0.0.1", port);
  EXPECT_EQ(over.RecvLine(), "Too many connections.");
  EXPECT_TRUE(over.WaitClosed());
  EXPECT_EQ(rec.Count("created"), 2u);
  // A freed place is taken again.
  a.Send("bye\n");
  ASSERT_TRUE(a.WaitClosed());
  ASSERT_TRUE(rec.WaitCount("disconnect", 1));
  for (int i = 0; i < 50 && server.ContextCount() > 1; ++i)  // the worker leaves the list last
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  TestClient again("127.0.0.1", port);
  again.Send("ping\n");
  EXPECT_EQ(again.RecvLine(), "ping");
}

// Connections that arrive together are admitted by several threads at once;
// together they still never pass the limit.
TEST_P(TcpServerWaitTest, TheLimitHoldsForConnectionsArrivingTogether) {
  server.max_connections = 3;
  server.listen_queue = 64;
  server.OnContextCreated = [&](ServerContext&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // overlap the set-ups
    rec.Add("created");
  };
  Start();
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<TestClient>("127.0.0.1", port));
  int served = 0, refused = 0;
  for (auto& c : clients) {
    c->Send("ping\n");
    const std::string line = c->RecvLine();
    if (line == "ping") ++served;
    if (line == "Too many connections.") ++refused;
  }
  EXPECT_EQ(served, 3);
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(rec.Count("created"), 3u);
}

TEST_P(TcpServerWaitTest, DeactivationEndsEveryIdleWorker) {
  server.terminate_wait_ms = 5000;
  server.listen_queue = 64;  // all clients connect at once
  Start();
  std::vector<std::unique_ptr<TestClient>> clients;
  constexpr size_t kClients = 25;
  for (size_t i = 0; i < kClients; ++i)
    clients.push_back(std::make_unique<TestClient>("127.0.0.1", port));
  ASSERT_TRUE(rec.WaitCount("connect", kClients));
  EXPECT_EQ(server.ContextCount(), kClients);
  server.Deactivate();
  EXPECT_FALSE(server.active());
  EXPECT_EQ(server.ContextCount(), 0u);
  EXPECT_EQ(rec.Count("disconnect"), kClients);
  for (auto& c : clients) EXPECT_TRUE(c->WaitClosed());
  EXPECT_THROW(TestClient("127.0.0.1", port), std::runtime_error);  // nothing listens
}

// A worker that has finished its connection serves the next one instead of
// a fresh thread; idle workers end by themselves and with the server.
TEST_P(TcpServerWaitTest, WorkersAreReusedAndNeverOutliveTheServer) {
  // Sanitizer runtimes start a helper thread along with the first thread the
  // program starts: let that happen before counting.
  std::thread([] {}).join();
  const size_t baseline = test::Threads();
  std::mutex mu;
  std::set<std::string> workers;
  server.OnConnect = [&](ServerContext&) {
    std::scoped_lock lock(mu);
    workers.insert(ThreadName());
  };
  Start();
  constexpr int kConnections = 6;
  for (int i = 0; i < kConnections; ++i) {
    TestClient c("127.0.0.1", port);
    c.Send("bye\n");
    ASSERT_TRUE(c.WaitClosed());
    ASSERT_TRUE(test::WaitUntil([&] { return server.ContextCount() == 0; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it park
  }
  {
    std::scoped_lock lock(mu);
    EXPECT_LT(workers.size(), static_cast<size_t>(kConnections));
  }
  // Idle workers leave after a while without any help.
  EXPECT_TRUE(test::WaitUntil([&] { return test::Threads() <= baseline + 1; },  // + the listener
                              10000));

  // Parked workers end with the server at once.
  for (int i = 0; i < 3; ++i) {
    TestClient c("127.0.0.1", port);
    c.Send("bye\n");
    ASSERT_TRUE(c.WaitClosed());
  }
  ASSERT_TRUE(test::WaitUntil([&] { return server.ContextCount() == 0; }, 5000));
  server.Deactivate();
  // Every worker is joined by now; the kernel may list a joined thread for a
  // moment longer while it reaps it.
  EXPECT_TRUE(test::WaitUntil([&] { return test::Threads() == baseline; }, 2000))
      << test::Threads() << " threads, " << baseline << " before the server";
}

// Threads that fall idle together also give up waiting together; one of
// them must stay and listen, or the server would go deaf.
TEST_P(TcpServerWaitTest, AfterABurstOneIdleThreadStillListens) {
  std::thread([] {}).join();  // see above
  const size_t baseline = test::Threads();
  server.listen_queue = 64;
  Start();
  for (int burst = 0; burst < 2; ++burst) {
    {
      std::vector<std::unique_ptr<TestClient>> clients;
      for (int i = 0; i < 12; ++i)
        clients.push_back(std::make_unique<TestClient>("127.0.0.1", port));
      for (auto& c : clients) {
        c->Send("hi\n");
        ASSERT_EQ(c->RecvLine(), "hi");
      }
    }  // all close at once
    ASSERT_TRUE(test::WaitUntil([&] { return server.ContextCount() == 0; }));
    ASSERT_TRUE(
        test::WaitUntil([&] { return test::Threads() <= baseline + 1; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(test::Threads(), baseline + 1);
    TestClient c("127.0.0.1", port, 3000);
    c.Send("still here\n");
    EXPECT_EQ(c.RecvLine(), "still here");
  }
}

// Small replies must not wait for the peer's delayed acknowledgement, on
// accepted connections and on those we open.
TEST_F(TcpServerTest, AcceptedAndOutboundSocketsSendWithoutDelay) {
  std::atomic<int> accepted_nodelay{-1};
  server.OnConnect = [&](ServerContext& c) {
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(c.connection().fd(), IPPROTO_TCP, TCP_NODELAY, &v, &len);
    accepted_nodelay = v;
  };
  Start();
  std::unique_ptr<Connection> out = ConnectTcp("127.0.0.1", port, IPVersion::V4, 5000);
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(::getsockopt(out->fd(), IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
  EXPECT_NE(v, 0);
  ASSERT_TRUE(test::WaitUntil([&] { return accepted_nodelay.load() >= 0; }, 5000));
  EXPECT_NE(accepted_nodelay.load(), 0);
}

TEST_F(TcpServerTest, InterruptFromTheContextListEndsTheWorker) {
  Start();
  TestClient a("127.0.0.1", port);
  TestClient b("127.0.0.1", port);
  ASSERT_TRUE(rec.WaitCount("connect", 2));
  int dropped = 0;
  server.ForEachContext([&](ServerContext& c) {
    c.Interrupt();
    ++dropped;
  });
  EXPECT_EQ(dropped, 2);
  ASSERT_TRUE(rec.WaitCount("disconnect", 2));
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_TRUE(server.active());
}

TEST_F(TcpServerTest, ActivationFailureLeavesNothingListening) {
  Start();
  Recorder rec2;
  TestServer second(rec2);
  second.bindings.push_back({"127.0.0.1", 0, IPVersion::V4});
  second.bindings.push_back({"127.0.0.1", port, IPVersion::V4});  // taken
  try {
    second.Activate();
    FAIL() << "activation should fail";
  } catch (const NetError& e) {
    EXPECT_STREQ(e.what(), "Address already in use");
  }
  EXPECT_FALSE(second.active());
  second.bindings = {{"127.0.0.2x", 0, IPVersion::V4}};
  EXPECT_THROW(second.Activate(), NetError);
  EXPECT_FALSE(second.active());
}

TEST_F(TcpServerTest, AnyIPv6ListenerIsIPv6Only) {
  Start("::", IPVersion::V6);
  EXPECT_THROW(TestClient("127.0.0.1", port), std::runtime_error);
  TestClient c("::1", port);
  c.Send("v6\n");
  EXPECT_EQ(c.RecvLine(), "v6");
  bool found = false;
  server.ForEachContext([&](ServerContext& ctx) {
    found = true;
    EXPECT_EQ(ctx.peer_ip(), "0000:0000:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(ctx.connection().LocalIP(), "0000:0000:0000:0000:0000:0000:0000:0001");
  });
  EXPECT_TRUE(found);
}

TEST_F(TcpServerTest, AnyIPv4ListenerTakesNoIPv6Peers) {
  Start("0.0.0.0", IPVersion::V4);
  EXPECT_THROW(TestClient("::1", port), std::runtime_error);
  TestClient c("127.0.0.1", port);
  c.Send("v4\n");
  EXPECT_EQ(c.RecvLine(), "v4");
}

}  // namespace
}  // namespace qv::net
