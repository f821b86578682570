// The mapped TCP relay against real loopback peers: data intact both ways,
// closes from either side, failed set-ups and outbound TLS.
#include "mapper/tcp_relay.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tls.h"
#include "tests/support/mapper_fixture.h"
#include "tests/support/net_fixture.h"
#include "tests/support/process_counts.h"
#include "tests/support/silent_remote.h"

namespace qv {
namespace {

using mappertest::RandomBytes;
using mappertest::TcpListener;
using mappertest::TcpPeer;
using mappertest::TempDir;
using mappertest::TestPki;
using mappertest::TlsTestServer;

const std::string kClosed = "Exception: Connection Closed Gracefully.";

// Every event of the relay, in the order the worker raised them. Chunk
// events are counted in bytes instead of listed.
class EventLog {
 public:
  void Attach(TIdMappedPortTCP& s) {
    s.OnBeforeConnect = [this](TIdMappedPortContext&) { Add("BeforeConnect"); };
    s.OnConnect = [this](net::ServerContext&) { Add("Connect"); };
    s.OnOutboundConnect = [this](TIdMappedPortContext&) { Add("OutboundConnect"); };
    s.OnExecute = [this](TIdMappedPortContext& c) { AddBytes(c.NetData().size(), true); };
    s.OnOutboundData = [this](TIdMappedPortContext& c) { AddBytes(c.NetData().size(), false); };
    s.OnOutboundDisconnect = [this](TIdMappedPortContext&) { Add("OutboundDisconnect"); };
    s.OnDisconnect = [this](net::ServerContext&) { Add("Disconnect"); };
    s.OnException = [this](net::ServerContext&, const std::exception& e) {
      Add(std::string("Exception: ") + e.what());
    };
  }

  // Waits (bounded) until n exception events have arrived: the last event of
  // a connection is always one.
  std::vector<std::string> WaitForExceptions(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(mappertest::kReceiveTimeoutMs),
                 [&] { return exceptions_ >= n; });
    return list_;
  }
  size_t client_bytes() {
    std::scoped_lock lock(mu_);
    return client_bytes_;
  }
  size_t remote_bytes() {
    std::scoped_lock lock(mu_);
    return remote_bytes_;
  }

 private:
  void Add(std::string e) {
    std::scoped_lock lock(mu_);
    if (e.rfind("Exception", 0) == 0) ++exceptions_;
    list_.push_back(std::move(e));
    cv_.notify_all();
  }
  void AddBytes(size_t n, bool from_client) {
    std::scoped_lock lock(mu_);
    (from_client ? client_bytes_ : remote_bytes_) += n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> list_;
  size_t exceptions_ = 0;
  size_t client_bytes_ = 0;
  size_t remote_bytes_ = 0;
};

class MappedPortTest : public ::testing::Test {
 protected:
  // A relay on ip forwarding to remote_ip:remote_port, already listening.
  TIdMappedPortTCP& StartRelay(const std::string& ip, const std::string& remote_ip,
                               uint16_t remote_port, int tls_version = 0) {
    relay_.reset();
    events_ = std::make_unique<EventLog>();
    relay_ = std::make_unique<TIdMappedPortTCP>();
    relay_->bindings.push_back(
        {ip, 0, ip.find(':') != std::string::npos ? net::IPVersion::V6 : net::IPVersion::V4});
    relay_->MappedHost = remote_ip;
    relay_->MappedPort = remote_port;
    relay_->BufferSize = 64 * 1024;
    relay_->TLSVersion = tls_version;
    events_->Attach(*relay_);
    return *relay_;
  }
  void Activate() { relay_->Activate(); }
  TcpPeer ConnectClient(const std::string& ip = "127.0.0.1") {
    return TcpPeer::Connect(ip, relay_->BoundPort(0));
  }

