// Proxy server items on loopback with their own settings folder and log:
// the settings every item test starts from, an item builder and the log's
// lines. Fixtures that need more (other log switches, items started at once)
// derive from it and say so.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "access/access_restriction.h"
#include "base/globals.h"
#include "base/log.h"
#include "proxy/proxy_server.h"
#include "resolver/domain_resolver.h"
#include "tests/support/net_fixture.h"

namespace qv::test {

// The values that differ between the items the tests build.
struct ItemValues {
  bool http = false;
  std::string user;
  std::string pass;
  int queue = 16;
  int limit = 0;
  int secure = 0;
};

class ProxyItemFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A client writing to a connection the item dropped must see EPIPE, not
    // die of SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    ResetGlobalSettings();
    UpdateCheckEnabled = false;
    DnsServer = "127.0.0.1";  // no resolver item is enabled; nothing asks it
    WorkingFolder = dir_.path();
    LogToFile = true;
    LogTimeFormat = "hh:nn:ss";
  }
  // The items go first: their threads still write to the log and read the
  // global lists until they are gone.
  void TearDown() override {
    items_.clear();
    ProxyServers.clear();
    AccessRestrictions.clear();
    DomainResolvers.clear();
    CloseLogFile();
    ResetGlobalSettings();
  }

  // A new item (not started) on a free loopback port; the item must know its
  // port before it listens, since access rules compare it.
  TProxyServer& Item(const ItemValues& values) {
    auto item = std::make_unique<TProxyServer>();
    item->Name().Set(values.http ? "web" : "socks");
    item->Host().Set("127.0.0.1");
    item->Port().Set(FreePort());
    item->Queue().Set(values.queue);
    item->Limit().Set(values.limit);
    item->Wait().Set(5);
    item->Buffer().Set(64);
    item->IsEnable().Set(true);
    item->IsFive().Set(true);
    item->IsFour().Set(true);
    item->IsHTTP().Set(values.http);
    item->User().Set(values.user);
    item->Pass().Set(values.pass);
    item->Secure().Set(values.secure);
    items_.push_back(std::move(item));
    return *items_.back();
  }
  TProxyServer& Item(bool http, const std::string& user = "", const std::string& pass = "") {
    return Item(ItemValues{.http = http, .user = user, .pass = pass});
  }

  // Log lines without their time-stamps.
  std::vector<std::string> Lines() { return LogLinesWithoutStamps(dir_.File(kLogFileName)); }
  bool HasLine(const std::string& line) {
    for (const auto& l : Lines())
      if (l == line) return true;
    return false;
  }
  int LinesStartingWith(const std::string& prefix) {
    int n = 0;
    for (const auto& l : Lines())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  bool HasLineStarting(const std::string& prefix) { return LinesStartingWith(prefix) > 0; }

  TempDir dir_;
  std::vector<std::unique_ptr<TProxyServer>> items_;
};

}  // namespace qv::test
