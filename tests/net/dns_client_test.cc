// The DNS client: query encoding, answer parsing of hostile input, and the
// UDP exchange against a loopback responder of the test's own.
#include "net/dns_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>
#include <string>

#include "tests/support/dns_responder.h"

namespace qv::net {
namespace {

using test::Bytes;
using test::DnsQueryInfo;
using test::DnsReply;
using test::DnsResponder;

// A query as the responder would see it, for building answers offline.
DnsQueryInfo QueryFor(uint16_t id, const std::string& name, uint16_t type) {
  // The tests change one thing at a time in a reply built from this query, so every field here has
  // to be what a real query would carry, and the class stays IN.
  DnsQueryInfo q;
  q.id = id;
  // The low bit is recursion desired, the same bit the exchange test checks in a query that really
  // arrived.
  q.flags = 0x01;
  q.name = name;
  q.type = type;
  q.qclass = kDnsClassIN;
  return q;
}

// Parse() expects this id and Reply() answers with it, so an unaltered reply matches. Its two
// bytes, 0x4A and 0x5B, are also spelled out in the datagram that is shorter than a header.
constexpr uint16_t kId = 0x4A5B;
const DnsQuestion kQuestion{"www.example.test", kDnsTypeA, kDnsClassIN};

// There are three outcomes to keep apart: an empty optional for a datagram that does not answer
// kQuestion, a DnsError for one that does but carries an error code or is malformed, and otherwise
// the records.
std::optional<std::vector<DnsRecord>> Parse(const Bytes& m) {
  return ParseDnsAnswer(std::span<const uint8_t>(m.data(), m.size()), kId, kQuestion);
}

// Without further calls this builds a header and the question with no records, so its last byte is
// the low byte of the question's class.
DnsReply Reply() { return DnsReply(QueryFor(kId, kQuestion.name, kDnsTypeA)); }

TEST(DnsQuery, EncodesOneQuestionWithRecursionDesired) {
  const std::vector<uint8_t> q = BuildDnsQuery(0xBEEF, {"Ab.example.", kDnsTypeAAAA, 1}, true);
  // Twelve header bytes come first: the id high byte first, flags 0x0100, then the counts 1, 0, 0,
  // 0. The name follows as length-prefixed labels closed by a zero; the trailing dot adds no label
  // and the capital A is kept. Type 28 and class 1 end it.
  const Bytes expected = {0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                          2, 'A', 'b', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0,
                          0, 28, 0, 1};
  EXPECT_EQ(q, expected);
  EXPECT_EQ(BuildDnsQuery(1, kQuestion, false)[2], 0x00);
}

TEST(DnsQuery, RefusesNamesThatCannotBeEncoded) {
  const std::string label64(64, 'a');
  std::string long_name;
  // Each label is legal by itself, but five of them take 5 * 61 + 1 = 306 bytes encoded, over the
  // 255 a name may have.
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'b') + ".";
  for (const std::string& name : {std::string(), std::string("."), std::string("a..b"),
                                  std::string(".a"), label64 + ".test", long_name}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(BuildDnsQuery(1, {name, kDnsTypeA, 1}, true), DnsError);
  }
  // 63 bytes is the longest label allowed, so this pins the limit from the accepted side, next to
  // label64 from the refused one.
  EXPECT_NO_THROW(BuildDnsQuery(1, {std::string(63, 'a') + ".test", kDnsTypeA, 1}, true));
}

TEST(DnsAnswer, ReadsAllThreeSectionsInOrder) {
  const auto records = Parse(Reply()
                                 .Cname(DnsReply::kAnswer, "edge.example.test")
                                 .A(DnsReply::kAnswer, "192.0.2.10")
                                 .A(DnsReply::kAnswer, "192.0.2.11")
                                 .Record(DnsReply::kAuthority, kDnsTypeNS, test::EncodeDnsName("ns.test"))
                                 .AAAA(DnsReply::kAdditional, "2001:db8::1")
                                 .Build());
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 5u);
  const DnsRecord& cname = (*records)[0];
  EXPECT_EQ(cname.type, kDnsTypeCNAME);
  EXPECT_EQ(cname.name, "www.example.test");
  // Only address records fill this field; other types are still returned, with it empty.
  EXPECT_EQ(cname.address, "");
  EXPECT_EQ((*records)[1].address, "192.0.2.10");
  EXPECT_EQ((*records)[1].ttl, 3600u);
  EXPECT_EQ((*records)[2].address, "192.0.2.11");
  EXPECT_EQ((*records)[3].section, DnsSection::Authority);
  EXPECT_EQ((*records)[4].section, DnsSection::Additional);
  // IPv6 addresses come back as eight groups of four digits, never shortened with "::", so text
  // comparisons must use the full form.
  EXPECT_EQ((*records)[4].address, "2001:0db8:0000:0000:0000:0000:0000:0001");
}

