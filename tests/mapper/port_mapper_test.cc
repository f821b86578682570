// The port mapper item on loopback: start and stop, log lines, counters, the
// access check on connections and datagrams, UDP forwarding, domains and TLS.
#include "mapper/port_mapper.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "access/access_restriction.h"
#include "base/certificate_files.h"
#include "base/globals.h"
#include "base/log.h"
#include "resolver/domain_resolver.h"
#include "tests/support/mapper_fixture.h"

namespace qv {
namespace {

using mappertest::LogTap;
using mappertest::RandomBytes;
using mappertest::TcpListener;
using mappertest::TcpPeer;
using mappertest::TempDir;
using mappertest::TestPki;
using mappertest::TlsTestServer;
using mappertest::UdpEchoRemote;
using mappertest::UdpPeer;
using mappertest::WaitUntil;

// Starts real port mappers on loopback and puts test peers on both sides of them. A test adds a
// mapper to the global list, adjusts its settings, calls DoStart, connects to the port the system
// chose, and then checks the data, the counters and the log lines. Lines reach the tests through a
// log tap, and since mappers work in the background, tests wait for a line or a counter before
// looking at what came earlier. Mappers, resolvers, access rules and settings are globals, so the
// fixture resets them around each test.
const char kIPv6Loopback[] = "0000:0000:0000:0000:0000:0000:0000:0001";

// Gives each test empty global lists, known settings and a new log tap, plus helpers that fill the
// lists.
class PortMapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PortMappers.clear();
    DomainResolvers.clear();
    AccessRestrictions.clear();
    ResetGlobalSettings();
    // Set after ResetGlobalSettings, so that the reset cannot undo these values.
    LogExceptions = true;
    UpdateCheckEnabled = false;
    DnsServer = "127.0.0.1";
    // In place before a test can start a mapper, so that the first "Started" line is caught.
    tap_ = std::make_unique<LogTap>();
  }
  // Mappers go first, before the resolvers and rules they use.
  void TearDown() override {
    PortMappers.clear();
    DomainResolvers.clear();
    AccessRestrictions.clear();  // stops every mapper while the tap still listens
    tap_.reset();
    ResetGlobalSettings();
  }

  // The mapper lives on the heap, so the returned reference stays valid when more mappers are
  // added; PortMappers.clear() ends it. Changes a test makes to the settings belong before
  // DoStart.
  TPortMapper& AddMapper(const std::string& name, const std::string& own_host,
                         const std::string& map_host, int map_port, bool tcp, bool udp) {
    auto m = std::make_unique<TPortMapper>();
    m->Name().Set(name);
    m->OwnHost().Set(own_host);
    // Port 0 lets the system choose; tests read the result from BoundTCPPort or BoundUDPPort.
    m->OwnPort().Set(0);
    m->MapHost().Set(map_host);
    m->MapPort().Set(map_port);
    m->Queue().Set(15);
    // With 0 no cap gets in the way: UdpRepliesReturnToTheirClient opens two sessions under it.
    m->Limit().Set(0);
    m->Wait().Set(5);
    // In units of 1024 bytes, as UdpForwardsEachDatagramOneWay shows with a value of 1.
    m->Buffer().Set(64);
    m->Secure().Set(0);
    m->IsEnable().Set(true);
    m->IsTCP().Set(tcp);
    m->IsUDP().Set(udp);
    PortMappers.push_back(std::move(m));
    return *PortMappers.back();
  }

  // A mapper finds its resolver by setting Domain to this name. The host is given directly, so no
  // lookup has to run; an empty one stands for a resolution that failed.
  TDomainResolver& AddResolver(const std::string& name, bool enabled, const std::string& host) {
    auto r = std::make_unique<TDomainResolver>();
    r->Name().Set(name);
    r->IsEnable().Set(enabled);
    r->IsFour().Set(true);
    r->Wait().Set(1);
    r->Host().Set(host);
    DomainResolvers.push_back(std::move(r));
    return *DomainResolvers.back();
  }

  // A rule refusing every connection and datagram from that peer address.
  void DenyPeer(const std::string& peer) {
    auto rule = std::make_unique<TAccessRestriction>();
    rule->Name().Set("deny " + peer);
    // The any-address and the zero ports leave the peer's address as the only condition, since the
    // tests' ports are not known in advance.
    rule->OwnHost().Set("0.0.0.0");
    rule->OwnPort().Set(0);
    rule->RemHost().Set(peer);
    rule->RemPort().Set(0);
    rule->IsEnable().Set(true);
    rule->IsAllow().Set(false);
    AccessRestrictions.push_back(std::move(rule));
  }