  // The relay goes first: its workers call into the event log.
  std::unique_ptr<EventLog> events_;
  std::unique_ptr<TIdMappedPortTCP> relay_;
};

TEST_F(MappedPortTest, RelaysLargeTransfersBothWaysIntact) {
  struct Case {
    const char* name;
    const char* ip;
    bool client_speaks_first;
    const char* remote_host = nullptr;  // null: the address itself
  };
  const Case kCases[] = {
      {"client first, IPv4", "127.0.0.1", true},
      {"server first, IPv4", "127.0.0.1", false},
      {"client first, IPv6", "::1", true},
      {"server first, IPv6", "::1", false},
      // A name is resolved on a thread of the server's pool, not on the loops.
      {"client first, remote by name", "127.0.0.1", true, "localhost"},
  };
  constexpr size_t kSize = 3 * 1024 * 1024 + 17;
  constexpr size_t kHead = 16;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TcpListener remote(c.ip);
    StartRelay(c.ip, c.remote_host ? c.remote_host : c.ip, remote.port());
    Activate();
    TcpPeer client = ConnectClient(c.ip);
    TcpPeer upstream = remote.Accept();
    const std::string up = RandomBytes(kSize, 1);
    const std::string down = RandomBytes(kSize, 2);

    // Each side writes on its own thread while it reads, as real
    // full-duplex peers do. Whoever speaks first is heard before the
    // other side says anything.
    std::thread client_writer, upstream_writer;
    std::string up_head, down_head;
    if (c.client_speaks_first) {
      client_writer = std::thread([&] { client.SendAll(up); });
      up_head = upstream.RecvExact(kHead);
      upstream_writer = std::thread([&] { upstream.SendAll(down); });
    } else {
      upstream_writer = std::thread([&] { upstream.SendAll(down); });
      down_head = client.RecvExact(kHead);
      client_writer = std::thread([&] { client.SendAll(up); });
    }
    std::string up_rest;
    std::thread upstream_reader([&] { up_rest = upstream.RecvExact(kSize - up_head.size()); });
    const std::string down_rest = client.RecvExact(kSize - down_head.size());
    upstream_reader.join();
    client_writer.join();
    upstream_writer.join();

    EXPECT_TRUE(up_head + up_rest == up) << "client to remote differs";
    EXPECT_TRUE(down_head + down_rest == down) << "remote to client differs";
    EXPECT_EQ(events_->client_bytes(), kSize);
    EXPECT_EQ(events_->remote_bytes(), kSize);

    // The client ends; its end reaches the remote, whose close ends the relay.
    client.Close();
    EXPECT_EQ(upstream.RecvUntilClose(), "");
    EXPECT_FALSE(upstream.timed_out());
    upstream.Close();
    const std::vector<std::string> expected = {"BeforeConnect", "Connect", "OutboundConnect",
                                               "Disconnect", kClosed};
    EXPECT_EQ(events_->WaitForExceptions(1), expected);
    relay_->Deactivate();
  }
}

TEST_F(MappedPortTest, RemoteCloseDeliversItsLastBytesThenEndsClient) {
  TcpListener remote("127.0.0.1");
  StartRelay("127.0.0.1", "127.0.0.1", remote.port());
  Activate();
  TcpPeer client = ConnectClient();
  TcpPeer upstream = remote.Accept();
  upstream.SendAll("goodbye");
  upstream.Close();

  EXPECT_EQ(client.RecvUntilClose(), "goodbye");
  EXPECT_FALSE(client.timed_out());
  client.Close();
  const std::vector<std::string> expected = {"BeforeConnect",      "Connect",    "OutboundConnect",
                                             "OutboundDisconnect", "Disconnect", kClosed};
  EXPECT_EQ(events_->WaitForExceptions(1), expected);
}

// The client half-closes after its request: the request arrives whole with
// the end behind it, the remote's answer still comes back whole, and the
// remote's close then ends the connection.
TEST_F(MappedPortTest, HalfCloseForwardsRequestThenEnds) {
  TcpListener remote("127.0.0.1");
  StartRelay("127.0.0.1", "127.0.0.1", remote.port());
  Activate();
  TcpPeer client = ConnectClient();
  TcpPeer upstream = remote.Accept();
  const std::string request = RandomBytes(200000, 3);
  const std::string answer = RandomBytes(200000, 4);
  client.SendAll(request);
  client.ShutdownWrite();

  EXPECT_TRUE(upstream.RecvExact(request.size()) == request);
  EXPECT_EQ(upstream.RecvUntilClose(), "");
  EXPECT_FALSE(upstream.timed_out());
  upstream.SendAll(answer);
  upstream.Close();
  EXPECT_TRUE(client.RecvUntilClose() == answer);
  EXPECT_FALSE(client.timed_out());
  const std::vector<std::string> expected = {"BeforeConnect", "Connect", "OutboundConnect",
                                             "Disconnect", kClosed};
  EXPECT_EQ(events_->WaitForExceptions(1), expected);
}

// A failed set-up reports its error twice and relays nothing.
TEST_F(MappedPortTest, RefusedRemotePortEndsClientWithoutBytes) {
  TcpListener closed_port("127.0.0.1", /*listen=*/false);  // bound, refuses connections
  StartRelay("127.0.0.1", "127.0.0.1", closed_port.port());
  Activate();
  TcpPeer client = ConnectClient();
  client.SendAll("hello?");

  EXPECT_EQ(client.RecvUntilClose(), "");
  EXPECT_FALSE(client.timed_out());
  const std::vector<std::string> events = events_->WaitForExceptions(2);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], "BeforeConnect");
  EXPECT_EQ(events[1], "Connect");
  EXPECT_EQ(events[2].rfind("Exception: ", 0), 0u);
  EXPECT_EQ(events[3], "Disconnect");
  EXPECT_EQ(events[4], events[2]);
  EXPECT_EQ(events_->client_bytes(), 0u);
}

