// Test fixture for the HTTP proxy component: a proxy on 127.0.0.1 (port the
// system picks), raw clients, and small helpers that name what a test checks.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "proxy/http_proxy_server.h"
#include "tests/support/http_origin.h"

namespace qv::test {

class HttpProxyTest : public ::testing::Test {
 protected:
  // Call after setting events and limits: they are read only while active.
  void StartProxy() {
    proxy_.bindings.push_back({"127.0.0.1", 0, net::IPVersion::V4});
    proxy_.Activate();
    port_ = proxy_.BoundPort();
  }

  HttpPeer Client() {
    HttpPeer peer = HttpPeer::Connect("127.0.0.1", port_);
    EXPECT_GE(peer.fd(), 0) << "cannot connect to the proxy";
    return peer;
  }

  static std::string Url(const HttpOrigin& origin, const std::string& path,
                         const std::string& host = "127.0.0.1") {
    return "http://" + host + ":" + std::to_string(origin.port()) + path;
  }

  // A complete response with a Content-Length.
  static std::string Ok(const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
           "\r\n" + body;
  }

  TIdHTTPProxyServer proxy_;
  uint16_t port_ = 0;
};

}  // namespace qv::test
