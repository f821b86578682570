// Domain resolver item against a loopback DNS responder of the test's own:
// the address kept, the log lines, the hand-over to port mappers and rules.
#include "resolver/domain_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <cerrno>
#include <functional>
#include <mutex>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "access/access_restriction.h"
#include "base/globals.h"
#include "core/registries.h"
#include "mapper/port_mapper.h"
#include "net/dns_client.h"
#include "tests/support/dns_responder.h"

namespace qv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::Bytes;
using test::DnsQueryInfo;
using test::DnsReply;
using test::DnsResponder;

// One name links the parts under test: it is the resolver's Name, the mapper's Domain and the
// rule's RemHost, so a test that changes one must change the others.
constexpr const char* kDomain = "example.test";

// What the responder answers; a test changes it between resolutions.
struct Script {
  // Held by the responder's callback while it builds a reply, and by Answer and Silence while they
  // change the script.
  std::mutex mu;
  // Empty until the first Answer call; the responder then sends nothing, just as when silent is
  // set.
  std::function<Bytes(const DnsQueryInfo&)> answer;
  // Wins over answer, which Silence leaves in place; a later Answer call clears it.
  bool silent = false;
};

// Runs a resolver item against a scripted loopback server. Serve must come before AddResolver,
// which copies the responder's port, and before any change of DnsServer by the test, since Serve
// overwrites it. After that a test alternates Answer, AnswerA or Silence with Resolve and looks at
// the item, the log and the registries. Settings and registries are global, so SetUp and TearDown
// both reset them.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetGlobalSettings();
    ClearRegistries();
    ConnectItemHooks();
    // The reset of the settings is not relied on for these lists: they are saved here and put back
    // by TearDown.
    saved_v4_ = DefaultDnsServersV4;
    saved_v6_ = DefaultDnsServersV6;
    // Should anything fall back to the built-in lists, it finds loopback only.
    DefaultDnsServersV4 = {"127.0.0.1"};
    DefaultDnsServersV6 = {"::1"};
    UpdateCheckEnabled = false;
  }

  void TearDown() override {
    // The responder's thread reads script_: stop it before the fixture's
    // members go.
    responder_.reset();
    ClearRegistries();
    DefaultDnsServersV4 = saved_v4_;
    DefaultDnsServersV6 = saved_v6_;
    ResetGlobalSettings();
  }

  // Starts the responder on ip and points the DNS setting at it.
  void Serve(const std::string& ip) {
    // Port 0 leaves the choice of a free port to the system; AddResolver reads the result back
    // through port().
    responder_ = std::make_unique<DnsResponder>(ip, 0, [this](const DnsQueryInfo& q) {
      std::scoped_lock lock(script_.mu);
      std::vector<DnsResponder::Send> out;
      // An empty list sends no datagram at all, so the lookup runs into its time-out. That differs
      // from a Send with empty bytes, which is a datagram the client has to drop.
      if (!script_.silent && script_.answer) out.push_back({script_.answer(q)});
      return out;
    });
    ASSERT_TRUE(responder_->ok()) << responder_->bind_error();
    DnsServer = ip;
  }

  // Replaces the script under the lock, so a query sees either the old answer or the new one.
  // Clearing silent here lets a test go from Silence straight to an answer.
  void Answer(std::function<Bytes(const DnsQueryInfo&)> answer) {
    std::scoped_lock lock(script_.mu);
    script_.answer = std::move(answer);
    script_.silent = false;
  }
  void AnswerA(const std::string& ip) {
    // ip is captured by value because the lambda is stored and runs on later queries, after this
    // call has returned.
    Answer([ip](const DnsQueryInfo& q) { return DnsReply(q).A(DnsReply::kAnswer, ip).Build(); });
  }
  void Silence() {
    std::scoped_lock lock(script_.mu);
    script_.silent = true;
  }

  // Builds an enabled resolver and hands it to the registry. The reference points to the heap
  // object, so it survives growth of the list but not the removal of its entry, for example by
  // ClearRegistries.
  TDomainResolver& AddResolver(const std::string& name = kDomain, bool four = true, int wait = 3) {
    auto r = std::make_unique<TDomainResolver>();
    r->Name().Set(name);
    r->IsFour().Set(four);
    r->IsEnable().Set(true);
    r->Wait().Set(wait);
    // With no responder yet, the item keeps its default port, 53.
    if (responder_) r->SetDnsPort(responder_->port());
    DomainResolvers.push_back(std::move(r));
    return *DomainResolvers.back();
  }

  // A mapper that forwards nothing (no TCP, no UDP), so starting it listens nowhere.
  TPortMapper& AddMapper(const std::string& name, const std::string& domain, bool enable) {
    // MapHost is left alone on purpose: tests read it to see whether the resolver's address
    // reached the mapper.
    auto m = std::make_unique<TPortMapper>();
    m->Name().Set(name);
    m->Domain().Set(domain);
    m->IsEnable().Set(enable);
    m->IsTCP().Set(false);
    m->IsUDP().Set(false);
    m->OwnHost().Set("127.0.0.1");
    m->OwnPort().Set(1);
    m->MapPort().Set(1);
    PortMappers.push_back(std::move(m));
    return *PortMappers.back();
  }

  // Runs DoStart and returns what it logged.
  std::string Resolve(TDomainResolver& r) {
    ::testing::internal::CaptureStdout();
    r.DoStart();
    return ::testing::internal::GetCapturedStdout();
  }

  // Declared before script_, so it would be destroyed after it; the explicit reset in TearDown
  // turns that order round.
  std::unique_ptr<DnsResponder> responder_;
  Script script_;
  std::vector<std::string> saved_v4_;
  std::vector<std::string> saved_v6_;
};