// --- connects in progress ---

size_t Count(const std::vector<std::string>& events, const std::string& e) {
  return static_cast<size_t>(std::count(events.begin(), events.end(), e));
}

// Connects in progress cost no thread each: clients waiting for a silent
// remote are all held by the event loops, and each ends on its own
// time-out with the events of a connect that failed on a thread.
TEST_F(MappedPortTest, ConnectsInProgressShareOneThreadAndEndOnTheirTimeOut) {
  constexpr size_t kClients = 40;
  constexpr int kTimeoutMs = 400;
  std::thread([] {}).join();  // a sanitizer's helper thread comes with the first
  const size_t threads_before = test::Threads();
  test::SilentRemote remote;
  ASSERT_TRUE(remote.silent());
  StartRelay("127.0.0.1", "127.0.0.1", remote.port());
  // Room for the whole burst: the clients connect faster than one set-up
  // thread accepts under the sanitizers.
  relay_->listen_queue = 128;
  auto before = relay_->OnBeforeConnect;
  relay_->OnBeforeConnect = [before](TIdMappedPortContext& c) {
    before(c);
    c.SetConnectTimeOut(kTimeoutMs);
  };
  Activate();
  const auto start = std::chrono::steady_clock::now();
  std::vector<TcpPeer> clients;
  for (size_t i = 0; i < kClients; ++i) clients.push_back(ConnectClient());
  ASSERT_TRUE(test::WaitUntil([&] { return relay_->ContextCount() == kClients; }, 5000));
  // The event loops' threads (one per core) and nothing per connection.
  EXPECT_LE(test::Threads(), threads_before + std::max(1u, std::thread::hardware_concurrency()));

  for (TcpPeer& c : clients) {
    EXPECT_EQ(c.RecvUntilClose(), "");
    EXPECT_FALSE(c.timed_out());
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(kTimeoutMs));
  EXPECT_LT(waited, std::chrono::seconds(10));  // not the 30 s default
  const std::vector<std::string> events = events_->WaitForExceptions(2 * kClients);
  EXPECT_EQ(Count(events, "BeforeConnect"), kClients);
  EXPECT_EQ(Count(events, "Connect"), kClients);
  EXPECT_EQ(Count(events, "Exception: Connect timed out."), 2 * kClients);
  EXPECT_EQ(Count(events, "Disconnect"), kClients);
  EXPECT_EQ(Count(events, "OutboundConnect"), 0u);
  // The exception event comes just before the context leaves the list.
  EXPECT_TRUE(test::WaitUntil([&] { return relay_->ContextCount() == 0; }, 5000));
}

