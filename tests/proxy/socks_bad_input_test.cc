// Hostile and odd SOCKS input: requests cut short or stalled, empty and
// longest fields, requests drip-fed one byte at a time or with application
// bytes right behind them. After each, a well-behaved client is still served.
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "tests/support/socks_fixture.h"

namespace qv {
namespace {

using namespace qv::test::socks;
using net::IPVersion;

// The one login the servers below accept.
const std::string kUser = "user";
const std::string kPass = "pass";

void Login(TIdSocksServer& s) {
  s.NeedsAuthentication = true;
  s.OnAuthenticate = [](TIdSocksServerContext& ctx, bool& ok) {
    ok = ctx.SocksVersion() == 5 && ctx.Username() == kUser && ctx.Password() == kPass;
  };
}

Bytes V4Refused() { return B({0, 91}) + Zeros(6); }
Bytes V5Refusal(int status, IPVersion f) {
  return f == IPVersion::V6 ? B({5, status, 0, 4}) + Zeros(18) : B({5, status, 0, 1}) + Zeros(6);
}

// A name of exactly n bytes made of 63-byte labels.
std::string NameOfLength(size_t n) {
  std::string name;
  while (name.size() < n) {
    if (!name.empty()) name += '.';
    name += std::string(std::min<size_t>(63, n - name.size()), 'a' + static_cast<char>(name.size() % 26));
  }
  return name;
}

class SocksBadInputTest : public ::testing::TestWithParam<IPVersion> {
 protected:
  IPVersion family() const { return GetParam(); }
  uint16_t echo_port() const { return family() == IPVersion::V6 ? echo6_.port() : echo4_.port(); }
  uint16_t echo_port(IPVersion f) const { return f == IPVersion::V6 ? echo6_.port() : echo4_.port(); }

  // A complete CONNECT to the echo server, with the login when the server
  // asks for one, then a round trip through the relay.
  void ExpectServed(SocksServerUnderTest& s, bool login) {
    SCOPED_TRACE("well-behaved client afterwards");
    RawSocket client = s.Client(family());
    ASSERT_TRUE(client.valid());
    const Bytes request = login ? Hello(B({2})) + Credentials(kUser, kPass) : Hello(B({0}));
    ASSERT_TRUE(client.Send(request + Socks5(1, AtypFor(family()), echo_port())));
    const size_t reply = (login ? 4 : 2) + (family() == IPVersion::V6 ? 22 : 10);
    const Bytes got = client.Recv(reply);
    ASSERT_EQ(got.size(), reply) << Hex(got);
    EXPECT_EQ(got[login ? 5 : 3], 0) << Hex(got);
    ASSERT_TRUE(client.Send("ping"));
    EXPECT_EQ(client.Recv(4), "ping");
    client.ShutdownWrite();
    EXPECT_TRUE(client.ClosedByPeer());
    EXPECT_TRUE(IsConnectionEnd(s.NextError()));
  }

