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

#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/globals.h"
#include "base/log.h"
#include "base/login_backoff.h"
#include "proxy/proxy_server.h"
#include "tests/support/net_fixture.h"

namespace qv::test {

class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ResetGlobalSettings();
    UpdateCheckEnabled = false;
    DnsServer = "127.0.0.1";
    WorkingFolder = dir_.path();
    LogToFile = true;
    // Every line, HTTP connections' and errors' included.
    LogHttpsRequests = true;
    LogExceptions = true;
    LogTimeFormat = "hh:nn:ss";
    LoginFailures().Clear();
  }
  void TearDown() override {
    items_.clear();
    ProxyServers.clear();
    CloseLogFile();
    LoginFailures().Clear();
    ResetGlobalSettings();
  }

  TProxyServer& StartItem(bool http, const std::string& user = "", const std::string& pass = "",
                          int secure = 0) {
    auto item = std::make_unique<TProxyServer>();
    item->Name().Set(http ? "web" : "socks");
    item->Host().Set("127.0.0.1");
    item->Queue().Set(64);
    item->Limit().Set(0);
    item->Wait().Set(5);
    item->Buffer().Set(64);
    item->IsEnable().Set(true);
    item->IsFive().Set(true);
    item->IsFour().Set(true);
    item->IsHTTP().Set(http);
    item->User().Set(user);
    item->Pass().Set(pass);
    item->Secure().Set(secure);
    // The item must know its own port (access rules compare it).
    item->Port().Set(FreePort());
    items_.push_back(std::move(item));
    EXPECT_TRUE(items_.back()->DoStart());
    return *items_.back();
  }

  static uint16_t FreePort() {
    TestListener probe;
    return probe.port();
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

  std::vector<std::string> Lines() { return LogLinesWithoutStamps(dir_.File(kLogFileName)); }
  bool HasLine(const std::string& line) {
    for (const auto& l : Lines())
      if (l == line) return true;
    return false;
  }
  bool WaitForLine(const std::string& line) {
    return WaitUntil([&] { return HasLine(line); }, 10000);
  }

  TempDir dir_;
  std::vector<std::unique_ptr<TProxyServer>> items_;
};

}  // namespace qv::test
