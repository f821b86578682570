// A proxy item on loopback for tests of clients that misbehave on purpose:
// clients from chosen loopback addresses, waits that tell an open connection
// from a closed one, and the item's log lines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "base/globals.h"
#include "base/log.h"
#include "base/login_backoff.h"
#include "proxy/proxy_server.h"
#include "tests/support/net_fixture.h"
#include "tests/support/proxy_item_fixture.h"

namespace qv::test {

class HostileClientTest : public ProxyItemFixture {
 protected:
  void SetUp() override {
    ProxyItemFixture::SetUp();
    // Every line, HTTP connections' and errors' included.
    LogHttpsRequests = true;
    LogExceptions = true;
    LoginFailures().Clear();
  }
  // Failed logins are remembered process-wide: forget this test's.
  void TearDown() override {
    ProxyItemFixture::TearDown();
    LoginFailures().Clear();
  }

  // A started item; a queue deep enough for the crowds of clients here.
  TProxyServer& StartItem(bool http, const std::string& user = "", const std::string& pass = "",
                          int secure = 0) {
    TProxyServer& item =
        Item({.http = http, .user = user, .pass = pass, .queue = 64, .secure = secure});
    EXPECT_TRUE(item.DoStart());
    return item;
  }

  static std::unique_ptr<TestClient> Connect(TProxyServer& item) {
    return std::make_unique<TestClient>("127.0.0.1", static_cast<uint16_t>(item.Port().Get()), 10000);
  }

  // A client whose source address is from_ip (any of 127.0.0.0/8).
  static std::unique_ptr<TestClient> ConnectFrom(const std::string& from_ip, uint16_t port,
                                                 int timeout_ms = 10000) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from_ip.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      throw std::runtime_error("bind " + from_ip);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      throw std::runtime_error("connect");
    }
    return std::make_unique<TestClient>(fd, timeout_ms);
  }

  // True when nothing at all (no byte, no close) arrives on fd for ms.
  static bool QuietFor(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }

  bool WaitForLine(const std::string& line) {
    return WaitUntil([&] { return HasLine(line); }, 10000);
  }
};

}  // namespace qv::test
