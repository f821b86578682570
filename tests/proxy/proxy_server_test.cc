// The proxy server item end to end on loopback: real clients (curl, raw
// sockets, TLS), access rules, authentication, log lines and counters.
#include "proxy/proxy_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access/access_restriction.h"
#include "base/globals.h"
#include "base/log.h"
#include "tests/support/http_origin.h"
#include "tests/support/net_fixture.h"
#include "tests/support/proxy_item_fixture.h"

namespace qv {
namespace {

using test::TestClient;

// Runs a command and returns its standard output.
std::string Shell(const std::string& command) { return test::RunCommand(command).out; }

// Each test takes an item from Item(), sets its properties, calls DoStart() and only then reads
// Port() to learn where to connect. Results are judged from outside: by what the client receives,
// by the counters and by the log lines. Counters and lines may trail the client's view, so many
// checks poll with WaitUntil.
class ProxyItemTest : public test::ProxyItemFixture {
 protected:
  static std::string Url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

// The length header matches the five bytes of "hello", which is what curl prints. The whole text
// is 17 + 19 + 2 + 5 = 43 bytes, a size the traffic check in StartStopAndCounters depends on.
constexpr const char* kHello = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";

TEST_F(ProxyItemTest, CurlThroughEveryProtocolWithAndWithoutCredentials) {
  test::HttpOrigin origin("127.0.0.1", kHello);
  struct Case {
    const char* name;
    bool http;
    const char* user;  // item credentials ("" for none)
    const char* proxy;  // curl's proxy scheme
    // Pasted unchanged between the scheme and the address, so it must carry its own "@".
    const char* login;  // "user:pass@" or ""
    bool served;
  };
  // With credentials set, both the user and the password have to match. SOCKS4 has no password
  // field, so such an item is expected to refuse it outright.
  const Case cases[] = {
      {"socks4", false, "", "socks4", "", true},
      {"socks4a", false, "", "socks4a", "", true},
      {"socks5", false, "", "socks5", "", true},
      {"socks5 hostname", false, "", "socks5h", "", true},
      {"socks5 right login", false, "alice", "socks5", "alice:secret@", true},
      {"socks5 wrong password", false, "alice", "socks5", "alice:wrong@", false},
      {"socks5 wrong user", false, "alice", "socks5", "bob:secret@", false},
      {"socks4 on an item with credentials", false, "alice", "socks4", "", false},
      {"http", true, "", "http", "", true},
      {"http right login", true, "alice", "http", "alice:secret@", true},
      {"http wrong login", true, "alice", "http", "alice:nope@", false},
      {"http no login", true, "alice", "http", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The password is set only together with a user; an empty user gives an item without
    // authentication.
    TProxyServer& item = Item(c.http, c.user, *c.user ? "secret" : "");
    ASSERT_TRUE(item.DoStart());
    const std::string proxy = std::string(c.proxy) + "://" + c.login + "127.0.0.1:" +
                              std::to_string(item.Port().Get());
    // A refused client must yield an empty string, so curl's errors are kept out of the output.
    // The time limit stops a hung proxy from blocking the whole run.
    const std::string body =
        Shell("curl -s --max-time 10 -x '" + proxy + "' " + Url(origin.port()) + " 2>/dev/null");
    EXPECT_EQ(body, c.served ? "hello" : "");
    if (*c.user) {
      // The refusal reaches curl before the drop is counted.
      const int64_t drops = c.served ? 0 : 1;
      EXPECT_TRUE(test::WaitUntil([&] { return item.DropTot().Get() == drops; }));
      EXPECT_EQ(item.DropTot().Get(), drops);
    }
    // The stop has to come after the counter checks, because it sets the counters back to zero.
    item.DoStop();
  }
}

// Raw requests are used here so that malformed headers can be sent and the 407 reply compared byte
// for byte.
TEST_F(ProxyItemTest, AuthenticationLinesAndThe407Line) {
  TProxyServer& item = Item(true, "alice", "secret");
  ASSERT_TRUE(item.DoStart());
  struct Case {
    const char* name;
    // Each header brings its own line end. The blank line that ends the request is added when
    // sending, so an empty header still gives a complete request.
    const char* header;  // "" for none
    const char* suffix;
  };
  const Case cases[] = {
      {"no header", "", " @ <none>"},
      {"not base64", "Proxy-Authorization: Basic !!!!\r\n", ""},
      {"no colon", "Proxy-Authorization: Basic YWxpY2U=\r\n", ""},
      {"other scheme", "Proxy-Authorization: Digest YWxpY2U6c2VjcmV0\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client("127.0.0.1", static_cast<uint16_t>(item.Port().Get()));
    client.Send(std::string("GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: x\r\n") + c.header + "\r\n");
    EXPECT_EQ(client.RecvAll(), "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"Quorvane\"\r\n\r\n");
    // The client's own port makes the expected line specific to this connection, so a line left by
    // an earlier case does not satisfy the check.
    const std::string peer = "127.0.0.1:" + std::to_string(client.LocalPort());
    EXPECT_TRUE(test::WaitUntil([&] { return HasLine("[web] Authentication failed: " + peer + c.suffix); }));
  }
  // The same item runs through all four cases without a stop, so one drop per case adds up to 4.
  EXPECT_EQ(item.DropTot().Get(), 4);
}

TEST_F(ProxyItemTest, HttpsProxyAndPlainClientsShareOneTlsPort) {
  test::HttpOrigin origin("127.0.0.1", kHello);
  TProxyServer& item = Item(true);
  item.Secure().Set(3);
  ASSERT_TRUE(item.DoStart());
  const std::string port = std::to_string(item.Port().Get());
  // Without --proxy-insecure curl would verify the proxy's certificate and give up on one that no
  // known authority signed.
  EXPECT_EQ(Shell("curl -s --max-time 10 --proxy https://127.0.0.1:" + port +
                " --proxy-insecure " + Url(origin.port())),
            "hello");
  // Same port, no TLS: turning encryption on must not shut out a plain client.
  EXPECT_EQ(Shell("curl -s --max-time 10 --proxy http://127.0.0.1:" + port + " " + Url(origin.port())),
            "hello");
  // A client that offers at most TLS 1.1 is refused by the lowest version set.
  TestClient old("127.0.0.1", static_cast<uint16_t>(item.Port().Get()));
  EXPECT_THROW(old.StartTls("", "", TLS1_VERSION, TLS1_1_VERSION), std::runtime_error);
}

TEST_F(ProxyItemTest, TlsClientSpeaksSocks5AfterTheHandshake) {
  TProxyServer& item = Item(false);
  item.Secure().Set(1);
  ASSERT_TRUE(item.DoStart());
  TestClient client("127.0.0.1", static_cast<uint16_t>(item.Port().Get()));
  client.StartTls();
  // The length is given because the greeting ends in a zero byte; without it the string would stop
  // after two bytes. It offers SOCKS5 with one method, 0, no authentication, and the reply 05 00
  // accepts that method.
  client.Send(std::string("\x05\x01\x00", 3));
  EXPECT_EQ(client.RecvExact(2), std::string("\x05\x00", 2));
  // The reply was counted before encryption.
  EXPECT_TRUE(test::WaitUntil([&] { return item.TrafTot().Get() == 2; }));
}

// A TLS client handshake over fd, its first record written in two parts:
// the first byte alone, then after a pause the rest. True when the
// handshake completes.
bool HandshakeSplitAfterFirstByte(int fd) {
  // A client context does not verify the server's certificate by default, so a self-signed one
  // does not end the handshake.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  // Memory buffers stand between OpenSSL and the socket, so this function decides how many bytes
  // go into each send.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // ssl owns both
  SSL_set_connect_state(ssl.get());
  // Without this the kernel may hold back a small write while an earlier one is unacknowledged,
  // which would blur the chosen timing.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool first = true;
  // The limit keeps a handshake that makes no progress from looping forever; running out of rounds
  // counts as failure.
  for (int round = 0; round < 10; ++round) {
    const int r = SSL_do_handshake(ssl.get());
    char buf[16384];
    std::string pending;
    // Empties everything OpenSSL wants to send; the read returns a value below 1 once the buffer
    // is empty.
    for (int n; (n = BIO_read(out, buf, sizeof buf)) > 0;) pending.append(buf, static_cast<size_t>(n));
    if (first && !pending.empty()) {
      first = false;
      if (::send(fd, pending.data(), 1, MSG_NOSIGNAL) != 1) return false;
      // The byte already sent is removed so that the send below continues with the second one: 300
      // pending bytes go out as 1 and then 299.
      pending.erase(0, 1);
      // Well inside the server's detection time.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    if (!pending.empty() &&
        ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(pending.size()))
      return false;
    // Checked only after sending, since the step that completes the handshake can also produce the
    // client's last message, which the server still needs.
    if (r == 1) return true;
    // Needing more input is the one result that allows another round.
    if (SSL_get_error(ssl.get(), r) != SSL_ERROR_WANT_READ) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // the client's receive time-out bounds it
    if (n <= 0) return false;
    // What arrived may be only part of the server's answer; the next round then asks for more.
    BIO_write(in, buf, static_cast<int>(n));
  }
  return false;
}

// The server must not settle on plain SOCKS from a lone first byte that is followed late by the
// rest.
TEST_F(ProxyItemTest, ClientHelloSplitAfterItsFirstByteGetsTls) {
  TProxyServer& item = Item(false);
  item.Secure().Set(1);
  ASSERT_TRUE(item.DoStart());
  TestClient client("127.0.0.1", static_cast<uint16_t>(item.Port().Get()));
  EXPECT_TRUE(HandshakeSplitAfterFirstByte(client.fd()));
}

TEST_F(ProxyItemTest, SilentClientsDoNotHoldUpOthers) {
  TProxyServer& item = Item(false);
  item.Secure().Set(1);
  ASSERT_TRUE(item.DoStart());
  const auto port = static_cast<uint16_t>(item.Port().Get());
  // Were detection done one connection at a time, these would hold the
  // next client back for 5 x 500 ms.
  std::vector<std::unique_ptr<TestClient>> silent;
  // These connect first and stay open in the vector, so they are already waiting when the speaking
  // client arrives.
  for (int i = 0; i < 5; ++i) silent.push_back(std::make_unique<TestClient>("127.0.0.1", port));
  // The 1500 lies below the 2500 ms that five waits in a row would take, so one-at-a-time
  // detection would fail the read.
  TestClient client("127.0.0.1", port, 1500);
  client.Send(std::string("\x05\x01\x00", 3));
  EXPECT_EQ(client.RecvExact(2), std::string("\x05\x00", 2));
}

// A certificate whose key is gone still lets the item start, only without encryption. This differs
// from a certificate file that is absent, which is made anew.
TEST_F(ProxyItemTest, MissingCertificateServesPlainAndDropsTls) {
  // A certificate without its key cannot be used.
  test::WriteSelfSignedCert(dir_.File(kCertFileName), dir_.File(kKeyFileName), "x", 0, 86400);
  ::unlink(dir_.File(kKeyFileName).c_str());
  TProxyServer& item = Item(false);
  item.Secure().Set(2);
  ASSERT_TRUE(item.DoStart());
  EXPECT_TRUE(HasLine("[socks] Inbound connection encryption disabled due to missing certificate"));
  const auto port = static_cast<uint16_t>(item.Port().Get());
  TestClient plain("127.0.0.1", port);
  plain.Send(std::string("\x05\x01\x00", 3));
  EXPECT_EQ(plain.RecvExact(2), std::string("\x05\x00", 2));

  TestClient tls("127.0.0.1", port);
  EXPECT_THROW(tls.StartTls(), std::runtime_error);
  EXPECT_EQ(item.OnTot().Get(), 1);  // the TLS client never reached a handler
}

// The listener occupies the port for the whole test. A failed listen is reported by a false result
// and a log line, not by an exception.
TEST_F(ProxyItemTest, PortInUseLogsListeningFailed) {
  test::TestListener busy("127.0.0.1");
  TProxyServer& item = Item(false);
  item.Port().Set(busy.port());
  EXPECT_FALSE(item.DoStart());
  EXPECT_FALSE(item.Running().Get());
  EXPECT_TRUE(HasLineStarting("[socks] Listening failed: "));
  EXPECT_FALSE(HasLine("[socks] Started"));
}

// An unreadable certificate ends the start with an error for the caller;
// once the file is put right, the item starts on the same port.
TEST_F(ProxyItemTest, StartAfterUnreadableCertificateListens) {
  test::WriteFileText(dir_.File(kCertFileName), "garbage\n");
  TProxyServer& item = Item(false);
  item.Secure().Set(3);
  EXPECT_ANY_THROW(item.DoStart());
  // If the failed start left the item marked as running, the next DoStart() would return true
  // without listening.
  EXPECT_FALSE(item.Running().Get());
  ::unlink(dir_.File(kCertFileName).c_str());  // a missing one is made anew
  ASSERT_TRUE(item.DoStart());
  // This line would appear if the failed start had kept the port occupied.
  EXPECT_FALSE(HasLineStarting("[socks] Listening failed: "));
  TestClient client("127.0.0.1", static_cast<uint16_t>(item.Port().Get()));
  client.StartTls();
  client.Send(std::string("\x05\x01\x00", 3));
  EXPECT_EQ(client.RecvExact(2), std::string("\x05\x00", 2));
}

TEST_F(ProxyItemTest, DeniedClientLinesAndCounters) {
  for (bool http : {false, true}) {
    SCOPED_TRACE(http ? "http" : "socks");
    LogHttpsRequests = true;
    TProxyServer& item = Item(http);
    auto rule = std::make_unique<TAccessRestriction>();
    rule->Name().Set("nobody");
    rule->OwnHost().Set("0.0.0.0");
    rule->RemHost().Set("0.0.0.0");
    rule->IsEnable().Set(true);
    rule->IsAllow().Set(false);
    // The rule list is global, so it is emptied before and after each round to leave this rule as
    // the only one.
    AccessRestrictions.clear();
    AccessRestrictions.push_back(std::move(rule));
    // The item's own address is always served, so listen elsewhere on loopback.
    item.Host().Set("127.0.0.1");
    ASSERT_TRUE(item.DoStart());

    // Connect from 127.0.0.2, which is not the item's configured host.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves the port at 0, which lets the system choose a free one.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    // Binding before the connect is what fixes the source address; otherwise the system would pick
    // it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(item.Port().Get()));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    TestClient client(fd);
    const std::string peer = "127.0.0.2:" + std::to_string(client.LocalPort());
    EXPECT_TRUE(client.WaitClosed());
    const std::string name = http ? "[web] " : "[socks] ";
    // No open connections is also true before the client has been noticed, so the total must have
    // reached 1 as well. A denied client therefore counts both as a connection and as a drop.
    ASSERT_TRUE(test::WaitUntil([&] { return item.OnNow().Get() == 0 && item.OnTot().Get() == 1; }));
    EXPECT_EQ(item.DropTot().Get(), 1);
    std::vector<std::string> mine;
    for (const auto& l : Lines())
      if (l.find(peer) != std::string::npos) mine.push_back(l);
    // Comparing the full list also rules out any further line for this peer, such as one about its
    // disconnect.
    EXPECT_EQ(mine, (std::vector<std::string>{name + "Denied: " + peer, name + "Connected: " + peer}));
    item.DoStop();
    AccessRestrictions.clear();
  }
}

TEST_F(ProxyItemTest, StartStopAndCounters) {
  LogExceptions = true;
  test::HttpOrigin origin("127.0.0.1", kHello);
  TProxyServer& item = Item(false);
  ASSERT_TRUE(item.DoStart());
  ASSERT_TRUE(item.DoStart());  // already running: no second line
  EXPECT_EQ(Shell("curl -s --max-time 10 -x socks5://127.0.0.1:" + std::to_string(item.Port().Get()) +
                " " + Url(origin.port())),
            "hello");
  // curl has been served by now, so zero means that its connection has ended and the totals are
  // final.
  ASSERT_TRUE(test::WaitUntil([&] { return item.OnNow().Get() == 0; }));
  EXPECT_EQ(item.OnTot().Get(), 1);
  // Method choice (2) + reply (10) + the response relayed to the client.
  EXPECT_EQ(item.TrafTot().Get(), 2 + 10 + static_cast<int64_t>(std::string(kHello).size()));
  EXPECT_EQ(item.TrafNow().Get(), item.TrafTot().Get());
  EXPECT_TRUE(test::WaitUntil([&] { return HasLineStarting("[socks] Exception: "); }));  // after the disconnect

  TestClient idle("127.0.0.1", static_cast<uint16_t>(item.Port().Get()));
  // The stop must find an open connection, so wait until the idle client has been counted.
  ASSERT_TRUE(test::WaitUntil([&] { return item.OnNow().Get() == 1; }));
  item.DoStop();
  EXPECT_TRUE(idle.WaitClosed());
  for (auto* counter : {&item.OnNow(), &item.OnTot(), &item.DropTot(), &item.TrafNow(), &item.TrafTot()})
    EXPECT_EQ(counter->Get(), 0);
  item.DoStop();  // stopped already: nothing more
  int started = 0, stopped = 0;
  for (const auto& l : Lines()) {
    // Each comparison adds 1 for an exact match and 0 otherwise. Two starts and two stops must
    // leave one line of each kind.
    started += l == "[socks] Started";
    stopped += l == "[socks] Stopped";
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(stopped, 1);
  // The connection closed by the stop wrote no line of its own.
  EXPECT_FALSE(HasLine("[socks] Disconnected: 127.0.0.1:" + std::to_string(idle.LocalPort())));
}

}  // namespace
}  // namespace qv