// An interrupt (a drop) ends one connect in progress at once, the others
// wait on; a stop ends them all at once instead of after their time-outs.
TEST_F(MappedPortTest, InterruptAndStopEndConnectsInProgressAtOnce) {
  constexpr size_t kClients = 20;
  const size_t fds_before = test::Descriptors();
  {
    test::SilentRemote remote;
  ASSERT_TRUE(remote.silent());
    StartRelay("127.0.0.1", "127.0.0.1", remote.port());  // the 30 s default time-out
    relay_->listen_queue = 128;
    Activate();
    std::vector<TcpPeer> clients;
    for (size_t i = 0; i < kClients; ++i) clients.push_back(ConnectClient());
    ASSERT_TRUE(test::WaitUntil([&] { return relay_->ContextCount() == kClients; }, 5000));

    bool once = false;
    relay_->ForEachContext([&](net::ServerContext& c) {
      if (!std::exchange(once, true)) c.Interrupt();
    });
    ASSERT_TRUE(test::WaitUntil([&] { return relay_->ContextCount() == kClients - 1; }, 5000));
    std::vector<std::string> events = events_->WaitForExceptions(2);
    EXPECT_EQ(Count(events, "Exception: Not Connected"), 2u);
    EXPECT_EQ(Count(events, "Disconnect"), 1u);

    const auto start = std::chrono::steady_clock::now();
    relay_->Deactivate();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    for (TcpPeer& c : clients) {
      EXPECT_EQ(c.RecvUntilClose(), "");
      EXPECT_FALSE(c.timed_out());
    }
    events = events_->WaitForExceptions(2 * kClients);
    EXPECT_EQ(Count(events, "Exception: Not Connected"), 2 * kClients);
    EXPECT_EQ(Count(events, "Disconnect"), kClients);
  }
  EXPECT_EQ(test::Descriptors(), fds_before);
}

// --- outbound TLS ---

class MappedPortTlsTest : public MappedPortTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    pki_ = new TestPki(TestPki::Make(dir_->path()));
    // The relay trusts what OpenSSL's default paths trust.
    setenv("SSL_CERT_FILE", pki_->ca_cert.c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    delete pki_;
    delete dir_;
  }

  // Relays "ping" through a TLS relay to server and returns the answer.
  std::string PingThrough(TlsTestServer& server) {
    Activate();
    TcpPeer client = ConnectClient();
    client.SendAll("ping");
    std::string answer = client.RecvUntilClose();
    EXPECT_FALSE(client.timed_out());
    server.Join();
    return answer;
  }

  static TempDir* dir_;
  static TestPki* pki_;
};
TempDir* MappedPortTlsTest::dir_ = nullptr;
TestPki* MappedPortTlsTest::pki_ = nullptr;

TEST_F(MappedPortTlsTest, AddressRemoteIsCheckedForTheChain) {
  TlsTestServer server({pki_->server_cert, pki_->server_key}, "ping", "pong");
  StartRelay("127.0.0.1", "127.0.0.1", server.port(), 3);
  EXPECT_EQ(PingThrough(server), "pong");
  EXPECT_TRUE(server.handshake_ok());
  EXPECT_EQ(server.received(), "ping");
  EXPECT_EQ(server.sni(), "");
  EXPECT_FALSE(server.client_cert_seen());
}

TEST_F(MappedPortTlsTest, DomainIsSentAsServerNameAndVerified) {
  TlsTestServer server({pki_->server_cert, pki_->server_key}, "ping", "pong");
  StartRelay("127.0.0.1", "127.0.0.1", server.port(), 4).MappedDomain = "localhost";
  EXPECT_EQ(PingThrough(server), "pong");
  EXPECT_EQ(server.sni(), "localhost");
}

TEST_F(MappedPortTlsTest, PresentsTheClientCertificate) {
  TlsTestServer::Options options{pki_->server_cert, pki_->server_key};
  options.request_client_cert = true;
  TlsTestServer server(options, "ping", "pong");
  TIdMappedPortTCP& relay = StartRelay("127.0.0.1", "127.0.0.1", server.port(), 3);
  relay.CertFile = pki_->client_cert;
  relay.KeyFile = pki_->client_key;
  EXPECT_EQ(PingThrough(server), "pong");
  EXPECT_TRUE(server.client_cert_seen());
}

