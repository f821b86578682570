// A small stub-resolver client (RFC 1035): one A or AAAA question over UDP,
// one answer, no retry. Used by the domain resolvers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/socket.h"

namespace qv::net {

inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypeNS = 2;
inline constexpr uint16_t kDnsTypeCNAME = 5;
inline constexpr uint16_t kDnsTypeAAAA = 28;
inline constexpr uint16_t kDnsClassIN = 1;
// The largest answer we read; anything beyond is cut off by the socket.
inline constexpr size_t kDnsAnswerBufferSize = 8192;

// A failed query: no answer ("TimedOut"), the server's error code, or an
// answer that cannot be read. Network failures come as plain NetError.
class DnsError : public NetError {
 public:
  explicit DnsError(const std::string& message, int rcode = 0)
      : NetError(message), rcode_(rcode) {}
  int rcode() const { return rcode_; }

 private:
  int rcode_;
};

enum class DnsSection { Answer, Authority, Additional };

// One resource record of an answer.
struct DnsRecord {
  DnsSection section = DnsSection::Answer;
  std::string name;  // owner name, dotted, without the final dot
  uint16_t type = 0;
  uint16_t rclass = 0;
  uint32_t ttl = 0;
  // A: dotted decimal; AAAA: eight groups of four lower-case hex digits.
  // Empty for every other type.
  std::string address;
};

// The one question a query asks; an answer must repeat it.
struct DnsQuestion {
  std::string name;
  uint16_t type = kDnsTypeA;
  uint16_t qclass = kDnsClassIN;
};

// The message shown for a response code ("NXDomain" and friends).
std::string DnsErrorMessage(int rcode);

// Wire form of a query with one question. Throws DnsError when the name
// cannot be encoded (empty label, label over 63 bytes, name over 255 bytes).
std::vector<uint8_t> BuildDnsQuery(uint16_t id, const DnsQuestion& question,
                                   bool recursion_desired);

// Reads a received datagram as the answer to the query (id, question).
// nullopt: the datagram is not that answer (too short, another id, not a
// response, another question) and must be ignored. Otherwise the records of
// the three sections in order. Throws DnsError for an error code or for
// records that run past the end, bad name offsets or compression loops.
// The datagram is untrusted input: every length and offset is checked.
std::optional<std::vector<DnsRecord>> ParseDnsAnswer(std::span<const uint8_t> datagram,
                                                     uint16_t id, const DnsQuestion& question);

// The client: fill in the settings, then Resolve. Not shared between
// threads; each domain resolver owns one and uses it on the main thread.
class DnsResolver {
 public:
  std::string host;                  // server address text
  uint16_t port = 53;                // server port
  IPVersion ip_version = IPVersion::V4;
  bool recursion_desired = true;
  int64_t wait_ms = 0;               // how long one answer is awaited
  uint16_t query_type = kDnsTypeA;

  // Sends one query for name from a fresh socket on a port the system picks,
  // and waits up to wait_ms for the answer. Only a datagram from host:port
  // that carries the query's random id and the same question is taken; any
  // other datagram is dropped and the wait goes on with the time left.
  // Throws DnsError("TimedOut") when none comes, DnsError as soon as a stop
  // signal arrives (see StopSignalFd), DnsError for an error code
  // or a malformed answer, NetError for socket failures.
  std::vector<DnsRecord> Resolve(const std::string& name);
};

}  // namespace qv::net
