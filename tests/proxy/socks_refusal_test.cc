// Every refusal of the SOCKS component, byte for byte: the reply, the closed
// connection, and the error that ends the worker.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "tests/support/socks_fixture.h"

namespace qv {
namespace {

using namespace qv::test::socks;
using net::IPVersion;

// Values known only once the test runs. The table is built at start-up, so a row that depends on
// them takes them as an argument when its request or reply is made.
struct Env {
  IPVersion family;  // of the client's connection
  uint16_t closed_port;
};

// One row of the table: how to prepare the server, what the client sends, and what must come back.
// Request and reply are functions because some rows need the Env; the others wrap constant bytes
// with Fixed.
struct RefusalCase {
  const char* name;
  std::function<void(TIdSocksServer&)> setup;
  std::function<Bytes(const Env&)> request;
  std::function<Bytes(const Env&)> reply;  // all that arrives before the close
  std::type_index error;                   // typeid(net::NetError): any platform error
  const char* message;                     // nullptr: not checked
  // Set for requests that stop in the middle. The end of data turns the server's wait for the
  // missing bytes into ConnectionClosedGracefully; without it the server would have no end to read
  // and the row no prompt error.
  bool half_close = false;                 // client stops sending after the request
};

// Eight bytes in all: 0, the status 91 (0x5B), and six zeros where port and address would stand. A
// refused user id has status 93 instead, so those rows spell out their bytes.
Bytes V4Refused() { return B({0, 91}) + Zeros(6); }
// The address field sets the length: for IPv4 it is 4 header bytes + 4 address + 2 port = 10, for
// IPv6 4 + 16 + 2 = 22. Address and port are zero in a refusal, hence Zeros(6) and Zeros(18). The
// method reply that comes before it, such as {5, 0}, is not included.
Bytes V5Reply(int status, IPVersion f) {
  return f == IPVersion::V6 ? B({5, status, 0, 4}) + Zeros(18) : B({5, status, 0, 1}) + Zeros(6);
}

// Turns constant bytes into the function a row needs. The lambda keeps its own copy, since the
// argument is gone by the time the test calls it.
auto Fixed(Bytes b) {
  return [b](const Env&) { return b; };
}
void NoSetup(TIdSocksServer&) {}
// The handler refuses every login, so a row gets Invalid Login when its credentials reach the
// handler, and Not supported when the client never offered method 2.
void RequireLogin(TIdSocksServer& s) {
  s.NeedsAuthentication = true;
  s.OnAuthenticate = [](TIdSocksServerContext&, bool& ok) { ok = false; };
}
// For rows with command 1. The handler leaves host and port alone and only clears ok, so the
// refusal comes from the event and not from a failed connect.
void RefuseConnect(TIdSocksServer& s) {
  s.OnBeforeSocksConnect = [](TIdSocksServerContext&, std::string&, uint16_t&, bool& ok) { ok = false; };
}
void RefuseBind(TIdSocksServer& s) {
  s.OnBeforeSocksBind = [](TIdSocksServerContext&, std::string&, uint16_t&, bool& ok) { ok = false; };
}

// Doubles as a marker: a row with this value is checked by error family, not by exact type,
// because the class raised for a failed connect may differ.
const std::type_index kNetError = typeid(net::NetError);

// Replies are listed as one run of bytes across all steps. {5, 2, 1, 0, 5, 8, 0, 1} + Zeros(6)
// reads as method 2 chosen (5, 2), login accepted (1, 0), then a ten-byte refusal with status 8.
// The version rows send a single byte and keep the connection open, so they also show that the
// server refuses without waiting for more.
const RefusalCase kCases[] = {
    // Versions.
    {"SOCKS 4 not allowed", [](TIdSocksServer& s) { s.AllowSocks4 = false; }, Fixed(B({4})),
     Fixed(V4Refused()), typeid(EIdSocksSvrWrongSocksVer), "Wrong SOCKS-version"},
    {"SOCKS 5 not allowed", [](TIdSocksServer& s) { s.AllowSocks5 = false; }, Fixed(B({5})),
     Fixed(B({5, 0xFF})), typeid(EIdSocksSvrWrongSocksVer), "Wrong SOCKS-version"},
    {"no version allowed, SOCKS 4",
     [](TIdSocksServer& s) { s.AllowSocks4 = s.AllowSocks5 = false; }, Fixed(B({4})),
     Fixed(V4Refused()), typeid(EIdSocksSvrWrongSocksVer), "Wrong SOCKS-version"},
    {"HTTP request on the SOCKS port (0x47)", NoSetup, Fixed("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
     Fixed(""), typeid(EIdSocksSvrWrongSocksVer), "Wrong SOCKS-version"},
    {"version 0", NoSetup, Fixed(B({0})), Fixed(""), typeid(EIdSocksSvrWrongSocksVer),
     "Wrong SOCKS-version"},

    // SOCKS 5 methods and credentials.
    {"login required, only 0x00 offered", RequireLogin, Fixed(Hello(B({0}))), Fixed(B({5, 0xFF})),
     typeid(EIdSocksSvrNotSupported), "Not supported"},
    {"login required, no method offered", RequireLogin, Fixed(Hello("")), Fixed(B({5, 0xFF})),
     typeid(EIdSocksSvrNotSupported), "Not supported"},
    {"SOCKS 5 credentials refused", RequireLogin,
     Fixed(Hello(B({0, 2})) + Credentials("user", "wrong")), Fixed(B({5, 2, 1, 1})),
     typeid(EIdSocksSvrInvalidLogin), "Invalid Login"},
    {"SOCKS 5 credentials with no handler",
     [](TIdSocksServer& s) { s.NeedsAuthentication = true; },
     Fixed(Hello(B({2})) + Credentials("user", "pass")), Fixed(B({5, 2, 1, 1})),
     typeid(EIdSocksSvrInvalidLogin), "Invalid Login"},
    {"SOCKS 5 empty credentials refused", RequireLogin, Fixed(Hello(B({2})) + Credentials("", "")),
     Fixed(B({5, 2, 1, 1})), typeid(EIdSocksSvrInvalidLogin), "Invalid Login"},

    // SOCKS 4 user id.
    {"SOCKS 4 user id refused", RequireLogin, Fixed(Socks4(1, 80, IP4(1, 2, 3, 4), "bob")),
     Fixed(B({0, 93}) + Zeros(6)), typeid(EIdSocksSvrInvalidLogin), "Invalid Login"},
    {"SOCKS 4a user id refused", RequireLogin, Fixed(Socks4a(1, 80, "bob", "localhost")),
     Fixed(B({0, 93}) + Zeros(6)), typeid(EIdSocksSvrInvalidLogin), "Invalid Login"},

    // SOCKS 5 request.
    {"address type 0x02", NoSetup, Fixed(Hello(B({0})) + B({5, 1, 0, 2})),
     Fixed(B({5, 0, 5, 8, 0, 1}) + Zeros(6)), typeid(EIdSocksSvrSocks5WrongATYP),
     "Wrong SOCKS5-ATYP"},
    {"address type 0x02 after a login", [](TIdSocksServer& s) {
       s.NeedsAuthentication = true;
       // Leaves ok as it came. The expected 1, 0 in the reply shows that it arrives as true, so a
       // handler has to clear it to refuse.
       s.OnAuthenticate = [](TIdSocksServerContext&, bool&) {};
     },
     Fixed(Hello(B({2})) + Credentials("u", "p") + B({5, 1, 0, 2})),
     Fixed(B({5, 2, 1, 0, 5, 8, 0, 1}) + Zeros(6)), typeid(EIdSocksSvrSocks5WrongATYP),
     "Wrong SOCKS5-ATYP"},
    {"UDP ASSOCIATE, IPv6 destination", NoSetup,
     Fixed(Hello(B({0})) + Socks5(3, AtypIPv6(IP6Loopback()), 53)),
     Fixed(B({5, 0, 5, 7, 0, 4}) + Zeros(18)), typeid(EIdSocksSvrWrongSocksCmd),
     "Wrong SOCKS-Command"},
    {"UDP ASSOCIATE, IPv4 destination", NoSetup,
     Fixed(Hello(B({0})) + Socks5(3, AtypIPv4(IP4(127, 0, 0, 1)), 53)),
     Fixed(B({5, 0, 5, 7, 0, 1}) + Zeros(6)), typeid(EIdSocksSvrWrongSocksCmd),
     "Wrong SOCKS-Command"},
    // A domain takes the family of the client's connection, and so does the reply.
    {"command 9 for a domain", NoSetup, Fixed(Hello(B({0})) + Socks5(9, AtypDomain("localhost"), 80)),
     [](const Env& e) { return B({5, 0}) + V5Reply(7, e.family); }, typeid(EIdSocksSvrWrongSocksCmd),
     "Wrong SOCKS-Command"},
    {"SOCKS 4 UDP command", NoSetup, Fixed(Socks4(3, 53, IP4(127, 0, 0, 1), "")), Fixed(V4Refused()),
     typeid(EIdSocksSvrWrongSocksCmd), "Wrong SOCKS-Command"},
    {"SOCKS 4 command 0", NoSetup, Fixed(Socks4(0, 80, IP4(127, 0, 0, 1), "")), Fixed(V4Refused()),
     typeid(EIdSocksSvrWrongSocksCmd), "Wrong SOCKS-Command"},

    // Before-events.
    {"SOCKS 4 CONNECT refused by its event", RefuseConnect,
     Fixed(Socks4(1, 80, IP4(127, 0, 0, 1), "")), Fixed(V4Refused()),
     typeid(EIdSocksSvrAccessDenied), "Access Denied"},
    {"SOCKS 5 CONNECT refused by its event", RefuseConnect,
     Fixed(Hello(B({0})) + Socks5(1, AtypIPv4(IP4(127, 0, 0, 1)), 80)),
     Fixed(B({5, 0}) + V5Reply(2, IPVersion::V4)), typeid(EIdSocksSvrAccessDenied), "Access Denied"},
    {"SOCKS 5 CONNECT to IPv6 refused by its event", RefuseConnect,
     Fixed(Hello(B({0})) + Socks5(1, AtypIPv6(IP6Loopback()), 80)),
     Fixed(B({5, 0}) + V5Reply(2, IPVersion::V6)), typeid(EIdSocksSvrAccessDenied), "Access Denied"},
    {"SOCKS 4 BIND refused by its event", RefuseBind, Fixed(Socks4(2, 80, IP4(127, 0, 0, 1), "")),
     Fixed(V4Refused()), typeid(EIdSocksSvrAccessDenied), "Access Denied"},
    {"SOCKS 5 BIND refused by its event", RefuseBind,
     Fixed(Hello(B({0})) + Socks5(2, AtypIPv4(IP4(127, 0, 0, 1)), 80)),
     Fixed(B({5, 0}) + V5Reply(2, IPVersion::V4)), typeid(EIdSocksSvrAccessDenied), "Access Denied"},

    // Outbound connect failures (nothing listens on the port).
    {"SOCKS 4 CONNECT refused by the target", NoSetup,
     [](const Env& e) { return Socks4(1, e.closed_port, IP4(127, 0, 0, 1), ""); },
     Fixed(V4Refused()), kNetError, nullptr},
    {"SOCKS 5 CONNECT refused by the target", NoSetup,
     [](const Env& e) { return Hello(B({0})) + Socks5(1, AtypIPv4(IP4(127, 0, 0, 1)), e.closed_port); },
     Fixed(B({5, 0}) + V5Reply(4, IPVersion::V4)), kNetError, nullptr},
    {"SOCKS 5 CONNECT to IPv6 refused by the target", NoSetup,
     [](const Env& e) { return Hello(B({0})) + Socks5(1, AtypIPv6(IP6Loopback()), e.closed_port); },
     Fixed(B({5, 0}) + V5Reply(4, IPVersion::V6)), kNetError, nullptr},
    {"CONNECT redirected by its event to a closed port",
     [](TIdSocksServer& s) {
       // The client asks for port 9; host and port are references, so what is written here is what
       // gets dialled. The target stays IPv4, which keeps the expected reply in its ten-byte form
       // for both client families.
       s.OnBeforeSocksConnect = [](TIdSocksServerContext&, std::string& host, uint16_t& port, bool&) {
         host = "127.0.0.1";
         port = ClosedPort(IPVersion::V4);
       };
     },
     Fixed(Hello(B({0})) + Socks5(1, AtypIPv4(IP4(127, 0, 0, 1)), 9)),
     Fixed(B({5, 0}) + V5Reply(4, IPVersion::V4)), kNetError, nullptr},

    // Short or oversized requests: no reply, the platform's read error.
    {"SOCKS 4 request cut short", NoSetup, Fixed(B({4, 1, 0})), Fixed(""),
     typeid(net::ConnectionClosedGracefully), "Connection Closed Gracefully.", true},
    {"SOCKS 4 user id without its zero byte", NoSetup, Fixed(Socks4(1, 80, IP4(1, 2, 3, 4), "x").substr(0, 9)),
     Fixed(""), typeid(net::ConnectionClosedGracefully), "Connection Closed Gracefully.", true},
    {"SOCKS 5 methods cut short", NoSetup, Fixed(B({5, 3, 0})), Fixed(""),
     typeid(net::ConnectionClosedGracefully), "Connection Closed Gracefully.", true},
    {"SOCKS 5 password cut short", RequireLogin, Fixed(Hello(B({2})) + B({1, 1, 'u', 9, 'p'})),
     Fixed(B({5, 2})), typeid(net::ConnectionClosedGracefully), "Connection Closed Gracefully.", true},
    {"SOCKS 5 domain cut short", NoSetup, Fixed(Hello(B({0})) + B({5, 1, 0, 3, 20}) + "abc"),
     Fixed(B({5, 0})), typeid(net::ConnectionClosedGracefully), "Connection Closed Gracefully.", true},
    {"SOCKS 4 user id beyond 16384 bytes", NoSetup,
     Fixed(B({4, 1, 0, 80, 127, 0, 0, 1}) + std::string(20000, 'a')), Fixed(""),
     typeid(net::LineTooLong), "Max line length exceeded."},
};

// The parameter is the address family the client connects over, not that of the target.
class SocksRefusalTest : public ::testing::TestWithParam<IPVersion> {};

TEST_P(SocksRefusalTest, RepliesClosesAndRaises) {
  const Env env{GetParam(), ClosedPort(GetParam())};
  // Each row gets a fresh server, so settings, handlers and recorded errors cannot leak into the
  // next. A failed ASSERT ends the whole table for this family, a failed EXPECT only marks the
  // row.
  for (const RefusalCase& c : kCases) {
    SCOPED_TRACE(c.name);
    SocksServerUnderTest s;
    // Before Start, so that no connection can meet the default settings.
    c.setup(s.server);
    s.Start();

    RawSocket client = s.Client(env.family);
    ASSERT_TRUE(client.valid());
    // The server may close before it has read everything (oversized user id).
    client.Send(c.request(env));
    // Closes the sending side only; the client must still be able to read the reply.
    if (c.half_close) client.ShutdownWrite();

    const Bytes want = c.reply(env);
    // For an empty reply this asks for zero bytes, and the ClosedByPeer check below is then what
    // shows that nothing was sent.
    const Bytes got = client.Recv(want.size());
    EXPECT_EQ(Hex(got), Hex(want));
    EXPECT_TRUE(client.ClosedByPeer()) << "connection left open or more bytes sent";

    const std::optional<ErrorSeen> e = s.NextError();
    // Must be an ASSERT, as e is dereferenced from here on.
    ASSERT_TRUE(e.has_value()) << "no error reached OnException";
    if (c.error == kNetError) {
      EXPECT_TRUE(e->is_net && !e->is_socks) << e->type.name() << ": " << e->message;
    } else {
      EXPECT_EQ(e->type, c.error) << e->type.name() << ": " << e->message;
    }
    // Comparing a string with a null pointer would be undefined, so rows without a text skip this.
    if (c.message != nullptr) {
      EXPECT_EQ(e->message, c.message);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, SocksRefusalTest, ::testing::Values(IPVersion::V4, IPVersion::V6),
                         FamilyName<::testing::TestParamInfo<IPVersion>>);

// Every component error derives from one base, and that from the runtime
// error, with the fixed messages.
TEST(SocksErrors, ClassesAndMessages) {
  // Each throw sits in a function so that it happens inside the try block below, not while the
  // list is built.
  const std::vector<std::pair<std::function<void()>, std::string>> kThrows = {
      {[] { throw EIdSocksSvrNotSupported(); }, "Not supported"},
      {[] { throw EIdSocksSvrInvalidLogin(); }, "Invalid Login"},
      {[] { throw EIdSocksSvrSocks5WrongATYP(); }, "Wrong SOCKS5-ATYP"},
      {[] { throw EIdSocksSvrWrongSocksVer(); }, "Wrong SOCKS-version"},
      {[] { throw EIdSocksSvrWrongSocksCmd(); }, "Wrong SOCKS-Command"},
      {[] { throw EIdSocksSvrAccessDenied(); }, "Access Denied"},
      {[] { throw EIdSocksSvrPeerMismatch(); }, "Peer IP mismatch"},
  };
  for (const auto& [raise, message] : kThrows) {
    try {
      raise();
      // Reached only if raise returns. An exception outside EIdSocksSvrException is not caught
      // here and fails the test by leaving it.
      ADD_FAILURE() << "nothing thrown";
    } catch (const EIdSocksSvrException& e) {
      EXPECT_EQ(std::string(e.what()), message);
      // Casting a pointer gives null for a missing base, so the check fails cleanly; a reference
      // cast would throw.
      EXPECT_NE(dynamic_cast<const EIdException*>(&e), nullptr);
      EXPECT_NE(dynamic_cast<const std::runtime_error*>(&e), nullptr);
    }
  }
}

}  // namespace
}  // namespace qv