TEST(DnsAnswer, MatchesTheQuestionWithoutRegardToCase) {
  EXPECT_TRUE(Parse(Reply().Question("WWW.Example.TEST", kDnsTypeA).Build()));
}

TEST(DnsAnswer, IgnoresDatagramsThatAreNotTheAnswer) {
  Bytes not_response = Reply().Build();
  // The top bit of byte 2 marks a response; clearing it turns the datagram back into a query.
  not_response[2] &= 0x7F;
  Bytes other_opcode = Reply().Build();
  // The opcode sits in bits 3 to 6 of this byte, so 0x10 makes it 2 instead of the standard
  // query's 0.
  other_opcode[2] |= 0x10;
  Bytes two_questions = Reply().Build();
  // Byte 5 is the low byte of the question count. Only the count changes; the datagram still holds
  // one question.
  two_questions[5] = 2;
  Bytes no_question = Reply().Build();
  no_question[5] = 0;
  Bytes other_class = Reply().Build();
  other_class[other_class.size() - 1] = 3;
  const Bytes full = Reply().Build();
  const Bytes header_only(full.begin(), full.begin() + 12);
  // The name starts at offset 12 with "www" in four bytes, so 20 bytes end inside the label
  // "example".
  const Bytes cut_question(full.begin(), full.begin() + 20);
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const Case cases[] = {
      {"other id", Reply().Id(kId + 1).Build()},
      {"other name", Reply().Question("evil.example.test", kDnsTypeA).Build()},
      {"other type", Reply().Question(kQuestion.name, kDnsTypeAAAA).Build()},
      {"other class", other_class},
      {"not a response", not_response},
      {"other opcode", other_opcode},
      {"two questions", two_questions},
      {"no question, error code", no_question},
      {"shorter than a header", Bytes{0x4A, 0x5B, 0x81, 0x80}},
      {"header only", header_only},
      {"question cut off", cut_question},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These must give an empty result and not throw: the resolver has to go on listening after a
    // stray datagram, or any forged one could end the lookup before the real answer came.
    EXPECT_FALSE(Parse(c.datagram));
  }
}

TEST(DnsAnswer, ErrorCodeFailsWithItsMessage) {
  try {
    Parse(Reply().Rcode(3).Build());
    FAIL() << "no error";
  } catch (const DnsError& e) {
    EXPECT_EQ(e.rcode(), 3);
    EXPECT_STREQ(e.what(), "Domain name does not exist (NXDomain)");
  }
  EXPECT_EQ(DnsErrorMessage(2), "DNS server failure (ServFail)");
  EXPECT_EQ(DnsErrorMessage(5), "DNS server refused the query (Refused)");
  // A code without a text of its own falls back to its number.
  EXPECT_EQ(DnsErrorMessage(12), "DNS server answered with error code 12");
}

// Offset of the first record: header, question name, type and class.
size_t FirstRecord() { return 12 + test::EncodeDnsName(kQuestion.name).size() + 4; }

// Where the names of TwoRecords start: after the first record's fixed part.
size_t NamesAt() { return FirstRecord() + 12; }

// An answer with two records: one of an unknown type whose data holds names
// (at NamesAt()), then an A record whose owner name is owner, typically a
// pointer into those names.
Bytes TwoRecords(const Bytes& names, const Bytes& owner) {
  Bytes m = Reply().Build();
  // Byte 7 is the low byte of the answer count; it has to agree with the two records appended
  // below.
  m[7] = 2;
  // The owner is a pointer to offset 12, the question name. With type, class, TTL and data length
  // this makes 2 + 2 + 2 + 4 + 2 = 12 bytes, the 12 that NamesAt() adds, so a change here must be
  // made there too.
  const Bytes carrier = {0xC0, 0x0C, 0x00, 0x63, 0, 1, 0, 0, 0, 0,
                         static_cast<uint8_t>(names.size() >> 8),
                         static_cast<uint8_t>(names.size() & 0xFF)};
  m.insert(m.end(), carrier.begin(), carrier.end());
  m.insert(m.end(), names.begin(), names.end());
  m.insert(m.end(), owner.begin(), owner.end());
  // What follows the owner name: type A, class IN, TTL 0, four bytes of data, 192.0.2.9.
  m.insert(m.end(), {0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 192, 0, 2, 9});
  return m;
}

