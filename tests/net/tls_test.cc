// TLS on loopback: the pass-through switch of a server, minimum versions,
// and client verification against a test CA.
#include "net/tls.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/tcp_client.h"
#include "net/tcp_server.h"
#include "tests/support/net_fixture.h"

namespace qv::net {
namespace {

using qv::test::TempDir;
using qv::test::TestClient;
using qv::test::TestListener;

// Echoes lines, prefixed with "tls:" or "plain:" so the client sees the mode.
class SwitchingServer : public TcpServer {
 public:
  SwitchingServer() {
    // The pass-through switch: a TLS record header turns TLS on.
    OnPrepare = [this](ServerContext& ctx) {
      Connection& c = ctx.connection();
      unsigned char head[2];
      // This timeout also bounds the handshake reads in StartTlsServer. The longer one below is
      // set only once the handshake has succeeded or the client turned out to be plain.
      c.SetReceiveTimeout(500);
      // Peek leaves the bytes in the stream, so the handshake or the first ReadLn still sees them
      // from the start. 0x16 marks a handshake record and 0x03 is the major version; a client
      // starting with 0x05 stays plain.
      if (c.Peek(head, 2, 500) == 2 && head[0] == 0x16 && head[1] == 0x03)
        c.StartTlsServer(*tls);
      c.SetReceiveTimeout(5000);
    };
  }
  // Workers call DoExecute and the OnPrepare handler, which both need this object whole, so they
  // must end before its destruction goes further.
  ~SwitchingServer() override { Deactivate(); }

 protected:
  // Serves one line per call, and returning true asks for another call. The connection ends when
  // ReadLn throws because the client has gone.
  bool DoExecute(ServerContext& ctx) override {
    Connection& c = ctx.connection();
    std::string line = c.ReadLn();
    c.WriteLn((c.IsTls() ? "tls:" : "plain:") + line);
    return true;
  }
};

class TlsTest : public ::testing::Test {
 protected:
  // Must stay above pki: members are initialized in declaration order, and the certificates are
  // made inside this directory.
  TempDir dir;
  qv::test::TestPki pki = qv::test::MakeTestPki(dir.path());
};

TEST_F(TlsTest, OneListenerServesPlainAndTlsClients) {
  SwitchingServer server;
  server.tls = TlsContext::Server(pki.server_cert, pki.server_key, 3);
  server.bindings.push_back({"127.0.0.1", 0, IPVersion::V4});
  server.Activate();

  TestClient plain("127.0.0.1", server.BoundPort());
  plain.Send("\x05 socks-like\n");
  EXPECT_EQ(plain.RecvLine(), "plain:\x05 socks-like");

  TestClient secure("127.0.0.1", server.BoundPort());
  secure.StartTls("localhost", pki.ca_cert);
  secure.Send("hello\n");
  EXPECT_EQ(secure.RecvLine(), "tls:hello");
  secure.Send("again\n");
  EXPECT_EQ(secure.RecvLine(), "tls:again");
}

TEST_F(TlsTest, StalledHandshakeEndsTheConnectionSilently) {
  SwitchingServer server;
  std::atomic<int> connects{0};
  server.OnConnect = [&](ServerContext&) { ++connects; };
  server.tls = TlsContext::Server(pki.server_cert, pki.server_key, 3);
  server.bindings.push_back({"127.0.0.1", 0, IPVersion::V4});
  server.Activate();
  TestClient client("127.0.0.1", server.BoundPort());
  client.Send(std::string("\x16\x03\x01", 3));  // a record header, then nothing
  EXPECT_TRUE(client.WaitClosed());  // the 500 ms handshake bound, not our 5 s
  // Deactivating first ends the workers, so the count is final when it is checked. It also matters
  // because connects is destroyed before server, whose handler refers to it.
  server.Deactivate();
  EXPECT_EQ(connects, 0);
}

TEST_F(TlsTest, ServerEnforcesTheLowestVersionOfItsLevel) {
  struct Case {
    int level;
    int client_max;
    bool ok;
  };
  // Levels 1 to 4 set the minimum to TLS 1.0, 1.1, 1.2 and 1.3. For levels 2 to 4 one client stops
  // just below the minimum and is refused, and one reaches it exactly and is served. Level 9 lies
  // outside that range, yet still admits a TLS 1.2 client, so it is not treated like level 4.
  const Case kCases[] = {
      {1, TLS1_VERSION, true},   {2, TLS1_VERSION, false},  {2, TLS1_1_VERSION, true},
      {3, TLS1_1_VERSION, false}, {3, TLS1_2_VERSION, true}, {4, TLS1_2_VERSION, false},
      {4, TLS1_3_VERSION, true},  {9, TLS1_2_VERSION, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + " client max " +
                 std::to_string(c.client_max));
    SwitchingServer server;
    server.tls = TlsContext::Server(pki.server_cert, pki.server_key, c.level);
    server.bindings.push_back({"127.0.0.1", 0, IPVersion::V4});
    server.Activate();
    TestClient client("127.0.0.1", server.BoundPort());
    if (c.ok) {
      client.StartTls("", "", TLS1_VERSION, c.client_max);
      client.Send("v\n");
      EXPECT_EQ(client.RecvLine(), "tls:v");
    } else {
      // The client offers everything from TLS 1.0 up to client_max. At level 3 with a maximum of
      // 1.1 no common version is left, so the handshake fails on the client's side too.
      EXPECT_THROW(client.StartTls("", "", TLS1_VERSION, c.client_max), std::runtime_error);
    }
  }
}

TEST_F(TlsTest, ServerContextNeedsUsableFiles) {
  EXPECT_THROW(TlsContext::Server(dir.File("missing.crt"), pki.server_key, 3), NetError);
  EXPECT_THROW(TlsContext::Server(pki.server_cert, pki.ca_key, 3), NetError);  // wrong key
  EXPECT_THROW(TlsContext::Client(3, dir.File("missing.crt"), ""), NetError);
  EXPECT_NO_THROW(TlsContext::Client(3, pki.server_cert, pki.server_key));
}

// A loopback TLS echo target on its own thread, with the given certificate.
class TlsTarget {
 public:
  TlsTarget(const std::string& cert, const std::string& key)
      : thread_([this, cert, key] {
          try {
            auto peer = listener_.Accept();
            peer->AcceptTls(cert, key);
            peer->Send(peer->RecvLine() + "!\n");
          } catch (const std::exception&) {
            // The client refused the handshake: expected in failure cases.
          }
        }) {}
  // The thread uses listener_, so it has to finish before the members go; destroying a std::thread
  // that is still joinable would terminate the program.
  ~TlsTarget() { thread_.join(); }
  uint16_t port() const { return listener_.port(); }