  // Lines logged so far are all in the tap once this returns.
  void Settle() {
    // Works as a marker: once it has arrived, a line missing from the tap was not logged before
    // it. Tests call this before they count lines that must be absent or single.
    LogEvent("[test] settled");
    // ASSERT leaves only this helper; the calling test goes on after a failure.
    ASSERT_TRUE(tap_->WaitFor("[test] settled"));
  }

  std::unique_ptr<LogTap> tap_;
};

TEST_F(PortMapperTest, TcpMapperRelaysCountsAndLogs) {
  struct Case {
    const char* name;
    const char* ip;
    // The log writes an IPv6 address with all eight groups, so the expected text differs from ip.
    const char* peer_text;
    int buffer_kb;
  };
  const Case kCases[] = {
      {"m4", "127.0.0.1", "127.0.0.1", 64},
      {"m6", "::1", kIPv6Loopback, 64},
      {"no-buffer", "127.0.0.1", "127.0.0.1", 0},            // default chunk sizes
      {"huge-buffer", "127.0.0.1", "127.0.0.1", 100000000},  // chunk bounded, not 100 GB
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Earlier mappers and their log lines stay around during the loop, so each case needs a name
    // of its own to find its lines.
    const std::string prefix = std::string("[") + c.name + "] ";
    TcpListener remote(c.ip);
    TPortMapper& m = AddMapper(c.name, c.ip, c.ip, remote.port(), true, false);
    m.Buffer().Set(c.buffer_kb);
    ASSERT_TRUE(m.DoStart());
    EXPECT_TRUE(m.Running().Get());
    EXPECT_TRUE(tap_->WaitFor(prefix + "Started"));

    TcpPeer client = TcpPeer::Connect(c.ip, m.BoundTCPPort());
    TcpPeer upstream = remote.Accept();
    // More than the 65536 bytes of a 64 KB buffer, so the relay cannot pass the request on in one
    // piece.
    const std::string request = RandomBytes(100000, 7);
    const std::string reply = RandomBytes(5000, 8);
    client.SendAll(request);
    // Compared inside EXPECT_TRUE, so that a failure does not print 100000 bytes.
    EXPECT_TRUE(upstream.RecvExact(request.size()) == request);
    upstream.SendAll(reply);
    EXPECT_TRUE(client.RecvExact(reply.size()) == reply);

    // Built while the client is still open and has its local port.
    const std::string peer = std::string(c.peer_text) + ":" + std::to_string(client.local_port());
    client.Close();
    // The client's end reaches the remote, whose own close ends the relay.
    EXPECT_EQ(upstream.RecvUntilClose(), "");
    upstream.Close();
    // The last line of a connection. Once it is there, the positions of the earlier lines can be
    // compared.
    ASSERT_TRUE(tap_->WaitFor(prefix + "Exception: Connection Closed Gracefully."));
    const int connected = tap_->IndexOf(prefix + "Connected: " + peer);
    const int disconnected = tap_->IndexOf(prefix + "Disconnected: " + peer);
    ASSERT_GE(connected, 0);
    EXPECT_LT(connected, disconnected);
    EXPECT_LT(disconnected, tap_->IndexOf(prefix + "Exception: "));

    // Only the client's bytes count.
    EXPECT_EQ(m.OnTot().Get(), 1);
    EXPECT_EQ(m.OnNow().Get(), 0);
    EXPECT_EQ(m.DropTot().Get(), 0);
    // 100000, not 105000: the reply's 5000 bytes are left out.
    EXPECT_EQ(m.TrafTot().Get(), static_cast<int64_t>(request.size()));
    EXPECT_EQ(m.TrafNow().ExchangeZero(), static_cast<int64_t>(request.size()));

    // Stopping also sets the totals back to zero, so they had to be checked before.
    m.DoStop();
    EXPECT_TRUE(tap_->WaitFor(prefix + "Stopped"));
    EXPECT_FALSE(m.Running().Get());
    EXPECT_EQ(m.OnTot().Get() + m.TrafTot().Get() + m.DropTot().Get(), 0);
    EXPECT_EQ(m.MapHost().Get(), c.ip);  // an address-based mapper keeps its remote
  }
}