Bytes Pointer(size_t at) {
  // The two top bits mark a pointer and the other 14 hold the offset from the start of the
  // datagram: 12 becomes C0 0C. An offset above 0x3FFF would spill into the marker.
  return {static_cast<uint8_t>(0xC0 | (at >> 8)), static_cast<uint8_t>(at & 0xFF)};
}

// links labels of 60 bytes, each pointing back at the one before, the first
// at the question name. Returns the names and the offset of the last link.
Bytes Chain(int links, size_t& last) {
  Bytes names;
  size_t prev = 12;
  for (int i = 0; i < links; ++i) {
    // Offsets count from the start of the datagram, so the names are valid only where TwoRecords()
    // puts them. The question name takes 18 bytes, which puts NamesAt() at 12 + 18 + 4 + 12 = 46;
    // with 63 bytes a link, the links start at 46, 109, 172 and so on.
    const size_t here = NamesAt() + names.size();
    names.push_back(60);
    names.insert(names.end(), 60, 'x');
    const Bytes p = Pointer(prev);
    names.insert(names.end(), p.begin(), p.end());
    prev = here;
  }
  last = prev;
  return names;
}

TEST(DnsAnswer, MalformedRecordsFailCleanly) {
  const Bytes good = Reply().A(DnsReply::kAnswer, "192.0.2.1").Build();
  const size_t rec = FirstRecord();
  const size_t at = NamesAt();

  // Six bytes of the record remain: the owner pointer, type and class. The TTL and the data length
  // are missing.
  const Bytes cut_header(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(rec + 6));
  const Bytes cut_rdata(good.begin(), good.end() - 1);
  const Bytes cut_pointer(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(rec + 1));
  Bytes count_too_high = good;
  count_too_high[7] = 2;
  Bytes pointer_out = good;  // owner name pointing past the end
  pointer_out[rec] = 0xFF;
  pointer_out[rec + 1] = 0xFF;
  Bytes pointer_forward = good;  // owner name pointing at its own type field
  // The pointer's first byte stays 0xC0, so only the target changes, to two bytes after the
  // pointer itself. Pointers may only lead backwards.
  pointer_forward[rec + 1] = static_cast<uint8_t>(rec + 2);
  Bytes reserved_label = good;
  // Top bits 01 are neither a plain length (00) nor a pointer (11).
  reserved_label[rec] = 0x40;
  Bytes bad_a_length = good;
  // The added byte makes the data as long as the record claims, so what fails is the size of an A
  // record and not a cut-off datagram.
  bad_a_length[rec + 11] = 5;
  bad_a_length.push_back(0);
  size_t last = 0;
  // Five links and the question name come to 5 * 61 + 18 = 323 bytes once expanded, though every
  // pointer leads backwards as it should.
  const Bytes long_chain = Chain(5, last);
  const Bytes too_long = TwoRecords(long_chain, Pointer(last));

  struct Case {
    const char* name;
    Bytes datagram;
  };
  // In the last loop 'b' at offset 50 points back to 'a' at 46, which points forward to 50 again.
  // A parser that followed both would never finish.
  const Case cases[] = {
      {"record header cut off", cut_header},
      {"record data cut off", cut_rdata},
      {"pointer cut in half", cut_pointer},
      {"more records counted than sent", count_too_high},
      {"pointer past the end", pointer_out},
      {"pointer forward", pointer_forward},
      {"reserved label type", reserved_label},
      {"A record of five bytes", bad_a_length},
      {"pointer to itself", TwoRecords({0xC0, static_cast<uint8_t>(at)}, Pointer(at))},
      {"label then pointer to itself", TwoRecords({1, 'a', 0xC0, static_cast<uint8_t>(at)}, Pointer(at))},
      {"two names pointing at each other",
       TwoRecords({1, 'a', 0xC0, static_cast<uint8_t>(at + 4), 1, 'b', 0xC0, static_cast<uint8_t>(at)},
                  Pointer(at + 4))},
      {"name over 255 bytes", too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Parse(c.datagram);
      // Not FAIL(), which would leave the test and skip the remaining cases.
      ADD_FAILURE() << "accepted";
    } catch (const DnsError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Malformed DNS answer", 0), 0u) << e.what();
    }
  }
}

