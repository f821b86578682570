// The UDP server on loopback: receive, answer from the binding, size limit.
#include "net/udp_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "tests/support/net_fixture.h"

namespace qv::net {
namespace {

using qv::test::TestUdp;

// Runs a UdpServer on loopback and checks what its read handler receives and what it sends back.
// The handler copies each datagram with its sender into an Inbox, where the test thread waits for
// it under a lock. Other tests cover the size limit, a port already in use and sending to the
// wrong family. Bindings with port 0 let the system choose, and BoundPort tells the result after
// Activate.
struct Datagram {
  std::string data, ip;
  uint16_t port;
};

class Inbox {
 public:
  void Add(Datagram d) {
    std::scoped_lock lock(mu_);
    items_.push_back(std::move(d));
    cv_.notify_all();
  }
  bool Wait(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is tested before any waiting, so datagrams that arrived earlier count. The
    // result is false if fewer than n have come after 10 s.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return items_.size() >= n; });
  }
  std::vector<Datagram> Items() {
    std::scoped_lock lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Datagram> items_;
};

TEST(UdpServerTest, ReceivesAndAnswersFromTheBinding) {
  for (IPVersion fam : {IPVersion::V4, IPVersion::V6}) {
    const std::string loop = fam == IPVersion::V4 ? "127.0.0.1" : "::1";
    SCOPED_TRACE(loop);
    // Declared before the server so that it outlives it, since the handler holds a reference to
    // it.
    Inbox inbox;
    UdpServer server;
    server.binding = {loop, 0, fam};
    server.OnUDPRead = [&](UdpServer& s, const char* data, size_t size, const std::string& ip,
                           uint16_t port) {
      // Stored before the echo is sent, so once the peer has its answer the entry is already
      // there.
      inbox.Add({std::string(data, size), ip, port});
      s.SendTo(data, size, ip, port);  // echo from the same socket
    };
    server.Activate();
    ASSERT_TRUE(server.active());
    TestUdp peer(loop);
    peer.SendTo("ping", loop, server.BoundPort());
    auto answer = peer.Recv();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "ping");
    ASSERT_TRUE(inbox.Wait(1));
    EXPECT_EQ(inbox.Items()[0].ip, CanonicalIP(loop));
    EXPECT_EQ(inbox.Items()[0].port, peer.port());
    server.Deactivate();
    EXPECT_FALSE(server.active());
  }
}

TEST(UdpServerTest, DropsDatagramsLongerThanTheBuffer) {
  Inbox inbox;
  UdpServer server;
  server.binding = {"127.0.0.1", 0, IPVersion::V4};
  server.buffer_size = 16;
  server.OnUDPRead = [&](UdpServer&, const char* data, size_t size, const std::string& ip,
                         uint16_t port) { inbox.Add({std::string(data, size), ip, port}); };
  server.Activate();
  TestUdp peer;
  peer.SendTo(std::string(17, 'L'), "127.0.0.1", server.BoundPort());
  // Exactly the buffer size still passes, while 17 bytes are dropped whole and not cut to 16.
  // Sending the long one first means it has been handled by the time this one shows up.
  peer.SendTo(std::string(16, 'S'), "127.0.0.1", server.BoundPort());
  ASSERT_TRUE(inbox.Wait(1));
  server.Deactivate();  // anything still in flight would have been read by now
  ASSERT_EQ(inbox.Items().size(), 1u);
  EXPECT_EQ(inbox.Items()[0].data, std::string(16, 'S'));
}

TEST(UdpServerTest, ActivationFailsOnAPortInUse) {
  UdpServer first;
  first.binding = {"127.0.0.1", 0, IPVersion::V4};
  first.Activate();
  UdpServer second;
  second.binding = {"127.0.0.1", first.BoundPort(), IPVersion::V4};
  try {
    second.Activate();
    FAIL();
  } catch (const NetError& e) {
    EXPECT_STREQ(e.what(), "Address already in use");
  }
  EXPECT_FALSE(second.active());
}

TEST(UdpServerTest, SendingToTheOtherFamilyFails) {
  UdpServer server;
  server.binding = {"127.0.0.1", 0, IPVersion::V4};
  server.Activate();
  // An IPv4 socket cannot address ::1, and the caller gets an exception instead of a silent loss.
  EXPECT_THROW(server.SendTo("x", 1, "::1", 9), NetError);
}

}  // namespace
}  // namespace qv::net