TEST_F(PortMapperTest, StartAndStopAreIdempotent) {
  // With neither TCP nor UDP enabled there is nothing to bind, so only the state and the log lines
  // are tested.
  TPortMapper& m = AddMapper("idle", "127.0.0.1", "127.0.0.1", 9, false, false);
  EXPECT_TRUE(m.DoStart());
  EXPECT_TRUE(m.DoStart());
  EXPECT_TRUE(m.Running().Get());
  EXPECT_EQ(m.BoundTCPPort(), 0);  // nothing listens
  m.DoStop();
  m.DoStop();
  // Lets a second "Started" or "Stopped" reach the tap before the lines are counted.
  Settle();
  EXPECT_EQ(tap_->Count("[idle] Started"), 1u);
  EXPECT_EQ(tap_->Count("[idle] Stopped"), 1u);
}

TEST_F(PortMapperTest, DomainResolverSuppliesTheRemote) {
  struct Case {
    const char* name;
    bool has_resolver;
    bool enabled;
    const char* host;
    const char* line;
  };
  const Case kCases[] = {
      {"missing", false, false, "", "[missing] Domain resolver not found: a.test"},
      {"disabled", true, false, "127.0.0.1", "[disabled] Domain resolver is disabled: a.test"},
      {"failed", true, true, "", "[failed] Domain resolver has failed: a.test"},
      {"resolved", true, true, "127.0.0.1", "[resolved] Started using domain resolver: a.test"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case reuses the name a.test, so the resolver of the previous case must be gone.
    PortMappers.clear();
    DomainResolvers.clear();
    AccessRestrictions.clear();
    if (c.has_resolver) AddResolver("a.test", c.enabled, c.host);
    // The remote host starts empty and is filled in from the resolver by a successful start.
    TPortMapper& m = AddMapper(c.name, "127.0.0.1", "", 9, false, false);
    m.Domain().Set("a.test");
    const bool started = m.DoStart();
    EXPECT_TRUE(tap_->WaitFor(c.line));
    EXPECT_EQ(started, std::string(c.name) == "resolved");
    EXPECT_EQ(m.Running().Get(), started);
    if (started) {
      EXPECT_EQ(m.MapHost().Get(), "127.0.0.1");
      m.DoStop();
    }
    // Holds for all four cases: a failed start leaves the host empty, and a stop clears what the
    // resolver supplied. A mapper given an address keeps it, as TcpMapperRelaysCountsAndLogs
    // checks.
    EXPECT_EQ(m.MapHost().Get(), "");
  }
}

TEST_F(PortMapperTest, BusyPortsAreReported) {
  {
    // Holds the port for the length of this block, so the mapper's own listen must fail.
    TcpListener busy("127.0.0.1");
    TPortMapper& m = AddMapper("tcp", "127.0.0.1", "127.0.0.1", 9, true, true);
    m.OwnPort().Set(busy.port());
    EXPECT_FALSE(m.DoStart());
    EXPECT_TRUE(tap_->WaitFor("[tcp] Listen failed: "));
    EXPECT_FALSE(m.Running().Get());
    EXPECT_EQ(m.BoundUDPPort(), 0);  // UDP not tried
  }
  {
    // The UDP port taken here may be in use for TCP by someone else too;
    // then the TCP side fails first, and another port is tried.
    bool udp_failed = false;
    // Up to five rounds, each with a new UDP port, ending with the first in which the UDP side is
    // the one that fails.
    for (int attempt = 0; attempt < 5 && !udp_failed; ++attempt) {
      UdpPeer busy("127.0.0.1");
      // A new name per round, so a line of an earlier round cannot satisfy the wait below.
      const std::string name = "udp" + std::to_string(attempt);
      TPortMapper& m = AddMapper(name, "127.0.0.1", "127.0.0.1", 9, true, true);
      m.OwnPort().Set(busy.port());
      EXPECT_FALSE(m.DoStart());
      EXPECT_FALSE(m.Running().Get());
      EXPECT_EQ(m.BoundTCPPort(), 0);  // the TCP side is not left listening
      // Either "Listen failed" (TCP) or "Listening failed" (UDP) is logged.
      ASSERT_TRUE(tap_->WaitFor("[" + name + "] Listen"));
      // "Listening failed" does not match "Listen failed", so this tells the two sides apart.
      udp_failed = tap_->Count("[" + name + "] Listening failed: ") > 0;
    }
    EXPECT_TRUE(udp_failed);
  }
  Settle();
  EXPECT_EQ(tap_->Count("] Started"), 0u);
}

TEST_F(PortMapperTest, UdpForwardsEachDatagramOneWay) {
  UdpPeer receiver("127.0.0.1");
  UdpPeer sender("127.0.0.1");
  TPortMapper& m = AddMapper("u", "127.0.0.1", "127.0.0.1", receiver.port(), false, true);
  m.Buffer().Set(1);  // 1024-byte datagrams at most
  ASSERT_TRUE(m.DoStart());
  const uint16_t port = m.BoundUDPPort();
  ASSERT_NE(port, 0);

  std::string got;
  sender.SendTo("one", "127.0.0.1", port);
  ASSERT_TRUE(receiver.Recv(got));
  EXPECT_EQ(got, "one");
  // Exactly the limit of 1 x 1024 bytes, which must still pass.
  const std::string largest(1024, 'a');
  sender.SendTo(largest, "127.0.0.1", port);
  ASSERT_TRUE(receiver.Recv(got));
  EXPECT_EQ(got, largest);
  // One byte too long: dropped whole, not cut to size.
  sender.SendTo(std::string(1025, 'b'), "127.0.0.1", port);
  sender.SendTo("two", "127.0.0.1", port);
  // "two" arriving next shows that the 1025 bytes before it were not forwarded, not even in part.
  ASSERT_TRUE(receiver.Recv(got));
  EXPECT_EQ(got, "two");

  // Counts datagrams, not clients: one sender, three forwarded. The oversized one appears neither
  // here nor in DropTot.
  EXPECT_EQ(m.OnTot().Get(), 3);
  EXPECT_EQ(m.TrafTot().Get(), 3 + 1024 + 3);
  EXPECT_EQ(m.TrafNow().Get(), 3 + 1024 + 3);
  EXPECT_EQ(m.DropTot().Get(), 0);
  EXPECT_FALSE(sender.Recv(got, 0));  // nothing ever goes back
}

TEST_F(PortMapperTest, RefusedDatagramIsDroppedAndCounted) {
  DenyPeer("127.0.0.2");
  UdpPeer receiver("127.0.0.1");
  UdpPeer refused("127.0.0.2");
  UdpPeer allowed("127.0.0.1");
  TPortMapper& m = AddMapper("ud", "127.0.0.1", "127.0.0.1", receiver.port(), false, true);
  ASSERT_TRUE(m.DoStart());
  const uint16_t port = m.BoundUDPPort();

  // The refused datagram is sent first, so the arrival of the allowed one gives the mapper the
  // chance to have handled both.
  refused.SendTo("refused", "127.0.0.1", port);
  allowed.SendTo("allowed", "127.0.0.1", port);
  std::string got;
  ASSERT_TRUE(receiver.Recv(got));
  EXPECT_EQ(got, "allowed");
  EXPECT_TRUE(tap_->WaitFor("[ud] Denied: 127.0.0.2:" + std::to_string(refused.port())));
  EXPECT_EQ(m.DropTot().Get(), 1);
  EXPECT_EQ(m.OnTot().Get(), 1);
  // The 7 bytes of "allowed". "refused" is just as long, so counting both would give 14.
  EXPECT_EQ(m.TrafTot().Get(), 7);
  EXPECT_EQ(m.UDPSessions(), 1u);  // the refused client opened none
}

// Replies go back to the client that asked, from the mapper's own port; only
// the clients' datagrams are counted.
TEST_F(PortMapperTest, UdpRepliesReturnToTheirClient) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    // Destroys the mapper of the previous round, whose name is used again.
    PortMappers.clear();
    UdpEchoRemote remote(ip, "answer to ");
    TPortMapper& m = AddMapper("ur", ip, ip, remote.port(), false, true);
    ASSERT_TRUE(m.DoStart());
    UdpPeer a(ip);
    UdpPeer b(ip);
    a.SendTo("a1", ip, m.BoundUDPPort());
    b.SendTo("b1", ip, m.BoundUDPPort());
    // A second datagram from the same client, which must reuse its session: three datagrams, two
    // sessions.
    a.SendTo("a2", ip, m.BoundUDPPort());
    std::string got;
    ASSERT_TRUE(a.Recv(got));
    EXPECT_EQ(got, "answer to a1");
    ASSERT_TRUE(a.Recv(got));
    EXPECT_EQ(got, "answer to a2");
    ASSERT_TRUE(b.Recv(got));
    EXPECT_EQ(got, "answer to b1");
    EXPECT_FALSE(a.Recv(got, 50));
    EXPECT_EQ(m.UDPSessions(), 2u);
    EXPECT_EQ(m.OnTot().Get(), 3);
    // Three datagrams of two bytes each; the 12-byte replies add nothing.
    EXPECT_EQ(m.TrafTot().Get(), 6);
    EXPECT_EQ(m.OnNow().Get(), 0);  // sessions are no TCP connections
    // Ends both sessions, and each of them counts as a drop.
    m.DoDrop();
    EXPECT_EQ(m.UDPSessions(), 0u);
    EXPECT_EQ(m.DropTot().Get(), 2);
    m.DoStop();
  }
}