TEST_F(ResolverTest, CnameThenTwoARecordsGivesTheFirstA) {
  Serve("127.0.0.1");
  Answer([](const DnsQueryInfo& q) {
    return DnsReply(q)
        .Cname(DnsReply::kAnswer, "edge.example.test")
        .A(DnsReply::kAnswer, "192.0.2.10")
        .A(DnsReply::kAnswer, "192.0.2.11")
        .Build();
  });
  TDomainResolver& r = AddResolver();
  const std::string log = Resolve(r);
  EXPECT_EQ(r.Host().Get(), "192.0.2.10");
  EXPECT_THAT(log, HasSubstr("] [example.test] Done resolving domain: 192.0.2.10\n"));
  // The " > " form belongs to a changed address, "old > new"; a first address has nothing to the
  // left of it.
  EXPECT_THAT(log, Not(HasSubstr(" > ")));
  EXPECT_THAT(log, Not(HasSubstr("Failed")));
  // Exactly one query also shows that the CNAME's target is not looked up separately. It is an
  // ASSERT because seen()[0] is read next.
  ASSERT_EQ(responder_->queries(), 1);
  EXPECT_EQ(responder_->seen()[0].type, net::kDnsTypeA);
  EXPECT_EQ(responder_->seen()[0].name, kDomain);
}

TEST_F(ResolverTest, ARecordOnlyInTheAdditionalSection) {
  Serve("127.0.0.1");
  Answer([](const DnsQueryInfo& q) {
    return DnsReply(q)
        .Cname(DnsReply::kAnswer, "edge.example.test")
        .Record(DnsReply::kAuthority, net::kDnsTypeNS, test::EncodeDnsName("ns.example.test"))
        .AAAA(DnsReply::kAdditional, "2001:db8::5")
        .A(DnsReply::kAdditional, "192.0.2.20")
        .A(DnsReply::kAdditional, "192.0.2.21")
        .Build();
  });
  TDomainResolver& r = AddResolver();
  Resolve(r);
  EXPECT_EQ(r.Host().Get(), "192.0.2.20");
}

// With IsFour false the item asks for AAAA and ignores the A record placed first. The address is
// stored in lower case with all eight groups padded to four digits, so 2001:DB8::1 gets six
// written-out zero groups.
TEST_F(ResolverTest, AaaaIsStoredInTheFullFormOverIPv6) {
  Serve("::1");
  Answer([](const DnsQueryInfo& q) {
    return DnsReply(q).A(DnsReply::kAnswer, "192.0.2.1").AAAA(DnsReply::kAnswer, "2001:DB8::1").Build();
  });
  TDomainResolver& r = AddResolver(kDomain, false);
  const std::string log = Resolve(r);
  EXPECT_EQ(r.Host().Get(), "2001:0db8:0000:0000:0000:0000:0000:0001");
  EXPECT_THAT(log, HasSubstr("Done resolving domain: 2001:0db8:0000:0000:0000:0000:0000:0001\n"));
  ASSERT_EQ(responder_->queries(), 1);
  EXPECT_EQ(responder_->seen()[0].type, net::kDnsTypeAAAA);
}