TEST_F(MappedPortTlsTest, FailedHandshakeEndsClientWithoutBytes) {
  struct Case {
    const char* name;
    bool self_signed;
    const char* domain;
    int server_max_version;
    int tls_version;
    const char* reason;
  };
  const Case kCases[] = {
      {"self-signed remote", true, "", 0, 3, "self-signed certificate"},
      {"certificate for another name", false, "other.invalid", 0, 3, "hostname mismatch"},
      {"remote below the lowest version", false, "", TLS1_1_VERSION, 3, "protocol version"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TlsTestServer::Options options{c.self_signed ? pki_->self_cert : pki_->server_cert,
                                   c.self_signed ? pki_->self_key : pki_->server_key};
    options.max_version = c.server_max_version;
    TlsTestServer server(options, "ping", "pong");
    StartRelay("127.0.0.1", "127.0.0.1", server.port(), c.tls_version).MappedDomain = c.domain;
    EXPECT_EQ(PingThrough(server), "");
    EXPECT_EQ(server.received(), "");

    const std::vector<std::string> events = events_->WaitForExceptions(2);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[1], "Connect");
    EXPECT_NE(events[2].find(c.reason), std::string::npos) << events[2];
    EXPECT_EQ(events[3], "Disconnect");
    EXPECT_EQ(events[4], events[2]);
    relay_->Deactivate();
  }
}

// Connections share one TLS set-up; a reset makes the next one build anew.
TEST_F(MappedPortTlsTest, ConnectionsShareOneTlsContextUntilReset) {
  TIdMappedPortTCP& relay = StartRelay("127.0.0.1", "127.0.0.1", 9, 3);
  const std::shared_ptr<net::TlsContext> first = relay.OutboundTls();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(relay.OutboundTls(), first);
  relay.ResetOutboundTls();
  EXPECT_NE(relay.OutboundTls(), first);
}

// A client gone for good (a reset) ends the outbound TLS handshake at once,
// as it ends the connect, and the outbound connection with it. One that only
// half-closed may still wait for the answer: its handshake goes on.
TEST_F(MappedPortTlsTest, ClientGoneDuringTheHandshakeEndsIt) {
  struct Case {
    const char* name;
    bool reset;
    int handshake_ms;  // long for the reset: it must end the handshake first
    const char* exception;
  };
  const Case kCases[] = {
      {"client resets", true, 60000, "Exception: Not Connected"},
      {"client half-closes", false, 300, "Exception: TLS handshake timed out."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TcpListener silent("127.0.0.1");  // takes the connection, never answers the hello
    StartRelay("127.0.0.1", "127.0.0.1", silent.port(), 3);
    auto before = relay_->OnBeforeConnect;
    const int handshake_ms = c.handshake_ms;
    relay_->OnBeforeConnect = [before, handshake_ms](TIdMappedPortContext& ctx) {
      before(ctx);
      ctx.SetConnectTimeOut(handshake_ms);
    };
    Activate();
    TcpPeer client = ConnectClient();
    TcpPeer remote = silent.Accept();
    ASSERT_EQ(remote.RecvExact(1).size(), 1u);  // the hello: the handshake waits
    if (c.reset) {
      const linger abort{1, 0};
      ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
      client.Close();
    } else {
      client.ShutdownWrite();
    }
    const std::vector<std::string> events = events_->WaitForExceptions(2);
    EXPECT_EQ(Count(events, c.exception), 2u);
    EXPECT_EQ(Count(events, "OutboundConnect"), 0u);
    remote.RecvUntilClose();
    EXPECT_FALSE(remote.timed_out());
    relay_->Deactivate();
  }
}

TEST_F(MappedPortTlsTest, AddressRemoteWithACertificateForAnotherNameIsRefused) {
  TlsTestServer server({pki_->other_cert, pki_->other_key}, "ping", "pong");
  StartRelay("127.0.0.1", "127.0.0.1", server.port(), 3);
  EXPECT_EQ(PingThrough(server), "");
  EXPECT_FALSE(server.handshake_ok());
  EXPECT_EQ(server.received(), "");
}

}  // namespace
}  // namespace qv