// Each session socket takes the remote's family, whatever the listener's.
TEST_F(PortMapperTest, UdpCrossesAddressFamilies) {
  struct Case {
    const char* own;
    const char* remote;
  };
  // The client shares the listener's family and the remote has the other one, so the datagram and
  // its reply both have to cross.
  for (const Case& c : {Case{"::1", "127.0.0.1"}, Case{"127.0.0.1", "::1"}}) {
    SCOPED_TRACE(std::string(c.own) + " -> " + c.remote);
    PortMappers.clear();
    UdpEchoRemote remote(c.remote);
    TPortMapper& m = AddMapper("x", c.own, c.remote, remote.port(), false, true);
    ASSERT_TRUE(m.DoStart());
    UdpPeer client(c.own);
    client.SendTo("across", c.own, m.BoundUDPPort());
    std::string got;
    ASSERT_TRUE(client.Recv(got));
    EXPECT_EQ(got, "across");
  }
}

TEST_F(PortMapperTest, UdpBufferZeroMeansTheDefaultSize) {
  UdpEchoRemote remote("127.0.0.1");
  TPortMapper& m = AddMapper("u0", "127.0.0.1", "127.0.0.1", remote.port(), false, true);
  m.Buffer().Set(0);
  ASSERT_TRUE(m.DoStart());
  UdpPeer client("127.0.0.1");
  // Large, but below the 65507 bytes that a UDP datagram over IPv4 can carry. If zero were taken
  // literally, nothing would fit.
  const std::string datagram = RandomBytes(60000, 3);
  client.SendTo(datagram, "127.0.0.1", m.BoundUDPPort());
  std::string got;
  ASSERT_TRUE(client.Recv(got));
  EXPECT_TRUE(got == datagram);
}