// The record type asked for follows IsFour and not the family of the server's address: an AAAA
// question goes out over IPv4.
TEST_F(ResolverTest, AaaaAskedOfAnIPv4Server) {
  Serve("127.0.0.1");
  Answer([](const DnsQueryInfo& q) {
    // Four groups stand before the "::" and one after it, so it expands to three zero groups, and
    // 12 is padded to 0012.
    return DnsReply(q).AAAA(DnsReply::kAnswer, "2001:db8:0:12::abcd").Build();
  });
  TDomainResolver& r = AddResolver(kDomain, false);
  Resolve(r);
  EXPECT_EQ(r.Host().Get(), "2001:0db8:0000:0012:0000:0000:0000:abcd");
  EXPECT_EQ(responder_->seen()[0].type, net::kDnsTypeAAAA);
}

// Failures: what is logged with and without LogExceptions, and what is kept.
struct FailureCase {
  const char* name;
  std::function<Bytes(const DnsQueryInfo&)> answer;  // null: no answer at all
  const char* exception;                             // null: no exception line
};

// The first case is a well-formed answer that merely lacks an A record: it counts as a failure but
// has no exception text, whatever LogExceptions says.
const FailureCase kFailures[] = {
    {"no record of the wanted type",
     [](const DnsQueryInfo& q) {
       return DnsReply(q)
           .Cname(DnsReply::kAnswer, "edge.example.test")
           .AAAA(DnsReply::kAnswer, "2001:db8::1")
           .Build();
     },
     nullptr},
    {"error code", [](const DnsQueryInfo& q) { return DnsReply(q).Rcode(3).Build(); },
     "Domain name does not exist (NXDomain)"},
    {"malformed answer",
     [](const DnsQueryInfo& q) {
       Bytes m = DnsReply(q).A(DnsReply::kAnswer, "192.0.2.1").Build();
       // An A record with a compressed owner takes 16 bytes: pointer 2, type 2, class 2, TTL 4,
       // length 2, address 4. So this is the pointer's first byte. 0xFF keeps its two marker bits
       // and makes the offset at least 0x3F00, or 16128.
       m[m.size() - 16] = 0xFF;  // owner pointer of the record far past the end
       return m;
     },
     "Malformed DNS answer: bad record name"},
    {"time-out", nullptr, "TimedOut"},
};

// Each case runs with exceptions off and on, and goes through three lookups on one resolver: a
// failure with no address, a success, then the same failure with an address held.
TEST_F(ResolverTest, FailuresLogTheServerAndKeepAnEarlierAddress) {
  Serve("127.0.0.1");
  for (const FailureCase& c : kFailures) {
    for (bool log_exceptions : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (log_exceptions ? ", exceptions on" : ", exceptions off"));
      LogExceptions = log_exceptions;
      // A fresh resolver for each round, so Host starts empty and Failures at 0. The reference
      // from the round before is dead from here on.
      ClearRegistries();
      // The short wait matters for the time-out case, which sits out the full wait twice in each
      // round.
      TDomainResolver& r = AddResolver(kDomain, true, 1);
      if (c.answer) {
        Answer(c.answer);
      } else {
        Silence();
      }
      std::string log = Resolve(r);
      EXPECT_EQ(r.Host().Get(), "");
      EXPECT_EQ(r.Failures().Get(), 1);  // the metrics' resolver failures
      // The line naming the server does not depend on LogExceptions; just the exception line does.
      EXPECT_THAT(log, HasSubstr("] [example.test] Failed to resolve domain using DNS: 127.0.0.1\n"));
      const std::string exception = c.exception ? std::string("] [example.test] Exception: ") + c.exception + "\n" : "";
      if (c.exception && log_exceptions) {
        EXPECT_THAT(log, HasSubstr(exception));
      } else {
        EXPECT_THAT(log, Not(HasSubstr("Exception")));
      }

      // With an address from before, the failure keeps it and writes no
      // "Failed" line.
      AnswerA("192.0.2.50");
      Resolve(r);
      // The second half means nothing without a stored address, so a miss here ends the test.
      ASSERT_EQ(r.Host().Get(), "192.0.2.50");
      if (c.answer) {
        Answer(c.answer);
      } else {
        Silence();
      }
      log = Resolve(r);
      EXPECT_EQ(r.Host().Get(), "192.0.2.50");
      // A failure that keeps the earlier address is still a failure.
      EXPECT_EQ(r.Failures().Get(), 2);
      EXPECT_THAT(log, Not(HasSubstr("Failed")));
      EXPECT_THAT(log, Not(HasSubstr("Done")));
      // Holding an address suppresses the "Failed" line but not the exception line.
      if (c.exception && log_exceptions) {
        EXPECT_THAT(log, HasSubstr(exception));
      }
    }
  }
}

