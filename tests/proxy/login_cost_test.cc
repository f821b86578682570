// What a wrong login costs through a proxy item: the per-address back-off,
// unknown names that cost what wrong passwords cost, and SOCKS 4 user ids
// that never run a password check.
#include <openssl/evp.h>

#include "base/password_hash.h"
#include "tests/proxy/hostile_client_fixture.h"
#include "tests/support/http_origin.h"

namespace qv {
namespace {

using test::HostileClientTest;

constexpr const char* kHello = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// A hash text with the fewest iterations the format allows: a real check,
// cheap enough for tests.
std::string CheapHash(const std::string& password) {
  const unsigned char salt[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, 16, 1000,
                    EVP_sha256(), 32, out);
  auto b64 = [](const unsigned char* p, int n) {
    std::string t(static_cast<size_t>(4 * ((n + 2) / 3) + 1), '\0');
    t.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(t.data()), p, n)));
    while (t.back() == '=') t.pop_back();
    return t;
  };
  return "$pbkdf2-sha256$1000$" + b64(salt, 16) + "$" + b64(out, 32);
}

std::string Socks5Login(const std::string& user, const std::string& pass) {
  return std::string("\x05\x01\x02", 3) + '\x01' + static_cast<char>(user.size()) + user +
         static_cast<char>(pass.size()) + pass;
}

class LoginCostTest : public HostileClientTest {
 protected:
  // One SOCKS 5 login from from_ip; true when accepted.
  bool SocksLogin(TProxyServer& item, const std::string& from_ip, const std::string& user,
                  const std::string& pass) {
    auto client = ConnectFrom(from_ip, static_cast<uint16_t>(item.Port().Get()));
    client->Send(Socks5Login(user, pass));
    const std::string reply = client->RecvExact(4);
    EXPECT_EQ(reply.substr(0, 3), std::string("\x05\x02\x01", 3));
    return reply.size() == 4 && reply[3] == 0;
  }
  // One HTTP request with Basic credentials from from_ip; true when served.
  bool HttpLogin(TProxyServer& item, const std::string& from_ip, const std::string& user,
                 const std::string& pass) {
    auto client = ConnectFrom(from_ip, static_cast<uint16_t>(item.Port().Get()));
    const std::string plain = user + ":" + pass;
    std::string b64(4 * ((plain.size() + 2) / 3) + 1, '\0');
    b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                   reinterpret_cast<const unsigned char*>(plain.data()),
                                                   static_cast<int>(plain.size()))));
    client->Send("GET http://127.0.0.1:" + std::to_string(origin_.port()) +
                 "/ HTTP/1.0\r\nProxy-Authorization: Basic " + b64 + "\r\n\r\n");
    const std::string answer = client->RecvAll();
    return answer.find("hello") != std::string::npos;
  }

  test::HttpOrigin origin_{"127.0.0.1", kHello};
};

TEST_F(LoginCostTest, ThreeFailuresBlockThatAddressOnly) {
  struct Case {
    const char* name;
    bool http;
    const char* attacker;
    const char* honest;
  };
  const Case cases[] = {
      {"SOCKS 5", false, "127.0.0.2", "127.0.0.3"},
      {"HTTP", true, "127.0.0.4", "127.0.0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TProxyServer& item = StartItem(c.http, "alice", "secret");
    auto login = [&](const char* from, const char* pass) {
      return c.http ? HttpLogin(item, from, "alice", pass) : SocksLogin(item, from, "alice", pass);
    };
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(login(c.attacker, "wrong"));
    // Refusals are counted once the client has its answer: wait for them.
    EXPECT_TRUE(test::WaitUntil([&] { return item.DropTot().Get() == 3; }));
    // Now even the right password is refused from there, and counted so.
    EXPECT_FALSE(login(c.attacker, "secret"));
    EXPECT_TRUE(test::WaitUntil([&] { return item.DropTot().Get() == 4; }));
    // Another address is not affected.
    EXPECT_TRUE(login(c.honest, "secret"));
  }
}

TEST_F(LoginCostTest, UnknownNamesRunTheSameCheckAsWrongPasswords) {
  TProxyServer& item = StartItem(false, "alice", CheapHash("secret"));
  struct Case {
    const char* user;
    const char* pass;
  };
  // Different addresses: the back-off must not spare any of these a check.
  const Case cases[] = {{"alice", "wrong"}, {"mallory", "wrong"}, {"mallory", "secret"}};
  int from = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + ":" + c.pass);
    const uint64_t before = PasswordChecksRun();
    EXPECT_FALSE(SocksLogin(item, "127.0.0." + std::to_string(from++), c.user, c.pass));
    EXPECT_EQ(PasswordChecksRun() - before, 1u);
  }
  EXPECT_TRUE(SocksLogin(item, "127.0.0.20", "alice", "secret"));
}

TEST_F(LoginCostTest, Socks4UserIdsNeverRunAPasswordCheck) {
  TProxyServer& item = StartItem(false, "alice", CheapHash("secret"));
  const uint64_t before = PasswordChecksRun();
  for (const std::string user_id : {"alice", "mallory", ""}) {
    SCOPED_TRACE(user_id);
    auto client = Connect(item);
    client->Send(std::string("\x04\x01\x00\x50\x7f\x00\x00\x01", 8) + user_id + '\0');
    EXPECT_EQ(client->RecvExact(2), std::string("\x00\x5d", 2));  // 93: user id refused
    EXPECT_TRUE(WaitForLine("[socks] Authentication failed: 127.0.0.1:" +
                            std::to_string(client->LocalPort()) + " @ " + user_id));
  }
  EXPECT_EQ(PasswordChecksRun(), before);
}

}  // namespace
}  // namespace qv