TEST(DnsAnswer, FollowsChainedPointersBackwards) {
  size_t last = 0;
  // Three links expand to 3 * 61 + 18 = 201 bytes, within the limit. Reading starts at the last
  // link and ends in the question name.
  const Bytes names = Chain(3, last);
  const auto records = Parse(TwoRecords(names, Pointer(last)));
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  const std::string x60(60, 'x');
  EXPECT_EQ((*records)[1].name, x60 + "." + x60 + "." + x60 + ".www.example.test");
  EXPECT_EQ((*records)[1].address, "192.0.2.9");
}

TEST(DnsAnswer, EscapesOddBytesInNames) {
  const auto records = Parse(TwoRecords({}, {3, 'a', '.', 0x0A, 0}));
  ASSERT_TRUE(records);
  // The numbers are decimal: the dot is 46 and the line feed 10. Escaping the dot keeps one label
  // "a." apart from two labels.
  EXPECT_EQ((*records)[1].name, "a\\046\\010");
}

// The UDP exchange, over both IP versions.
class DnsExchange : public ::testing::TestWithParam<const char*> {
 protected:
  DnsResolver Client(uint16_t port, uint16_t type = kDnsTypeA, int64_t wait_ms = 3000) {
    DnsResolver client;
    client.host = GetParam();
    client.port = port;
    client.ip_version = std::string(GetParam()).find(':') != std::string::npos ? IPVersion::V6
                                                                                : IPVersion::V4;
    client.wait_ms = wait_ms;
    client.query_type = type;
    return client;
  }
};

INSTANTIATE_TEST_SUITE_P(IpVersions, DnsExchange, ::testing::Values("127.0.0.1", "::1"));

TEST_P(DnsExchange, AsksOnceAndReadsTheAnswer) {
  DnsResponder responder(GetParam(), 0, test::AnswerWith([](const DnsQueryInfo& q) {
                           return DnsReply(q).AAAA(DnsReply::kAnswer, "2001:db8::ab").Build();
                         }));
  ASSERT_TRUE(responder.ok()) << responder.bind_error();
  DnsResolver client = Client(responder.port(), kDnsTypeAAAA);
  const std::vector<DnsRecord> records = client.Resolve("host.example.test");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].address, "2001:0db8:0000:0000:0000:0000:0000:00ab");
  ASSERT_EQ(responder.queries(), 1);
  const DnsQueryInfo q = responder.seen()[0];
  EXPECT_EQ(q.name, "host.example.test");
  EXPECT_EQ(q.type, kDnsTypeAAAA);
  EXPECT_EQ(q.qclass, kDnsClassIN);
  EXPECT_EQ(q.flags & 0x01, 0x01);  // recursion desired
  EXPECT_NE(q.from.port(), 0);
}

TEST_P(DnsExchange, QueryIdsAreRandom) {
  DnsResponder responder(GetParam(), 0, test::AnswerWith([](const DnsQueryInfo& q) {
                           return DnsReply(q).A(DnsReply::kAnswer, "192.0.2.1").Build();
                         }));
  ASSERT_TRUE(responder.ok());
  DnsResolver client = Client(responder.port());
  for (int i = 0; i < 8; ++i) client.Resolve("example.test");
  std::set<uint16_t> ids;
  std::set<uint16_t> ports;
  for (const DnsQueryInfo& q : responder.seen()) {
    ids.insert(q.id);
    ports.insert(q.from.port());
  }
  // Random ids may repeat, so eight different ones cannot be demanded; a fixed id would leave
  // exactly one in the set.
  EXPECT_GT(ids.size(), 1u);
  EXPECT_GT(ports.size(), 1u);  // a fresh socket and source port per query
}