// A Wait of 0 or less would poll for no time at all: the lookup waits the
// default instead, while the setting itself stays as it was written. The
// answer comes a little late, as from a server farther away than loopback.
TEST_F(ResolverTest, WaitOfZeroOrLessWaitsTheDefault) {
  Serve("127.0.0.1");
  Answer([](const DnsQueryInfo& q) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return DnsReply(q).A(DnsReply::kAnswer, "192.0.2.9").Build();
  });
  for (int wait : {0, -1, -2147483647}) {
    SCOPED_TRACE(wait);
    // Removes the resolver of the previous wait value, so there is one item of this name at a
    // time.
    ClearRegistries();
    TDomainResolver& r = AddResolver(kDomain, true, wait);
    const std::string log = Resolve(r);
    EXPECT_EQ(r.Host().Get(), "192.0.2.9");
    EXPECT_THAT(log, HasSubstr("[example.test] Done resolving domain: 192.0.2.9\n"));
    EXPECT_EQ(r.Wait().Get(), wait);
  }
}

// Resolvers started together ask at once: this server answers nobody until
// it holds all four questions, longer than any one of them waits if they
// were asked one after another. Each logs its answer in registry order.
TEST_F(ResolverTest, ResolversStartedTogetherAskAtOnce) {
  const std::vector<std::string> names = {"a.example", "b.example", "c.example", "d.example"};
  // Touched by the responder's callback alone, so it needs no lock. It is a local that the
  // fixture's responder refers to, which is why the responder is reset at the end of the test.
  std::vector<DnsQueryInfo> held;
  responder_ = std::make_unique<DnsResponder>("127.0.0.1", 0, [&](const DnsQueryInfo& q) {
    held.push_back(q);
    std::vector<DnsResponder::Send> out;
    // The first three questions get no reply; the fourth releases the answers to all four.
    if (held.size() < names.size()) return out;
    for (const DnsQueryInfo& h : held) {
      // The first letter picks the last octet: "b.example" gives 'b' - 'a' + 1 = 2, hence
      // 10.0.0.2. Crossed replies would therefore show up as a wrong address.
      const std::string last = std::to_string(h.name[0] - 'a' + 1);
      // &h ties each reply to its own question, since q is just the latest one. The pointers hold
      // until the next push_back, which may move the elements of held.
      out.push_back({DnsReply(h).A(DnsReply::kAnswer, "10.0.0." + last).Build(),
                     DnsResponder::Send::kSelf, &h});
    }
    return out;
  });
  ASSERT_TRUE(responder_->ok()) << responder_->bind_error();
  DnsServer = "127.0.0.1";
  // Kept in the order of names, so all[i] must end up with 10.0.0.(i + 1).
  std::vector<TDomainResolver*> all;
  for (const std::string& name : names) all.push_back(&AddResolver(name, true, 3));

  ::testing::internal::CaptureStdout();
  StartDomainResolvers(all);
  const std::string logged = ::testing::internal::GetCapturedStdout();
  std::string expected;
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(all[i]->Host().Get(), "10.0.0." + std::to_string(i + 1)) << names[i];
    expected += "[" + names[i] + "] Done resolving domain: 10.0.0." + std::to_string(i + 1) + "\n";
  }
  // Strips the leading bracketed field of each line, so "[...] [a.example] Done" becomes
  // "[a.example] Done". Comparing the whole text also catches an extra line or a different order.
  EXPECT_EQ(std::regex_replace(logged, std::regex("^\\[[^\\]]*\\] (\\[)", std::regex::multiline),
                               "$1"),
            expected);
  StartDomainResolvers({});  // nothing to ask: returns at once
  responder_.reset();        // before the questions it holds go
}