// Limit caps the UDP sessions; clients beyond are dropped and counted.
TEST_F(PortMapperTest, UdpLimitCapsTheSessions) {
  UdpEchoRemote remote("127.0.0.1");
  TPortMapper& m = AddMapper("ul", "127.0.0.1", "127.0.0.1", remote.port(), false, true);
  m.Limit().Set(2);
  ASSERT_TRUE(m.DoStart());
  UdpPeer a("127.0.0.1");
  UdpPeer b("127.0.0.1");
  UdpPeer c("127.0.0.1");
  std::string got;
  // Waiting for each echo makes sure that both sessions exist before the third client sends.
  for (UdpPeer* p : {&a, &b}) {
    p->SendTo("in", "127.0.0.1", m.BoundUDPPort());
    ASSERT_TRUE(p->Recv(got));
  }
  c.SendTo("out", "127.0.0.1", m.BoundUDPPort());
  // A dropped datagram brings no answer, so the counter is polled until it shows the drop.
  EXPECT_TRUE(WaitUntil([&] { return m.DropTot().Get() == 1; }));
  EXPECT_FALSE(c.Recv(got, 50));
  EXPECT_EQ(m.UDPSessions(), 2u);
  EXPECT_EQ(m.OnTot().Get(), 2);
  // The remote saw only the two admitted datagrams, so the third was not forwarded.
  EXPECT_EQ(remote.count(), 2u);
}

