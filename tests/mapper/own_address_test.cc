// Which remotes a port mapper would reach itself through.
#include "mapper/own_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <string>

namespace qv {
namespace {

TEST(OwnAddressTest, RemoteThatIsTheListenerIsRecognised) {
  struct Case {
    const char* own;
    int own_port;
    const char* remote;
    int remote_port;
    bool loops;
  };
  const Case kCases[] = {
      {"127.0.0.1", 5353, "127.0.0.1", 5353, true},
      {"127.0.0.1", 5353, "127.0.0.1", 5354, false},   // another port
      {"127.0.0.1", 5353, "127.0.0.2", 5353, false},   // another address
      {"::1", 53, "0:0:0:0:0:0:0:1", 53, true},        // same address, other spelling
      {"::1", 53, "127.0.0.1", 53, false},             // other family
      {"0.0.0.0", 53, "127.0.0.1", 53, true},          // loopback reaches every-address listener
      {"0.0.0.0", 53, "127.9.8.7", 53, true},          // all of 127/8 is this host
      {"0.0.0.0", 53, "::1", 53, false},               // an IPv4 listener only
      {"::", 53, "::1", 53, true},
      {"::", 53, "127.0.0.1", 53, false},              // IPv6 listeners take IPv6 only
      {"0.0.0.0", 53, "0.0.0.0", 53, true},            // sending to any-address stays here
      {"127.0.0.1", 53, "0.0.0.0", 53, true},
      {"0.0.0.0", 53, "198.51.100.77", 53, false},     // not an address of this host
      {"0.0.0.0", 53, "example.com", 53, false},       // a domain is checked at start
      {"127.0.0.1", 0, "127.0.0.1", 0, false},         // no port, no listener
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.own) + ":" + std::to_string(c.own_port) + " -> " + c.remote + ":" +
                 std::to_string(c.remote_port));
    EXPECT_EQ(MapsOntoItself(c.own, c.own_port, c.remote, c.remote_port), c.loops);
  }
}

// Every IPv4 address of an interface of this host counts as the listener's.
TEST(OwnAddressTest, InterfaceAddressesReachAnEveryAddressListener) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  int checked = 0;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text,
              sizeof text);
    SCOPED_TRACE(text);
    EXPECT_TRUE(MapsOntoItself("0.0.0.0", 8053, text, 8053));
    EXPECT_FALSE(MapsOntoItself("0.0.0.0", 8053, text, 8054));
    ++checked;
  }
  freeifaddrs(list);
  EXPECT_GT(checked, 0);  // loopback at least
}

}  // namespace
}  // namespace qv