// Each forged reply has one thing wrong: the id, the question, the sending port or the sending
// address. They arrive before the real answer, so taking any of them would store 203.0.113.66.
TEST_F(ResolverTest, ForgedAnswersAreIgnored) {
  using Send = DnsResponder::Send;
  responder_ = std::make_unique<DnsResponder>("127.0.0.1", 0, [](const DnsQueryInfo& q) {
    // Returns a new builder each time, so the changed id or question stays within one datagram.
    auto forged = [&q] { return DnsReply(q).A(DnsReply::kAnswer, "203.0.113.66"); };
    return std::vector<Send>{
        {forged().Id(static_cast<uint16_t>(q.id + 1)).Build(), Send::kSelf},
        {forged().Question("evil.example.test", net::kDnsTypeA).Build(), Send::kSelf},
        {forged().Build(), Send::kOtherPort},
        {forged().Build(), Send::kOtherAddress},
        {DnsReply(q).A(DnsReply::kAnswer, "192.0.2.7").Build(), Send::kSelf},
    };
  });
  ASSERT_TRUE(responder_->ok());
  DnsServer = "127.0.0.1";
  TDomainResolver& r = AddResolver();
  Resolve(r);
  EXPECT_EQ(r.Host().Get(), "192.0.2.7");
}

// CR and LF together become a single space in the log, so a name cannot start a log line of its
// own. The name is rejected before anything is sent, hence the zero queries.
TEST_F(ResolverTest, ExceptionTextIsOneLine) {
  Serve("127.0.0.1");
  LogExceptions = true;
  TDomainResolver& r = AddResolver("bad\r\nname..test");
  const std::string log = Resolve(r);
  EXPECT_THAT(log, HasSubstr("Exception: Invalid domain name: bad name..test\n"));
  EXPECT_EQ(responder_->queries(), 0);
}

TEST_F(ResolverTest, SameAddressAgainLogsAndRestartsNothing) {
  Serve("127.0.0.1");
  AnswerA("192.0.2.1");
  TDomainResolver& r = AddResolver();
  Resolve(r);
  TPortMapper& m = AddMapper("m1", kDomain, true);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(m.DoStart());
  ::testing::internal::GetCapturedStdout();
  const std::string log = Resolve(r);
  // A repeated address writes no "Done" line either; the log is empty, not just free of mapper
  // lines.
  EXPECT_EQ(log, "");
  EXPECT_EQ(r.Host().Get(), "192.0.2.1");
  EXPECT_TRUE(m.Running().Get());
}

// These mappers were never started, so the address is filled in but they stay stopped. A mapper
// whose own DoStart failed for want of an address is treated differently, as a later test shows.
TEST_F(ResolverTest, FirstAddressIsOnlyStoredInEveryMapperOfTheDomain) {
  Serve("127.0.0.1");
  AnswerA("192.0.2.1");
  TDomainResolver& r = AddResolver();
  TPortMapper& m1 = AddMapper("m1", kDomain, true);
  TPortMapper& m2 = AddMapper("m2", kDomain, true);
  // Enabled state and domain must both fit: this one fails on the first, the next on the second.
  TPortMapper& off = AddMapper("off", kDomain, false);
  TPortMapper& other = AddMapper("other", "other.test", true);
  const std::string log = Resolve(r);
  EXPECT_EQ(m1.MapHost().Get(), "192.0.2.1");
  EXPECT_EQ(m2.MapHost().Get(), "192.0.2.1");
  EXPECT_EQ(off.MapHost().Get(), "");
  EXPECT_EQ(other.MapHost().Get(), "");
  EXPECT_FALSE(m1.Running().Get());
  EXPECT_FALSE(m2.Running().Get());
  EXPECT_THAT(log, Not(HasSubstr("Started")));
  EXPECT_THAT(log, Not(HasSubstr("Stopped")));
}

