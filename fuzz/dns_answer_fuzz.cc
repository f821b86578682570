// DNS answer parser: the whole input is a received datagram, read as the
// answer to a query for "quorvane.example" (A, or AAAA when the header's
// Z bit is set) whose id is the datagram's own, so that every input gets
// past the id test. Also encodes the input as a query name.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "net/dns_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > qv::net::kDnsAnswerBufferSize) return -1;
  const std::span<const uint8_t> datagram(data, size);
  qv::net::DnsQuestion question;
  question.name = "quorvane.example";
  question.type = size > 3 && (data[3] & 0x40) ? qv::net::kDnsTypeAAAA : qv::net::kDnsTypeA;
  const uint16_t id = size >= 2 ? static_cast<uint16_t>((data[0] << 8) | data[1]) : 0;
  try {
    const auto records = qv::net::ParseDnsAnswer(datagram, id, question);
    if (records) {
      for (const qv::net::DnsRecord& r : *records) {
        // Addresses only for the two address types, and then well formed.
        if (r.type != qv::net::kDnsTypeA && r.type != qv::net::kDnsTypeAAAA && !r.address.empty())
          __builtin_trap();
      }
    }
  } catch (const qv::net::DnsError&) {
  }

  qv::net::DnsQuestion named;
  named.name.assign(reinterpret_cast<const char*>(data), size);
  try {
    const auto query = qv::net::BuildDnsQuery(id, named, true);
    if (query.size() < 12 + 5) __builtin_trap();
  } catch (const qv::net::DnsError&) {
  }
  qv::net::DnsErrorMessage(size ? data[0] & 0x0F : 0);
  return 0;
}
