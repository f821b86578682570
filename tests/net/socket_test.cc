// Address texts and endpoints.
#include "net/socket.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace qv::net {
namespace {

// Checks address parsing, endpoint construction, error texts and descriptor ownership in the
// socket layer without opening a network connection. The address tests feed literal texts to
// CanonicalIP and MakeEndpoint and compare the results with the spelled-out form. The ownership
// test uses a pipe merely as a source of two plain descriptors. The tests share no state and can
// run in any order.
TEST(SocketTest, FormatsEveryIPv6AddressAsEightFullGroups) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case kCases[] = {
      {"::1", "0000:0000:0000:0000:0000:0000:0000:0001"},
      {"::", "0000:0000:0000:0000:0000:0000:0000:0000"},
      {"2001:DB8::8A2E:370:7334", "2001:0db8:0000:0000:0000:8a2e:0370:7334"},
      {"fe80:0:0:0:0:0:0:1", "fe80:0000:0000:0000:0000:0000:0000:0001"},
      {"::ffff:1.2.3.4", "0000:0000:0000:0000:0000:ffff:0102:0304"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalIP(c.in), c.out);
    auto ep = MakeEndpoint(c.in, 80, IPVersion::V6);
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->ip(), c.out);
    EXPECT_EQ(ep->port(), 80);
    EXPECT_EQ(ep->family(), IPVersion::V6);
  }
}

TEST(SocketTest, LeavesOtherTextsAlone) {
  // "1:2:3" has colons but only three groups and no "::", so it is no IPv6 address and must come
  // back unchanged.
  for (const char* t : {"127.0.0.1", "example.com", "", "1:2:3"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(CanonicalIP(t), t);
  }
}

TEST(SocketTest, MakesEndpointsOnlyFromAddressesOfTheFamily) {
  EXPECT_TRUE(MakeEndpoint("127.0.0.1", 1, IPVersion::V4));
  EXPECT_FALSE(MakeEndpoint("127.0.0.1", 1, IPVersion::V6));
  EXPECT_FALSE(MakeEndpoint("::1", 1, IPVersion::V4));
  EXPECT_FALSE(MakeEndpoint("localhost", 1));
  EXPECT_FALSE(MakeEndpoint("127.1", 1));
  auto any = MakeEndpoint("10.1.2.3", 65535);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->family(), IPVersion::V4);
  EXPECT_EQ(any->ip(), "10.1.2.3");
  EXPECT_EQ(any->port(), 65535);
}

TEST(SocketTest, SystemErrorsCarryTheSystemText) {
  try {
    ThrowSystemError(ECONNREFUSED);
  } catch (const NetError& e) {
    EXPECT_STREQ(e.what(), "Connection refused");
    EXPECT_EQ(e.err(), ECONNREFUSED);
  }
}

TEST(SocketTest, SocketOwnsItsDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    Socket a(fds[0]);
    Socket b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.fd(), fds[0]);
    Socket c(fds[1]);
    c = std::move(b);  // closes fds[1]
    EXPECT_EQ(c.fd(), fds[0]);
  }
  // F_GETFD fails with -1 on a closed descriptor. c closed fds[0] at the end of the scope.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
}

}  // namespace
}  // namespace qv::net