TEST_F(ResolverTest, ChangedAddressRestartsEveryEnabledMapperOfTheDomain) {
  Serve("127.0.0.1");
  AnswerA("192.0.2.1");
  TDomainResolver& r = AddResolver();
  Resolve(r);
  TPortMapper& m1 = AddMapper("m1", kDomain, true);
  TPortMapper& m2 = AddMapper("m2", kDomain, true);
  TPortMapper& off = AddMapper("off", kDomain, false);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(m1.DoStart());
  ASSERT_TRUE(m2.DoStart());
  ::testing::internal::GetCapturedStdout();
  // The mapper was added after the lookup, so it got this address from the resolver in DoStart and
  // not from a hand-over.
  ASSERT_EQ(m2.MapHost().Get(), "192.0.2.1");

  AnswerA("192.0.2.2");
  const std::string log = Resolve(r);
  EXPECT_EQ(r.Host().Get(), "192.0.2.2");
  EXPECT_THAT(log, HasSubstr("] [example.test] Done resolving domain: 192.0.2.1 > 192.0.2.2\n"));
  for (TPortMapper* m : {&m1, &m2}) {
    const std::string name = m->Name().Get();
    SCOPED_TRACE(name);
    EXPECT_EQ(m->MapHost().Get(), "192.0.2.2");
    EXPECT_TRUE(m->Running().Get());
    EXPECT_THAT(log, HasSubstr("[" + name + "] Stopped\n"));
    EXPECT_THAT(log, HasSubstr("[" + name + "] Started using domain resolver: example.test\n"));
  }
  EXPECT_FALSE(off.Running().Get());
  EXPECT_EQ(off.MapHost().Get(), "");
  EXPECT_THAT(log, Not(HasSubstr("[off]")));
}

// A reload restarts the resolver under a running mapper: its first answer
// must move the mapper when it differs from what the mapper forwards to. The
// restarted resolver is either the same object stopped and started, or a new
// one that took over the old one's address; with no answer, that address
// stays and the mapper with it.
TEST_F(ResolverTest, ResolverRestartedUnderARunningMapperMovesItToANewAddress) {
  struct Case {
    const char* name;
    const char* answer;  // nullptr: the server is silent
    // True: a new object replaces the old one in the list. False: the same object is stopped and
    // started again.
    bool taken_over;
    // Whether the mapper is expected to stop and start; it must be running at the end in every
    // case.
    bool restarts;
  };
  const Case kCases[] = {
      {"new address", "192.0.2.2", false, true},
      {"same address", "192.0.2.1", false, false},
      {"new address, taken over", "192.0.2.2", true, true},
      {"same address, taken over", "192.0.2.1", true, false},
      {"no answer, taken over", nullptr, true, false},
  };
  Serve("127.0.0.1");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClearRegistries();
    AnswerA("192.0.2.1");
    TDomainResolver& old = AddResolver(kDomain, true, 1);
    Resolve(old);
    TPortMapper& m = AddMapper("m1", kDomain, true);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(m.DoStart());
    ::testing::internal::GetCapturedStdout();

    // As a reload does: the new resolver takes the old one's place in the
    // list, then the old one stops.
    TDomainResolver* r = &old;
    // Keeps the replaced resolver alive after it leaves the list, because old is still used for
    // its address and for DoStop.
    std::unique_ptr<TDomainResolver> leaving;
    if (c.taken_over) {
      leaving = std::move(DomainResolvers.front());
      DomainResolvers.erase(DomainResolvers.begin());
      r = &AddResolver(kDomain, true, 1);
      // Has to come before old.DoStop(), which empties the old resolver's Host.
      r->TakeOverAddress(old.Host().Get());
    }
    old.DoStop();
    if (c.answer) AnswerA(c.answer); else Silence();
    const std::string log = Resolve(*r);
    const std::string kept = c.answer ? c.answer : "192.0.2.1";
    if (c.answer) {
      // The first answer after a restart is logged without " > ", even when the address differs,
      // and also when it is the same, where a plain repeat would log nothing.
      EXPECT_THAT(log, HasSubstr("] [example.test] Done resolving domain: " + kept + "\n"));
    } else {
      // A taken-over address does not suppress the "Failed" line, unlike one this resolver
      // obtained itself; a second line then says which address stays.
      EXPECT_THAT(log, HasSubstr("] [example.test] Failed to resolve domain using DNS: "));
      EXPECT_THAT(log, HasSubstr("] [example.test] Last address kept: 192.0.2.1\n"));
    }
    EXPECT_EQ(r->Host().Get(), kept);
    EXPECT_TRUE(m.Running().Get());
    EXPECT_EQ(m.MapHost().Get(), kept);
    if (c.restarts) {
      EXPECT_THAT(log, HasSubstr("[m1] Stopped\n"));
      EXPECT_THAT(log, HasSubstr("[m1] Started using domain resolver: example.test\n"));
    } else {
      EXPECT_THAT(log, Not(HasSubstr("[m1]")));
    }
  }
}