  LoopbackServer echo4_{"127.0.0.1", Echo};
  LoopbackServer echo6_{"::1", Echo};
};

// --- refusals: the reply, the close, the error; then the server serves on ---

struct RefusalCase {
  const char* name;
  bool login;
  std::function<Bytes(IPVersion)> request;
  std::function<Bytes(IPVersion)> reply;  // all that arrives before the close
  std::type_index error;                  // typeid(net::NetError): any platform error
  bool half_close;                        // the client stops sending after the request
};

const std::type_index kNetError = typeid(net::NetError);
const std::type_index kClosed = typeid(net::ConnectionClosedGracefully);
const std::type_index kTooLong = typeid(net::LineTooLong);

auto Fixed(Bytes b) {
  return [b](IPVersion) { return b; };
}

const RefusalCase kRefusals[] = {
    // Credentials shorter than announced: the client gives up.
    {"user name shorter than its length", true, Fixed(Hello(B({2})) + B({1, 10}) + "abc"),
     Fixed(B({5, 2})), kClosed, true},
    {"password length missing", true, Fixed(Hello(B({2})) + B({1, 4}) + kUser), Fixed(B({5, 2})),
     kClosed, true},
    {"password shorter than its length", true,
     Fixed(Hello(B({2})) + B({1, 4}) + kUser + B({255}) + std::string(254, 'p')), Fixed(B({5, 2})),
     kClosed, true},
    {"sub-negotiation version only", true, Fixed(Hello(B({2})) + B({1})), Fixed(B({5, 2})), kClosed,
     true},
    {"empty user name and password refused", true, Fixed(Hello(B({2})) + Credentials("", "")),
     Fixed(B({5, 2, 1, 1})), typeid(EIdSocksSvrInvalidLogin), false},
    {"255-byte user name and password refused", true,
     Fixed(Hello(B({2})) + Credentials(std::string(255, 'u'), std::string(255, 'p'))),
     Fixed(B({5, 2, 1, 1})), typeid(EIdSocksSvrInvalidLogin), false},

    // SOCKS 5 request fields.
    {"domain of length 0", false, [](IPVersion) { return Hello(B({0})) + Socks5(1, AtypDomain(""), 80); },
     [](IPVersion f) { return B({5, 0}) + V5Refusal(4, f); }, kNetError, false},
    {"domain shorter than its length", false, Fixed(Hello(B({0})) + B({5, 1, 0, 3, 255}) + "abc"),
     Fixed(B({5, 0})), kClosed, true},
    {"port cut in half", false, Fixed(Hello(B({0})) + B({5, 1, 0, 1, 127, 0, 0, 1, 0})),
     Fixed(B({5, 0})), kClosed, true},
    {"request stops after the address type", false, Fixed(Hello(B({0})) + B({5, 1, 0, 4})),
     Fixed(B({5, 0})), kClosed, true},

    // SOCKS 4 and 4a fields.
    {"4a without a host name", false, Fixed(Socks4a(1, 80, "me", "")), Fixed(V4Refused()), kNetError,
     false},
    {"4a host name without its zero byte", false,
     Fixed(Socks4(1, 80, IP4(0, 0, 0, 1), "me") + "localhost"), Fixed(""), kClosed, true},
    {"4a stops after the user id", false, Fixed(Socks4(1, 80, IP4(0, 0, 0, 1), "me")), Fixed(""),
     kClosed, true},
    {"user id of 16385 bytes", false,
     Fixed(Socks4(1, 80, IP4(127, 0, 0, 1), std::string(16385, 'u'))), Fixed(""), kTooLong, false},
    {"user id without zero byte beyond the line limit", false,
     Fixed(B({4, 1, 0, 80, 127, 0, 0, 1}) + std::string(40000, 'u')), Fixed(""), kTooLong, false},
    {"4a host name without zero byte beyond the line limit", false,
     Fixed(Socks4(1, 80, IP4(0, 0, 0, 1), "") + std::string(40000, 'h')), Fixed(""), kTooLong, false},
};

TEST_P(SocksBadInputTest, RefusesCleanlyAndServesOn) {
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(c.name);
    SocksServerUnderTest s;
    if (c.login) Login(s.server);
    s.Start();

    RawSocket client = s.Client(family());
    ASSERT_TRUE(client.valid());
    // The server may close before it has read everything (over-long fields).
    client.Send(c.request(family()));
    if (c.half_close) client.ShutdownWrite();
    const Bytes want = c.reply(family());
    EXPECT_EQ(Hex(client.Recv(want.size())), Hex(want));
    EXPECT_TRUE(client.ClosedByPeer()) << "connection left open or more bytes sent";

    const std::optional<ErrorSeen> e = s.NextError();
    ASSERT_TRUE(e.has_value()) << "no error reached OnException";
    if (c.error == kNetError) {
      EXPECT_TRUE(e->is_net && !e->is_socks) << e->type.name() << ": " << e->message;
    } else {
      EXPECT_EQ(e->type, c.error) << e->type.name() << ": " << e->message;
    }
    ExpectServed(s, c.login);
  }
}

// Clients that announce more than they send and then wait hold their own
// worker only: others are served meanwhile, and each stalled worker ends
// when its client goes.
TEST_P(SocksBadInputTest, StalledRequestsDoNotHoldUpOthers) {
  SocksServerUnderTest s;
  Login(s.server);
  s.Start();
  const Bytes partial[] = {
      B({5, 3, 2}),                                   // three methods announced, one sent
      Hello(B({2})) + B({1, 10}) + "abc",             // user name shorter than announced
      Hello(B({2})) + Credentials(kUser, kPass) + B({5, 1, 0, 3, 20}) + "ab",  // domain cut
      B({4, 1, 0, 80, 127, 0, 0, 1}) + "no zero byte",  // SOCKS 4 user id unterminated
  };
  std::vector<RawSocket> stalled;
  for (const Bytes& p : partial) {
    stalled.push_back(s.Client(family()));
    ASSERT_TRUE(stalled.back().valid());
    ASSERT_TRUE(stalled.back().Send(p));
  }
  ExpectServed(s, true);
  for (RawSocket& c : stalled) c.ShutdownWrite();
  for (size_t i = 0; i < std::size(partial); ++i) {
    const std::optional<ErrorSeen> e = s.NextError();
    ASSERT_TRUE(e.has_value()) << "a stalled worker did not end";
    EXPECT_EQ(e->type, kClosed) << e->type.name() << ": " << e->message;
  }
}

// --- accepted requests, sent whole, drip-fed, or with data behind them ---

struct ServedCase {
  const char* name;
  std::optional<IPVersion> only_from;  // client family, when the case needs one
  std::function<void(TIdSocksServer&, std::string& seen_host, uint16_t& seen_port)> setup;
  std::function<Bytes(uint16_t echo)> request;
  size_t reply_size;        // every reply byte, method and login replies included
  size_t status_at;         // offset of the reply's status byte
  uint8_t status;           // granted: 0x00 (SOCKS 5) or 90 (SOCKS 4)
  std::string host;         // the host the request names ("": not checked)
};

// Sends every request to the echo server of the client's family, whatever it names.
void RedirectToEcho(TIdSocksServer& s, std::string& seen_host, uint16_t& seen_port, IPVersion f,
                    uint16_t echo) {
  s.OnBeforeSocksConnect = [&seen_host, &seen_port, f, echo](TIdSocksServerContext&, std::string& host,
                                                             uint16_t& port, bool&) {
    seen_host = host;
    seen_port = port;
    host = LoopbackIP(f);
    port = echo;
  };
}

enum class Sending { kWhole, kDripFed, kPipelined, kDripFedPipelined };

const char* SendingName(Sending m) {
  switch (m) {
    case Sending::kWhole: return "sent whole";
    case Sending::kDripFed: return "drip-fed";
    case Sending::kPipelined: return "application bytes right behind";
    case Sending::kDripFedPipelined: return "drip-fed with application bytes behind";
  }
  return "";
}

// One byte per send with Nagle off, a moment apart, so the server sees the
// request arrive in pieces; long requests go in pieces of 61 bytes.
bool DripFeed(RawSocket& s, const Bytes& data) {
  int on = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const size_t piece = data.size() > 1200 ? 61 : 1;
  for (size_t i = 0; i < data.size(); i += piece) {
    if (!s.Send(std::string_view(data).substr(i, piece))) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  return true;
}

const std::string kName255 = NameOfLength(255);

TEST_P(SocksBadInputTest, DripFedOrPipelinedRequestsWorkLikeWholeOnes) {
  const IPVersion f = family();
  const ServedCase cases[] = {
      {"SOCKS 5, no method offered, no login asked", std::nullopt,
       [](TIdSocksServer&, std::string&, uint16_t&) {},
       [f](uint16_t echo) { return Hello("") + Socks5(1, AtypFor(f), echo); },
       f == IPVersion::V6 ? 24u : 12u, 3, 0x00, ""},
      {"SOCKS 5, empty user name and password accepted", std::nullopt,
       [](TIdSocksServer& s, std::string&, uint16_t&) {
         s.NeedsAuthentication = true;
         s.OnAuthenticate = [](TIdSocksServerContext& ctx, bool& ok) {
           ok = ctx.Username().empty() && ctx.Password().empty();
         };
       },
       [f](uint16_t echo) { return Hello(B({2})) + Credentials("", "") + Socks5(1, AtypFor(f), echo); },
       f == IPVersion::V6 ? 26u : 14u, 5, 0x00, ""},
      {"SOCKS 5, 255-byte user name, empty password", std::nullopt,
       [](TIdSocksServer& s, std::string&, uint16_t&) {
         s.NeedsAuthentication = true;
         s.OnAuthenticate = [](TIdSocksServerContext& ctx, bool& ok) {
           ok = ctx.Username() == std::string(255, 'u') && ctx.Password().empty();
         };
       },
       [f](uint16_t echo) {
         return Hello(B({0, 2})) + Credentials(std::string(255, 'u'), "") + Socks5(1, AtypFor(f), echo);
       },
       f == IPVersion::V6 ? 26u : 14u, 5, 0x00, ""},
      // The request names a 255-byte domain; its event sends it to the echo
      // server, so no name is looked up anywhere.
      {"SOCKS 5, domain of 255 bytes", std::nullopt,
       [this, f](TIdSocksServer& s, std::string& host, uint16_t& port) {
         RedirectToEcho(s, host, port, f, echo_port(f));
       },
       [](uint16_t) { return Hello(B({0})) + Socks5(1, AtypDomain(kName255), 4321); },
       f == IPVersion::V6 ? 24u : 12u, 3, 0x00, kName255},
      {"SOCKS 4, user id of 16384 bytes", IPVersion::V4, [](TIdSocksServer&, std::string&, uint16_t&) {},
       [](uint16_t echo) { return Socks4(1, echo, IP4(127, 0, 0, 1), std::string(16384, 'u')); }, 8, 1,
       90, ""},
      {"SOCKS 4a, domain of 255 bytes", std::nullopt,
       [this, f](TIdSocksServer& s, std::string& host, uint16_t& port) {
         RedirectToEcho(s, host, port, f, echo_port(f));
       },
       [](uint16_t) { return Socks4a(1, 4321, "me", kName255); }, 8, 1, 90, kName255},
  };

  const std::string data = std::string("application bytes\0\r\n", 20) + Pattern(3000, 11);
  for (const ServedCase& c : cases) {
    if (c.only_from && *c.only_from != f) continue;
    for (Sending mode : {Sending::kWhole, Sending::kDripFed, Sending::kPipelined,
                         Sending::kDripFedPipelined}) {
      SCOPED_TRACE(std::string(c.name) + ", " + SendingName(mode));
      SocksServerUnderTest s;
      std::string seen_host;
      uint16_t seen_port = 0;
      c.setup(s.server, seen_host, seen_port);
      s.Start();

      RawSocket client = s.Client(f);
      ASSERT_TRUE(client.valid());
      const Bytes request = c.request(echo_port());
      const bool pipelined = mode == Sending::kPipelined || mode == Sending::kDripFedPipelined;
      const Bytes out = pipelined ? request + data : request;
      if (mode == Sending::kDripFed || mode == Sending::kDripFedPipelined) {
        ASSERT_TRUE(DripFeed(client, out));
      } else {
        ASSERT_TRUE(client.Send(out));
      }

      const Bytes reply = client.Recv(c.reply_size);
      ASSERT_EQ(reply.size(), c.reply_size) << Hex(reply);
      EXPECT_EQ(static_cast<uint8_t>(reply[c.status_at]), c.status) << Hex(reply);
      if (!c.host.empty()) {
        EXPECT_EQ(seen_host, c.host);
        EXPECT_EQ(seen_port, 4321);
      }
      // Bytes that came with the request went on to the target, none lost.
      if (!pipelined) {
        ASSERT_TRUE(client.Send(data));
      }
      EXPECT_TRUE(client.Recv(data.size()) == data) << "relayed bytes lost or changed";
      client.ShutdownWrite();
      EXPECT_TRUE(client.ClosedByPeer());
      EXPECT_TRUE(IsConnectionEnd(s.NextError()));
      // The replies are whole writes of their own, however the request came:
      // no reply is split, none is merged with relayed bytes.
      const std::vector<size_t> writes = s.Writes();
      size_t replies = 0;
      for (size_t i = 0; i < writes.size() && replies < c.reply_size; ++i) replies += writes[i];
      EXPECT_EQ(replies, c.reply_size);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, SocksBadInputTest, ::testing::Values(IPVersion::V4, IPVersion::V6),
                         FamilyName<::testing::TestParamInfo<IPVersion>>);

}  // namespace
}  // namespace qv
