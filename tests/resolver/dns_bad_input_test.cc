// Hostile DNS answers over the wire, to the client and to a domain resolver
// item: each is refused with an error (or, when it is not an answer at all,
// dropped until the wait ends), nothing hangs, and no address is taken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/globals.h"
#include "core/registries.h"
#include "net/dns_client.h"
#include "resolver/domain_resolver.h"
#include "tests/support/dns_responder.h"

namespace qv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using net::DnsError;
using test::Bytes;
using test::DnsQueryInfo;
using test::DnsReply;
using test::DnsResponder;

// Offset of the first record of an answer to q: header, question, type, class.
size_t FirstRecord(const DnsQueryInfo& q) { return 12 + test::EncodeDnsName(q.name).size() + 4; }

Bytes GoodA(const DnsQueryInfo& q) { return DnsReply(q).A(DnsReply::kAnswer, "192.0.2.1").Build(); }

struct HostileCase {
  const char* name;
  std::function<Bytes(const DnsQueryInfo&)> answer;
  const char* error;  // the error's text
};

const HostileCase kHostile[] = {
    // The record's owner name points at itself.
    {"compression pointer loop",
     [](const DnsQueryInfo& q) {
       Bytes m = GoodA(q);
       const size_t at = FirstRecord(q);
       m[at] = static_cast<uint8_t>(0xC0 | (at >> 8));
       m[at + 1] = static_cast<uint8_t>(at & 0xFF);
       return m;
     },
     "Malformed DNS answer: bad record name"},
    // A label, then a pointer back to that label: a loop with progress in it.
    {"label then pointer back to it",
     [](const DnsQueryInfo& q) {
       Bytes m = DnsReply(q).Record(DnsReply::kAnswer, 99, {1, 'a', 0, 0}).Build();
       const size_t names = FirstRecord(q) + 12;  // the record's data
       m[names + 2] = static_cast<uint8_t>(0xC0 | (names >> 8));
       m[names + 3] = static_cast<uint8_t>(names & 0xFF);
       m[7] = 2;  // a second record whose owner is that name
       const Bytes second = {static_cast<uint8_t>(0xC0 | (names >> 8)), static_cast<uint8_t>(names & 0xFF),
                             0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 192, 0, 2, 9};
       m.insert(m.end(), second.begin(), second.end());
       return m;
     },
     "Malformed DNS answer: bad record name"},
    {"pointer past the end",
     [](const DnsQueryInfo& q) {
       Bytes m = GoodA(q);
       m[FirstRecord(q)] = 0xC3;
       m[FirstRecord(q) + 1] = 0xFF;
       return m;
     },
     "Malformed DNS answer: bad record name"},
    {"header claims records that are not there",
     [](const DnsQueryInfo& q) {
       Bytes m = DnsReply(q).Build();
       m[6] = 0xFF;  // 65280 answers
       m[7] = 0x00;
       m[8] = 0xFF;  // and as many authority records
       return m;
     },
     "Malformed DNS answer: bad record name"},
    {"header claims one more record than sent",
     [](const DnsQueryInfo& q) {
       Bytes m = GoodA(q);
       m[11] = 1;  // an additional record after the answer
       return m;
     },
     "Malformed DNS answer: bad record name"},
    {"A record of 3 bytes",
     [](const DnsQueryInfo& q) { return DnsReply(q).Record(DnsReply::kAnswer, 1, {192, 0, 2}).Build(); },
     "Malformed DNS answer: bad address length"},
    {"A record of 0 bytes",
     [](const DnsQueryInfo& q) { return DnsReply(q).Record(DnsReply::kAnswer, 1, {}).Build(); },
     "Malformed DNS answer: bad address length"},
    // A bad record before a good one spoils the whole answer.
    {"A record of 16 bytes before a good one",
     [](const DnsQueryInfo& q) {
       return DnsReply(q)
           .Record(DnsReply::kAnswer, 1, Bytes(16, 7))
           .A(DnsReply::kAnswer, "192.0.2.2")
           .Build();
     },
     "Malformed DNS answer: bad address length"},
    {"record length past the end",
     [](const DnsQueryInfo& q) {
       Bytes m = GoodA(q);
       m[FirstRecord(q) + 10] = 0x10;  // 4096 + 4 data bytes announced
       return m;
     },
     "Malformed DNS answer: record data runs past the end"},
    // Not an answer at all: dropped, so the wait ends in a time-out.
    {"zero-length reply", [](const DnsQueryInfo&) { return Bytes{}; }, "TimedOut"},
    {"four-byte reply", [](const DnsQueryInfo& q) {
       return Bytes{static_cast<uint8_t>(q.id >> 8), static_cast<uint8_t>(q.id & 0xFF), 0x81, 0x80};
     },
     "TimedOut"},
};

