// Clients that stall before their request is complete: closed once the
// handshake time-out runs out and not before; slow but steady ones served.
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <chrono>
#include <thread>

#include "tests/proxy/hostile_client_fixture.h"
#include "tests/support/http_origin.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::HostileClientTest;

constexpr int kHandshakeSeconds = 2;
// Well inside the time-out: a connection closed by then was cut too early.
constexpr int kStillOpenMs = 1000;

constexpr const char* kHello = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
constexpr const char* k408 = "HTTP/1.0 408 Request Timeout\r\n\r\n";

class HandshakeTimeoutTest : public HostileClientTest {
 protected:
  void SetUp() override {
    HostileClientTest::SetUp();
    HandshakeSeconds = kHandshakeSeconds;
  }
};

TEST_F(HandshakeTimeoutTest, StalledClientsAreClosedAfterTheTimeOutAndNotBefore) {
  struct Case {
    const char* name;
    bool http;
    int secure;
    std::string sent;     // then nothing more
    std::string at_once;  // what the item answers right away
    std::string at_end;   // what it writes before it closes
  };
  const Case cases[] = {
      {"silent SOCKS client", false, 0, "", "", ""},
      {"half a SOCKS greeting", false, 0, std::string("\x05\x02", 2), "", ""},
      {"SOCKS request cut short", false, 0, std::string("\x05\x01\x00\x05\x01\x00\x01\x7f", 8),
       std::string("\x05\x00", 2), ""},
      {"silent HTTP client", true, 0, "", "", ""},
      {"half an HTTP request line", true, 0, "GET http://127.0.0.1:9/ HT", "", k408},
      {"HTTP head without its end", true, 0, "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: x\r\n", "",
       k408},
      // Longer than the short wait for TLS detection, which used to bound
      // the whole handshake.
      {"TLS record cut short", false, 1, std::string("\x16\x03\x01\x02\x00\x01\x00", 7), "", ""},
  };
  // Items first (a TLS item makes its certificate, which takes a while),
  // then every client at once.
  std::vector<TProxyServer*> items;
  for (const Case& c : cases) items.push_back(&StartItem(c.http, "", "", c.secure));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<test::TestClient>> clients;
  for (size_t i = 0; i < std::size(cases); ++i) {
    clients.push_back(Connect(*items[i]));
    if (!cases[i].sent.empty()) clients.back()->Send(cases[i].sent);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (!cases[i].at_once.empty()) {
      EXPECT_EQ(clients[i]->RecvExact(cases[i].at_once.size()), cases[i].at_once);
    }
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        start + std::chrono::milliseconds(kStillOpenMs) - std::chrono::steady_clock::now());
    EXPECT_TRUE(QuietFor(clients[i]->fd(), static_cast<int>(std::max<int64_t>(left.count(), 0))));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(clients[i]->RecvAll(), cases[i].at_end);
    if (cases[i].secure == 0) {
      const std::string name = cases[i].http ? "web" : "socks";
      EXPECT_TRUE(WaitForLine("[" + name + "] Disconnected: 127.0.0.1:" +
                              std::to_string(clients[i]->LocalPort())));
    }
  }
}

TEST_F(HandshakeTimeoutTest, KeptAliveHeadsAreTimedFromTheEndOfThePreviousAnswer) {
  test::HttpOrigin origin("127.0.0.1", kHello);
  TProxyServer& item = StartItem(true);
  auto client = Connect(item);
  const std::string request =
      "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Most of the time-out passes before each request: each head has its own.
    EXPECT_TRUE(QuietFor(client->fd(), kHandshakeSeconds * 1000 * 3 / 4));
    client->Send(request);
    std::string answer;
    for (int reads = 0; reads < 100 && answer.find("hello") == std::string::npos; ++reads) {
      const std::string more = client->Recv();
      if (more.empty()) break;
      answer += more;
    }
    EXPECT_NE(answer.find("hello"), std::string::npos) << answer;
  }
  client->Send("GET http://127.0.0.1:9/ HTTP/1.1\r\n");
  EXPECT_EQ(client->RecvAll(), k408);
}

TEST_F(HandshakeTimeoutTest, SlowButSteadyHttpHeadIsServed) {
  test::HttpOrigin origin("127.0.0.1", kHello);
  TProxyServer& item = StartItem(true);
  auto client = Connect(item);
  const std::string request = "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                              "/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // In pieces over about three quarters of the time-out.
  constexpr size_t kPieces = 6;
  const size_t piece = request.size() / kPieces + 1;
  for (size_t at = 0; at < request.size(); at += piece) {
    client->Send(request.substr(at, piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(kHandshakeSeconds * 1000 * 3 / 4 / kPieces));
  }
  EXPECT_NE(client->RecvAll().find("hello"), std::string::npos);
}

// A TLS client that starts start_ms after its connect and sends its
// ClientHello in two pieces, pause_ms apart, then speaks SOCKS 5 inside the
// tunnel.
bool SlowTlsThenSocksGreeting(int fd, int start_ms, int pause_ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(start_ms));
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  if (SSL_do_handshake(ssl.get()) == 1) return false;  // cannot be done without the server
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  if (n <= 5) return false;
  const std::string hello(data, static_cast<size_t>(n));
  // The record header at once (TLS is detected), the rest after the pause.
  if (::send(fd, hello.data(), 5, MSG_NOSIGNAL) != 5) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  if (::send(fd, hello.data() + 5, hello.size() - 5, MSG_NOSIGNAL) !=
      static_cast<ssize_t>(hello.size() - 5))
    return false;
  // The rest of the handshake on the socket itself.
  BIO* sock = BIO_new_socket(fd, BIO_NOCLOSE);
  SSL_set_bio(ssl.get(), sock, sock);
  if (SSL_do_handshake(ssl.get()) != 1) return false;
  if (SSL_write(ssl.get(), "\x05\x01\x00", 3) != 3) return false;
  char reply[2];
  return SSL_read(ssl.get(), reply, 2) == 2 && reply[0] == 5 && reply[1] == 0;
}

TEST_F(HandshakeTimeoutTest, SlowButSteadyTlsHandshakeIsServed) {
  TProxyServer& item = StartItem(false, "", "", 1);
  // Each wait longer than half a second, well within the time-out: a late
  // first segment (a lost one sent again) must not turn TLS into plain.
  const struct {
    const char* name;
    int start_ms;
    int pause_ms;
  } cases[] = {{"ClientHello in two pieces", 0, 800}, {"ClientHello late", 800, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect(item);
    EXPECT_TRUE(SlowTlsThenSocksGreeting(client->fd(), c.start_ms, c.pause_ms));
  }
}

TEST_F(HandshakeTimeoutTest, ZeroMeansNoLimit) {
  HandshakeSeconds = 0;
  TProxyServer& item = StartItem(false);
  auto client = Connect(item);
  client->Send(std::string("\x05", 1));
  EXPECT_TRUE(QuietFor(client->fd(), kHandshakeSeconds * 1000 + 500));
  client->Send(std::string("\x01\x00", 2));
  EXPECT_EQ(client->RecvExact(2), std::string("\x05\x00", 2));
}

}  // namespace
}  // namespace qv