TEST_F(PortMapperTest, MapperPointedAtItselfDoesNotStart) {
  struct Case {
    const char* name;
    const char* own;
    const char* remote;
  };
  // A listener on the any-address is also reached through loopback, so the last two cases loop
  // although the two addresses differ.
  const Case kCases[] = {
      {"same", "127.0.0.1", "127.0.0.1"},
      {"any4", "0.0.0.0", "127.0.0.1"},
      {"any6", "::", "::1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TPortMapper& m = AddMapper(c.name, c.own, c.remote, 5353, true, true);
    // The same port as the remote's; with the usual port 0 this mapper would not be pointing at
    // itself.
    m.OwnPort().Set(5353);
    EXPECT_FALSE(m.DoStart());
    EXPECT_FALSE(m.Running().Get());
    EXPECT_EQ(m.BoundTCPPort(), 0);
    EXPECT_EQ(m.BoundUDPPort(), 0);
    EXPECT_TRUE(tap_->WaitFor(std::string("[") + c.name +
                              "] Remote is its own listening address: " + c.remote + ":5353"));
  }
  Settle();
  EXPECT_EQ(tap_->Count("] Started"), 0u);
}

// A domain whose first resolution failed: the mapper starts as soon as the
// resolver has an address. One that was never started keeps waiting for its
// own start.
TEST_F(PortMapperTest, DomainMapperStartsWithTheFirstAddress) {
  UdpEchoRemote remote("127.0.0.1");
  TDomainResolver& r = AddResolver("late.test", true, "");
  TPortMapper& waiting = AddMapper("waiting", "127.0.0.1", "", remote.port(), false, true);
  waiting.Domain().Set("late.test");
  TPortMapper& unstarted = AddMapper("unstarted", "127.0.0.1", "", remote.port(), false, true);
  unstarted.Domain().Set("late.test");
  // The start fails, but the mapper remembers that it was asked to run.
  EXPECT_FALSE(waiting.DoStart());
  EXPECT_TRUE(tap_->WaitFor("[waiting] Domain resolver has failed: late.test"));

  // The test does by hand what a late resolution brings: the resolver gets its address, then the
  // mappers of that domain are told.
  r.Host().Set("127.0.0.1");
  UpdateMapperHost("late.test", "127.0.0.1", true);
  // Checked without waiting, since the start happens inside UpdateMapperHost.
  EXPECT_TRUE(waiting.Running().Get());
  EXPECT_TRUE(tap_->WaitFor("[waiting] Started using domain resolver: late.test"));
  EXPECT_FALSE(unstarted.Running().Get());
  // The address is filled in for this one too, but without an earlier DoStart it is not started.
  EXPECT_EQ(unstarted.MapHost().Get(), "127.0.0.1");

  UdpPeer client("127.0.0.1");
  client.SendTo("q", "127.0.0.1", waiting.BoundUDPPort());
  std::string got;
  ASSERT_TRUE(client.Recv(got));
  EXPECT_EQ(got, "q");

  // A stopped mapper no longer waits.
  waiting.DoStop();
  // Emptied again so that the next mapper's start fails and leaves it waiting.
  r.Host().Set("");
  TPortMapper& stopped = AddMapper("stopped", "127.0.0.1", "", remote.port(), false, true);
  stopped.Domain().Set("late.test");
  EXPECT_FALSE(stopped.DoStart());
  // Cancels the wait although the mapper is not running, so the update below must not start it.
  stopped.DoStop();
  r.Host().Set("127.0.0.1");
  UpdateMapperHost("late.test", "127.0.0.1", true);
  EXPECT_FALSE(stopped.Running().Get());
}

// A refused client is logged as denied and then as connected, never as
// disconnected; the remote is not contacted for it.
TEST_F(PortMapperTest, RefusedConnectionIsClosedAndCounted) {
  DenyPeer("127.0.0.2");
  TcpListener remote("127.0.0.1");
  TPortMapper& m = AddMapper("td", "127.0.0.1", "127.0.0.1", remote.port(), true, false);
  ASSERT_TRUE(m.DoStart());

  // The last argument is the client's own address, the one the rule refuses.
  TcpPeer client = TcpPeer::Connect("127.0.0.1", m.BoundTCPPort(), "127.0.0.2");
  const std::string peer = "127.0.0.2:" + std::to_string(client.local_port());
  EXPECT_EQ(client.RecvUntilClose(), "");
  // An empty result could also come from a timeout, so this shows that the connection was really
  // closed.
  EXPECT_FALSE(client.timed_out());
  ASSERT_TRUE(tap_->WaitFor("[td] Connected: " + peer));
  EXPECT_LT(tap_->IndexOf("[td] Denied: " + peer), tap_->IndexOf("[td] Connected: " + peer));
  EXPECT_EQ(m.DropTot().Get(), 1);
  EXPECT_EQ(m.OnTot().Get(), 1);
  // The counter falls only when the connection has been dealt with, which may be after the client
  // sees the close.
  EXPECT_TRUE(WaitUntil([&] { return m.OnNow().Get() == 0; }));

  m.DoStop();  // joins the worker
  EXPECT_EQ(tap_->Count("[td] Disconnected: "), 0u);
  EXPECT_EQ(tap_->Count("[td] Exception: "), 0u);
  // A connection attempt would make the listening socket readable even without an accept, so a
  // poll result of 0 means that none is pending.
  pollfd p{remote.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the remote was contacted for a refused client";
}

TEST_F(PortMapperTest, DropClosesOpenConnections) {
  TcpListener remote("127.0.0.1");
  TPortMapper& m = AddMapper("dr", "127.0.0.1", "127.0.0.1", remote.port(), true, false);
  ASSERT_TRUE(m.DoStart());
  TcpPeer client = TcpPeer::Connect("127.0.0.1", m.BoundTCPPort());
  TcpPeer upstream = remote.Accept();
  // One byte through the relay proves that both of its connections are up before they are dropped.
  client.SendAll("x");
  ASSERT_EQ(upstream.RecvExact(1), "x");

  m.DoDrop();
  EXPECT_EQ(m.DropTot().Get(), 1);
  // Both ends must see a close, not just silence.
  EXPECT_EQ(client.RecvUntilClose(), "");
  EXPECT_FALSE(client.timed_out());
  EXPECT_EQ(upstream.RecvUntilClose(), "");
  EXPECT_FALSE(upstream.timed_out());
  EXPECT_TRUE(tap_->WaitFor("[dr] Disconnected: "));
}

// Outbound TLS to a domain: the domain goes out as the server name and the
// certificate must be valid for it.
TEST_F(PortMapperTest, TlsToADomainChecksTheName) {
  TempDir dir;
  const TestPki pki = TestPki::Make(dir.path());
  // OpenSSL reads its default trust file from this variable, so the mapper accepts certificates
  // issued by the test's CA.
  setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1);
  // The program's own certificate files live in the working folder.
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  const std::string old_folder = WorkingFolder;
  std::filesystem::current_path(dir.path());
  // The trailing slash is needed because file names are appended directly, as in WorkingFolder +
  // kKeyFileName.
  WorkingFolder = dir.path() + "/";

  struct Case {
    const char* name;
    const char* domain;
    const char* answer;
  };
  const Case kCases[] = {{"good", "localhost", "pong"}, {"bad", "wrong.test", ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server({pki.server_cert, pki.server_key}, "ping", "pong");
    AddResolver(c.domain, true, "127.0.0.1");
    TPortMapper& m = AddMapper(c.name, "127.0.0.1", "", server.port(), true, false);
    m.Domain().Set(c.domain);
    m.Secure().Set(3);
    // Succeeds in the bad case too: the remote's certificate is checked per connection, not at the
    // start.
    ASSERT_TRUE(m.DoStart());

    TcpPeer client = TcpPeer::Connect("127.0.0.1", m.BoundTCPPort());
    client.SendAll("ping");
    EXPECT_EQ(client.RecvUntilClose(), c.answer);
    EXPECT_FALSE(client.timed_out());
    // The server has to finish before its records are read.
    server.Join();
    // The client names the server in its first handshake message, before it sees a certificate, so
    // the name arrives in the bad case as well.
    EXPECT_EQ(server.sni(), c.domain);
    if (*c.answer == '\0') {
      EXPECT_TRUE(tap_->WaitFor(std::string("[") + c.name + "] Exception: "));
      // The client's "ping" must not reach a server whose certificate was refused.
      EXPECT_EQ(server.received(), "");
    }
    m.DoStop();
  }

  // Leaves the temporary folder before dir goes out of scope at the end of the test.
  std::filesystem::current_path(old_cwd);
  WorkingFolder = old_folder;
  unsetenv("SSL_CERT_FILE");
}

// The test PKI trusted, and the program's working folder in a temporary one,
// for as long as it lives.
class TlsScope {
 public:
  // The PKI is written into dir_, and the old folder is read before the body changes it.
  TlsScope() : pki_(TestPki::Make(dir_.path())), old_cwd_(std::filesystem::current_path()) {
    old_folder_ = WorkingFolder;
    setenv("SSL_CERT_FILE", pki_.ca_cert.c_str(), 1);
    std::filesystem::current_path(dir_.path());
    WorkingFolder = dir_.path() + "/";
  }
  // The body runs before the members are destroyed, so the process has left the folder by the time
  // dir_ goes.
  ~TlsScope() {
    std::filesystem::current_path(old_cwd_);
    WorkingFolder = old_folder_;
    unsetenv("SSL_CERT_FILE");
  }
  const TestPki& pki() const { return pki_; }

 private:
  // Must stay ahead of pki_: members are built in the order of their declaration, and pki_ needs
  // the path.
  TempDir dir_;
  TestPki pki_;
  std::filesystem::path old_cwd_;
  std::string old_folder_;
};

// Outbound TLS to an address: the certificate must name that address.
TEST_F(PortMapperTest, TlsToAnAddressChecksTheAddress) {
  TlsScope tls;
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    const char* answer;
  };
  const Case kCases[] = {
      {"for-the-address", tls.pki().server_cert, tls.pki().server_key, "pong"},
      {"for-another-name", tls.pki().other_cert, tls.pki().other_key, ""},
  };
  // Two addresses times two certificates make four runs, so a refusal is tested for IPv4 and IPv6
  // alike.
  for (const char* ip : {"127.0.0.1", "::1"}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(ip) + " " + c.name);
      // The case names come back for the second address, so the earlier mappers are removed.
      PortMappers.clear();
      TlsTestServer::Options options{c.cert, c.key};
      options.ip = ip;
      TlsTestServer server(options, "ping", "pong");
      TPortMapper& m = AddMapper(c.name, ip, ip, server.port(), true, false);
      m.Secure().Set(3);
      ASSERT_TRUE(m.DoStart());
      TcpPeer client = TcpPeer::Connect(ip, m.BoundTCPPort());
      client.SendAll("ping");
      EXPECT_EQ(client.RecvUntilClose(), c.answer);
      EXPECT_FALSE(client.timed_out());
      server.Join();
      EXPECT_EQ(server.sni(), "");  // no address goes out as a server name
      if (*c.answer == '\0') {
        EXPECT_TRUE(tap_->WaitFor(std::string("[") + c.name + "] Exception: "));
        EXPECT_EQ(server.received(), "");
      }
      m.DoStop();
    }
  }
}