// What the responder answers; a test changes it between queries.
struct Script {
  std::mutex mu;
  std::function<Bytes(const DnsQueryInfo&)> answer;  // guarded by mu
};

class DnsBadInputTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    responder_ = std::make_unique<DnsResponder>(GetParam(), 0, [this](const DnsQueryInfo& q) {
      std::scoped_lock lock(script_.mu);
      return std::vector<DnsResponder::Send>{{script_.answer(q)}};
    });
    ASSERT_TRUE(responder_->ok()) << responder_->bind_error();
  }
  void TearDown() override { responder_.reset(); }  // its thread reads script_

  void Answer(std::function<Bytes(const DnsQueryInfo&)> answer) {
    std::scoped_lock lock(script_.mu);
    script_.answer = std::move(answer);
  }

  net::DnsResolver Client() const {
    net::DnsResolver client;
    client.host = GetParam();
    client.port = responder_->port();
    client.ip_version = std::string(GetParam()) == "::1" ? net::IPVersion::V6 : net::IPVersion::V4;
    client.wait_ms = 500;
    return client;
  }

  Script script_;
  std::unique_ptr<DnsResponder> responder_;
};

TEST_P(DnsBadInputTest, ClientRefusesEachAndAsksOn) {
  for (const HostileCase& c : kHostile) {
    SCOPED_TRACE(c.name);
    Answer(c.answer);
    net::DnsResolver client = Client();
    const auto start = std::chrono::steady_clock::now();
    try {
      const std::vector<net::DnsRecord> records = client.Resolve("host.example.test");
      ADD_FAILURE() << "accepted with " << records.size() << " records";
    } catch (const DnsError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    // Bounded by the wait (generously: sanitizers and a busy machine).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    // The same client takes a good answer afterwards.
    Answer(GoodA);
    const std::vector<net::DnsRecord> records = client.Resolve("host.example.test");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].address, "192.0.2.1");
  }
}

// A datagram that is no answer does not end the wait: the real answer
// behind it is taken.
TEST_P(DnsBadInputTest, EmptyDatagramBeforeTheAnswerIsDropped) {
  responder_ = std::make_unique<DnsResponder>(GetParam(), 0, [](const DnsQueryInfo& q) {
    return std::vector<DnsResponder::Send>{{Bytes{}}, {Bytes{0}}, {GoodA(q)}};
  });
  ASSERT_TRUE(responder_->ok());
  const std::vector<net::DnsRecord> records = Client().Resolve("host.example.test");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].address, "192.0.2.1");
}

// The resolver item: no address from a hostile answer, the failure lines,
// and an earlier address kept.
TEST_P(DnsBadInputTest, ResolverTakesNoAddressFromHostileAnswers) {
  ResetGlobalSettings();
  ClearRegistries();
  UpdateCheckEnabled = false;
  LogExceptions = true;
  DnsServer = GetParam();
  auto item = std::make_unique<TDomainResolver>();
  item->Name().Set("host.example.test");
  item->IsFour().Set(true);
  item->IsEnable().Set(true);
  item->Wait().Set(1);
  item->SetDnsPort(responder_->port());
  TDomainResolver& r = *item;
  DomainResolvers.push_back(std::move(item));
  auto resolve = [&r] {
    ::testing::internal::CaptureStdout();
    r.DoStart();
    return ::testing::internal::GetCapturedStdout();
  };

  for (const HostileCase& c : kHostile) {
    SCOPED_TRACE(c.name);
    r.DoStop();
    Answer(c.answer);
    std::string log = resolve();
    EXPECT_EQ(r.Host().Get(), "");
    EXPECT_THAT(log, HasSubstr("] [host.example.test] Exception: " + std::string(c.error) + "\n"));
    EXPECT_THAT(log, HasSubstr("] [host.example.test] Failed to resolve domain using DNS: " +
                               std::string(GetParam()) + "\n"));

    Answer([](const DnsQueryInfo& q) { return DnsReply(q).A(DnsReply::kAnswer, "192.0.2.50").Build(); });
    resolve();
    ASSERT_EQ(r.Host().Get(), "192.0.2.50");
    Answer(c.answer);
    log = resolve();
    EXPECT_EQ(r.Host().Get(), "192.0.2.50");
    EXPECT_THAT(log, Not(HasSubstr("Done resolving")));
    EXPECT_THAT(log, Not(HasSubstr("Failed")));
  }
  ClearRegistries();
  ResetGlobalSettings();
}

INSTANTIATE_TEST_SUITE_P(IpVersions, DnsBadInputTest, ::testing::Values("127.0.0.1", "::1"));

}  // namespace
}  // namespace qv