 private:
  // Declared before thread_ so that it is already listening when the thread starts and calls
  // Accept.
  TestListener listener_;
  std::thread thread_;
};

// Returns the text of the handshake error. On success it first exchanges one line, which proves
// the session works and lets the TlsTarget thread finish.
std::string ClientError(const TlsContext& ctx, uint16_t port, const std::string& name,
                        bool verify_name) {
  auto conn = ConnectTcp("127.0.0.1", port, IPVersion::V4, 5000);
  conn->SetReceiveTimeout(5000);
  try {
    conn->StartTlsClient(ctx, name, verify_name);
  } catch (const NetError& e) {
    EXPECT_FALSE(conn->Connected());  // a failed handshake closes the connection
    return e.what();
  }
  conn->WriteLn("ping");
  EXPECT_EQ(conn->ReadLn(), "ping!");
  return "";
}

TEST_F(TlsTest, ClientVerifiesAgainstTheDefaultStore) {
  // Has to be set before the context is created, because OpenSSL takes the file of its default
  // store from this variable when the default paths are loaded.
  qv::test::ScopedEnv ca("SSL_CERT_FILE", pki.ca_cert);
  auto ctx = TlsContext::Client(3, "", "");
  {
    TlsTarget target(pki.server_cert, pki.server_key);
    EXPECT_EQ(ClientError(*ctx, target.port(), "localhost", true), "");
  }
  {
    TlsTarget target(pki.server_cert, pki.server_key);
    EXPECT_EQ(ClientError(*ctx, target.port(), "", false), "");
  }
  {
    TlsTarget target(pki.server_cert, pki.server_key);
    EXPECT_EQ(ClientError(*ctx, target.port(), "127.0.0.1", true), "");
  }
  {
    TlsTarget target(pki.server_cert, pki.server_key);
    // The chain is the same as in the cases above, so only the name can cause this failure.
    EXPECT_NE(ClientError(*ctx, target.port(), "other.example", true).find("hostname mismatch"),
              std::string::npos);
  }
}

TEST_F(TlsTest, ClientRefusesASelfSignedServer) {
  qv::test::ScopedEnv ca("SSL_CERT_FILE", pki.ca_cert);
  auto ctx = TlsContext::Client(3, "", "");
  qv::test::WriteSelfSignedCert(dir.File("self.crt"), dir.File("self.key"), "localhost", -60,
                                86400);
  TlsTarget target(dir.File("self.crt"), dir.File("self.key"));
  // The name check is off, so the refusal comes from the certificate chain alone.
  std::string error = ClientError(*ctx, target.port(), "localhost", false);
  EXPECT_NE(error.find("TLS handshake failed: self-signed certificate"), std::string::npos)
      << error;
}

TEST_F(TlsTest, TlsReadsKeepWaitReadableRight) {
  // Several records sent back to back must all be seen without a new byte
  // on the socket.
  TestListener listener;
  std::thread target([&] {
    try {
      auto peer = listener.Accept();
      peer->AcceptTls(pki.server_cert, pki.server_key);
      for (int i = 0; i < 3; ++i) peer->Send("line" + std::to_string(i) + "\n");
      // Keeps the connection open while the client reads, so that a close cannot be what makes the
      // socket readable.
      peer->RecvLine();  // until the client says it is done
    } catch (const std::exception&) {
    }
  });
  qv::test::ScopedEnv ca("SSL_CERT_FILE", pki.ca_cert);
  auto ctx = TlsContext::Client(3, "", "");
  auto conn = ConnectTcp("127.0.0.1", listener.port(), IPVersion::V4, 5000);
  // Never accepts or sends anything. The connection to it completes in the listen queue and stays
  // quiet, giving WaitReadable a second connection with nothing to read.
  TestListener silent;
  auto other = ConnectTcp("127.0.0.1", silent.port(), std::nullopt, 5000);
  conn->SetReceiveTimeout(5000);
  conn->StartTlsClient(*ctx, "localhost", true);
  for (int i = 0; i < 3; ++i) {
    // Bit 0 stands for the first connection. One socket read may already have taken in all three
    // records, so from the second round on the socket itself can be empty; a wait that looked only
    // at the socket would then run out after 5 s with the bit clear.
    ASSERT_EQ(WaitReadable(*conn, *other, 5000) & 1, 1);
    EXPECT_EQ(conn->ReadLn(), "line" + std::to_string(i));
  }
  conn->WriteLn("done");
  target.join();
}

}  // namespace
}  // namespace qv::net