TEST_P(DnsExchange, IgnoresForgedAnswersAndTakesTheRightOne) {
  using Send = DnsResponder::Send;
  DnsResponder responder(GetParam(), 0, [](const DnsQueryInfo& q) {
    auto forged = [&q] { return DnsReply(q).A(DnsReply::kAnswer, "203.0.113.66"); };
    // The genuine answer goes last, so the forged ones are there to be taken first. Three are
    // wrong in id, name or type, two are right in content but come from another port or address,
    // and one is too short for a header. Their address differs from the genuine one, so accepting
    // any of them shows in the result.
    return std::vector<Send>{
        {forged().Id(static_cast<uint16_t>(q.id + 1)).Build(), Send::kSelf},
        {forged().Question("other.example.test", kDnsTypeA).Build(), Send::kSelf},
        {forged().Question(q.name, kDnsTypeAAAA).Build(), Send::kSelf},
        {forged().Build(), Send::kOtherPort},
        {forged().Build(), Send::kOtherAddress},
        {Bytes{1, 2, 3}, Send::kSelf},
        {DnsReply(q).A(DnsReply::kAnswer, "192.0.2.77").Build(), Send::kSelf},
    };
  });
  ASSERT_TRUE(responder.ok());
  DnsResolver client = Client(responder.port());
  const std::vector<DnsRecord> records = client.Resolve("example.test");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].address, "192.0.2.77");
}

TEST_P(DnsExchange, OnlyForgedAnswersEndInTimedOut) {
  using Send = DnsResponder::Send;
  DnsResponder responder(GetParam(), 0, [](const DnsQueryInfo& q) {
    return std::vector<Send>{
        {DnsReply(q).Id(static_cast<uint16_t>(q.id ^ 0x8000)).A(DnsReply::kAnswer, "203.0.113.1").Build(),
         Send::kSelf},
        {DnsReply(q).A(DnsReply::kAnswer, "203.0.113.2").Build(), Send::kOtherPort},
        {Bytes{0, 0, 0, 0}, Send::kSelf},
    };
  });
  ASSERT_TRUE(responder.ok());
  // This test has to sit out the whole wait, hence 300 ms and not the default 3000.
  DnsResolver client = Client(responder.port(), kDnsTypeA, 300);
  try {
    client.Resolve("example.test");
    FAIL() << "answered";
  } catch (const DnsError& e) {
    EXPECT_STREQ(e.what(), "TimedOut");
  }
}

TEST_P(DnsExchange, ErrorCodeAndMalformedAnswerFail) {
  DnsResponder responder(GetParam(), 0, test::AnswerWith([](const DnsQueryInfo& q) {
                           if (q.name == "missing.example.test") return DnsReply(q).Rcode(3).Build();
                           Bytes m = DnsReply(q).A(DnsReply::kAnswer, "192.0.2.1").Build();
                           // Half of the address goes while the record still claims four bytes.
                           // The id and question match, so the datagram counts as the answer and
                           // its fault is an error.
                           m.pop_back();  // record data cut off
                           m.pop_back();
                           return m;
                         }));
  ASSERT_TRUE(responder.ok());
  DnsResolver client = Client(responder.port());
  EXPECT_THROW(
      {
        try {
          client.Resolve("missing.example.test");
        } catch (const DnsError& e) {
          EXPECT_STREQ(e.what(), "Domain name does not exist (NXDomain)");
          // Thrown again so that EXPECT_THROW still sees the exception after its text was checked.
          throw;
        }
      },
      DnsError);
  EXPECT_THROW(client.Resolve("cut.example.test"), DnsError);
}

TEST_P(DnsExchange, ClosedServerPortIsANetworkError) {
  uint16_t port = 0;
  {
    // Exists only to obtain a port; the end of the block destroys the responder, and nothing
    // listens there when the client asks.
    DnsResponder gone(GetParam(), 0, test::AnswerWith([](const DnsQueryInfo&) { return Bytes{}; }));
    ASSERT_TRUE(gone.ok());
    port = gone.port();
  }
  DnsResolver client = Client(port, kDnsTypeA, 3000);
  try {
    client.Resolve("example.test");
    FAIL() << "answered";
  } catch (const NetError& e) {
    // On loopback the system reports the closed port back to the sender, so the lookup need not
    // wait for its time-out.
    EXPECT_STRNE(e.what(), "TimedOut");
  }
}

TEST(DnsClient, RefusesAServerThatIsNoAddress) {
  DnsResolver client;
  // Four groups without "::" are no IPv6 address, and the colons rule out IPv4.
  client.host = "2620:fe:0:fe";
  client.ip_version = IPVersion::V4;
  EXPECT_THROW(client.Resolve("example.test"), DnsError);
}

}  // namespace
}  // namespace qv::net