TEST_F(ResolverTest, MapperStoppedForLackOfAnAddressStartsOnTheFirstAddress) {
  Serve("127.0.0.1");
  Silence();
  TDomainResolver& r = AddResolver(kDomain, true, 1);
  Resolve(r);
  TPortMapper& m = AddMapper("m1", kDomain, true);
  ::testing::internal::CaptureStdout();
  // The failed start is what marks this mapper as waiting; without it, the first address would be
  // stored but would not start it.
  EXPECT_FALSE(m.DoStart());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("[m1] Domain resolver has failed: example.test\n"));
  AnswerA("192.0.2.1");
  Resolve(r);  // the first address starts the mapper that waited for it
  EXPECT_TRUE(m.Running().Get());
  EXPECT_EQ(m.MapHost().Get(), "192.0.2.1");
  AnswerA("192.0.2.3");
  Resolve(r);  // a change restarts it
  EXPECT_TRUE(m.Running().Get());
  EXPECT_EQ(m.MapHost().Get(), "192.0.2.3");
}

TEST_F(ResolverTest, RuleNamingTheDomainFollowsTheNewAddress) {
  Serve("127.0.0.1");
  AnswerA("192.0.2.1");
  TDomainResolver& r = AddResolver();
  auto rule = std::make_unique<TAccessRestriction>();
  rule->Name().Set("deny-domain");
  rule->IsEnable().Set(true);
  rule->IsAllow().Set(false);
  rule->OwnHost().Set("0.0.0.0");
  rule->RemHost().Set(kDomain);
  AccessRestrictions.push_back(std::move(rule));

  // A domain without an address matches nobody, so the deny rule does not apply and the connection
  // goes through.
  EXPECT_TRUE(IsConnectionAllowed("127.0.0.1", "192.0.2.1", 8080, 5000));  // no address yet
  Resolve(r);
  EXPECT_TRUE(MatchRemoteHost(kDomain, "192.0.2.1"));
  EXPECT_FALSE(IsConnectionAllowed("127.0.0.1", "192.0.2.1", 8080, 5000));
  AnswerA("192.0.2.2");
  Resolve(r);
  EXPECT_FALSE(MatchRemoteHost(kDomain, "192.0.2.1"));
  EXPECT_TRUE(MatchRemoteHost(kDomain, "192.0.2.2"));
  // The rule holds the name and not an address, so the old address is free again as soon as the
  // resolver moves on.
  EXPECT_TRUE(IsConnectionAllowed("127.0.0.1", "192.0.2.1", 8080, 5000));
  EXPECT_FALSE(IsConnectionAllowed("127.0.0.1", "192.0.2.2", 8080, 5000));
}

TEST_F(ResolverTest, LastGetsARandomOffsetOfUpToFiftyNineSeconds) {
  Serve("127.0.0.1");
  AnswerA("192.0.2.1");
  TDomainResolver& r = AddResolver();
  // The epoch stands for "not resolved yet"; DoStop returns Last to it.
  EXPECT_EQ(r.Last().Get(), std::chrono::system_clock::time_point{});
  std::set<int64_t> offsets;
  for (int i = 0; i < 20; ++i) {
    const auto before = std::chrono::system_clock::now();
    Resolve(r);
    const auto after = std::chrono::system_clock::now();
    const auto last = r.Last().Get();
    // Last is the time of the lookup plus the offset, so it lies between before and after + 59
    // seconds whatever offset was drawn.
    EXPECT_GE(last, before);
    EXPECT_LE(last, after + std::chrono::seconds(59));
    offsets.insert(std::chrono::duration_cast<std::chrono::seconds>(last - before).count());
  }
  // Compares whole seconds over twenty lookups: one and the same value throughout would mean the
  // offset does not vary.
  EXPECT_GT(offsets.size(), 1u);
}

TEST_F(ResolverTest, DoStopForgetsTheAddress) {
  Serve("127.0.0.1");
  AnswerA("192.0.2.1");
  TDomainResolver& r = AddResolver();
  Resolve(r);
  ASSERT_EQ(r.Host().Get(), "192.0.2.1");
  ::testing::internal::CaptureStdout();
  r.DoStop();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(r.Host().Get(), "");
  EXPECT_EQ(r.Last().Get(), std::chrono::system_clock::time_point{});
}