// Each start loads the TLS set-up afresh and presents the client certificate.
TEST_F(PortMapperTest, TlsWorksAfterARestart) {
  TlsScope tls;
  // One mapper object serves both rounds; its remote port is still open, because each round has a
  // new server.
  TPortMapper& m = AddMapper("restart", "127.0.0.1", "127.0.0.1", 0, true, false);
  m.Secure().Set(3);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    TlsTestServer::Options options{tls.pki().server_cert, tls.pki().server_key};
    options.request_client_cert = true;
    TlsTestServer server(options, "ping", "pong");
    // Set while the mapper is stopped, so the next start uses the new server's port.
    m.MapPort().Set(server.port());
    ASSERT_TRUE(m.DoStart());
    TcpPeer client = TcpPeer::Connect("127.0.0.1", m.BoundTCPPort());
    client.SendAll("ping");
    EXPECT_EQ(client.RecvUntilClose(), "pong");
    server.Join();
    // Checked in both rounds, so a certificate lost in DoStop would show in the second.
    EXPECT_TRUE(server.client_cert_seen());
    m.DoStop();
  }
}

// Without its key the program cannot present a client certificate: the
// outgoing side still speaks TLS, without one, and says so once per start.
TEST_F(PortMapperTest, MissingCertificateKeepsTlsWithoutClientCertificate) {
  TlsScope tls;
  // The files are created first and only the key is taken away, so the start finds an incomplete
  // set.
  ASSERT_TRUE(CreateCertificateFiles());
  std::filesystem::remove(WorkingFolder + kKeyFileName);
  TlsTestServer::Options options{tls.pki().server_cert, tls.pki().server_key};
  options.request_client_cert = true;
  TlsTestServer server(options, "ping", "pong");
  TPortMapper& m = AddMapper("nocert", "127.0.0.1", "127.0.0.1", server.port(), true, false);
  m.Secure().Set(3);
  ASSERT_TRUE(m.DoStart());
  EXPECT_TRUE(tap_->WaitFor(
      "[nocert] Outbound connection client certificate disabled due to missing certificate"));
  TcpPeer client = TcpPeer::Connect("127.0.0.1", m.BoundTCPPort());
  client.SendAll("ping");
  EXPECT_EQ(client.RecvUntilClose(), "pong");
  server.Join();
  // The server asks for a client certificate but does not insist on one, so the handshake still
  // completes.
  EXPECT_TRUE(server.handshake_ok());
  EXPECT_EQ(server.received(), "ping");
  EXPECT_FALSE(server.client_cert_seen());
}

}  // namespace
}  // namespace qv