TEST_F(ResolverTest, AnyAddressSettingPicksFromTheBuiltInList) {
  // The lists are loopback here; the real ones are never asked by a test.
  Serve("127.0.0.1");
  AnswerA("192.0.2.9");
  DnsServer = "0.0.0.0";
  TDomainResolver& r = AddResolver();
  const std::string log = Resolve(r);
  EXPECT_EQ(r.Host().Get(), "192.0.2.9");
  EXPECT_EQ(responder_->queries(), 1);
}

// "::" picks from the IPv6 list in the same way. The item still asks for an A record, here over
// IPv6.
TEST_F(ResolverTest, AnIPv6SettingPicksFromTheIPv6List) {
  Serve("::1");
  AnswerA("192.0.2.8");
  DnsServer = "::";
  TDomainResolver& r = AddResolver();
  Resolve(r);
  EXPECT_EQ(r.Host().Get(), "192.0.2.8");
  EXPECT_EQ(responder_->queries(), 1);
}

// Works without the fixture, so it saves and restores the lists itself. The checks are EXPECTs, so
// a failed one still reaches the restore.
TEST(ChooseDnsServer, PicksEveryAddressOfTheListAndNothingElse) {
  const auto saved_v4 = DefaultDnsServersV4;
  const auto saved_v6 = DefaultDnsServersV6;
  DefaultDnsServersV4 = {"127.0.0.11", "127.0.0.12", "127.0.0.13"};
  // The third entry has four groups and no "::", so it is no valid address; it and the last one
  // must never be picked, which leaves two.
  DefaultDnsServersV6 = {"::1", "fe80::1", "2620:fe:0:fe", "not an address"};
  std::map<std::string, int> v4;
  std::map<std::string, int> v6;
  // With 600 picks, the chance of missing one of three equally likely entries is negligible.
  for (int i = 0; i < 600; ++i) {
    ++v4[ChooseDnsServer("0.0.0.0")];
    ++v6[ChooseDnsServer("::")];
  }
  EXPECT_EQ(v4.size(), 3u);
  EXPECT_EQ(v6.size(), 2u);
  EXPECT_EQ(v6.count("2620:fe:0:fe"), 0u);
  // A concrete address comes back unchanged, although it is in neither list.
  EXPECT_EQ(ChooseDnsServer("127.0.0.5"), "127.0.0.5");
  EXPECT_EQ(ChooseDnsServer("::1"), "::1");
  DefaultDnsServersV4.clear();
  // An empty list yields an empty string instead of a failure.
  EXPECT_EQ(ChooseDnsServer("0.0.0.0"), "");
  DefaultDnsServersV4 = saved_v4;
  DefaultDnsServersV6 = saved_v6;
}

// The product asks port 53. A loopback address other than systemd-resolved's
// 127.0.0.53 keeps this clear of the machine's own resolver.
TEST_F(ResolverTest, EndToEndOnPort53) {
  responder_ = std::make_unique<DnsResponder>("127.0.0.153", 53, test::AnswerWith([](const DnsQueryInfo& q) {
    return DnsReply(q).A(DnsReply::kAnswer, "192.0.2.53").Build();
  }));
  // Binding port 53 often needs extra rights, and the port may be taken, so a failed bind skips
  // the test instead of failing it.
  if (!responder_->ok()) {
    GTEST_SKIP() << "cannot bind 127.0.0.153:53 (errno " << responder_->bind_error() << ")";
  }
  DnsServer = "127.0.0.153";
  // Built by hand because AddResolver would set the port, and the default is what is tested. The
  // item is not in the registry and is resolved directly.
  auto r = std::make_unique<TDomainResolver>();  // default port: 53
  r->Name().Set(kDomain);
  r->IsFour().Set(true);
  r->IsEnable().Set(true);
  r->Wait().Set(3);
  ::testing::internal::CaptureStdout();
  r->DoStart();
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r->Host().Get(), "192.0.2.53");
  EXPECT_THAT(log, HasSubstr("[example.test] Done resolving domain: 192.0.2.53\n"));
}

}  // namespace
}  // namespace qv
