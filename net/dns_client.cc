// DNS query encoding, answer parsing and the one UDP exchange.
#include "net/dns_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/signals.h"

namespace qv::net {

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxNameWire = 255;  // RFC 1035 3.1, length bytes included
constexpr size_t kMaxLabel = 63;

using Labels = std::vector<std::string>;

uint16_t Get16(std::span<const uint8_t> m, size_t at) {
  return static_cast<uint16_t>((m[at] << 8) | m[at + 1]);
}

uint32_t Get32(std::span<const uint8_t> m, size_t at) {
  return (static_cast<uint32_t>(m[at]) << 24) | (static_cast<uint32_t>(m[at + 1]) << 16) |
         (static_cast<uint32_t>(m[at + 2]) << 8) | m[at + 3];
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// Reads the (possibly compressed) name at offset and moves offset past it.
// False for anything that is not a well-formed name: offsets outside the
// message, reserved label types, names over 255 bytes, and pointers that do
// not go strictly before every place this name has been read from, which is
// what rules out compression loops.
bool ReadName(std::span<const uint8_t> m, size_t& offset, Labels& labels) {
  labels.clear();
  size_t pos = offset;
  size_t limit = offset;  // every jump must land before this
  size_t resume = 0;      // where the record goes on after the first jump
  bool jumped = false;
  size_t wire = 1;        // the final zero byte
  for (;;) {
    if (pos >= m.size()) return false;
    const uint8_t len = m[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= m.size()) return false;
      const size_t target = (static_cast<size_t>(len & 0x3F) << 8) | m[pos + 1];
      if (target >= limit) return false;
      if (!jumped) resume = pos + 2;
      jumped = true;
      limit = target;
      pos = target;
      continue;
    }
    if ((len & 0xC0) != 0) return false;  // 0x40 and 0x80 label types are not in use
    if (len == 0) {
      ++pos;
      break;
    }
    if (pos + 1 + len > m.size()) return false;
    wire += 1 + static_cast<size_t>(len);
    if (wire > kMaxNameWire) return false;
    labels.emplace_back(reinterpret_cast<const char*>(m.data() + pos + 1), len);
    pos += 1 + static_cast<size_t>(len);
  }
  offset = jumped ? resume : pos;
  return true;
}

// Labels of a name given as text; a single final dot is allowed.
std::optional<Labels> SplitName(const std::string& name) {
  std::string text = name;
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty()) return std::nullopt;
  Labels labels;
  size_t wire = 1;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const size_t end = dot == std::string::npos ? text.size() : dot;
    const size_t len = end - start;
    if (len == 0 || len > kMaxLabel) return std::nullopt;
    wire += 1 + len;
    if (wire > kMaxNameWire) return std::nullopt;
    labels.push_back(text.substr(start, len));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return labels;
}

// Names compare without regard to ASCII letter case (RFC 4343).
bool SameLabels(const Labels& a, const Labels& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j) {
      auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      };
      if (lower(a[i][j]) != lower(b[i][j])) return false;
    }
  }
  return true;
}

// Dotted text of a received name; dots, backslashes and unprintable bytes
// inside a label are escaped as \DDD so the text cannot be misread.
std::string NameText(const Labels& labels) {
  std::string out;
  for (const std::string& label : labels) {
    if (!out.empty()) out += '.';
    for (char c : label) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7F || c == '.' || c == '\\') {
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\%03u", static_cast<unsigned>(u));
        out += esc;
      } else {
        out += c;
      }
    }
  }
  return out;
}

[[noreturn]] void Malformed(const char* what) {
  throw DnsError(std::string("Malformed DNS answer: ") + what);
}

std::string AddressText(uint16_t type, std::span<const uint8_t> rdata) {
  if (type == kDnsTypeA) {
    char text[INET_ADDRSTRLEN];
    in_addr a{};
    std::memcpy(&a, rdata.data(), 4);
    return inet_ntop(AF_INET, &a, text, sizeof text) ? std::string(text) : std::string();
  }
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  std::memcpy(&sa.sin6_addr, rdata.data(), 16);
  return FormatIP(reinterpret_cast<const sockaddr*>(&sa));
}

bool SameEndpoint(const sockaddr_storage& from, socklen_t from_len, const Endpoint& server) {
  if (from.ss_family != server.storage.ss_family) return false;
  if (from.ss_family == AF_INET) {
    if (from_len < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
    const auto& a = reinterpret_cast<const sockaddr_in&>(from);
    const auto& b = reinterpret_cast<const sockaddr_in&>(server.storage);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  if (from.ss_family == AF_INET6) {
    if (from_len < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(server.storage);
    return a.sin6_port == b.sin6_port &&
           std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
  }
  return false;
}

}  // namespace

std::string DnsErrorMessage(int rcode) {
  switch (rcode) {
    case 1: return "DNS server could not read the query (FormErr)";
    case 2: return "DNS server failure (ServFail)";
    case 3: return "Domain name does not exist (NXDomain)";
    case 4: return "DNS server does not support this query (NotImp)";
    case 5: return "DNS server refused the query (Refused)";
    case 6: return "Name exists when it should not (YXDomain)";
    case 7: return "Record set exists when it should not (YXRRSet)";
    case 8: return "Record set does not exist (NXRRSet)";
    case 9: return "DNS server is not authoritative for the zone (NotAuth)";
    case 10: return "Name is not in the zone (NotZone)";
    default: return "DNS server answered with error code " + std::to_string(rcode);
  }
}

std::vector<uint8_t> BuildDnsQuery(uint16_t id, const DnsQuestion& question,
                                   bool recursion_desired) {
  const std::optional<Labels> labels = SplitName(question.name);
  if (!labels) throw DnsError("Invalid domain name: " + question.name);
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + kMaxNameWire + 4);
  Put16(out, id);
  out.push_back(recursion_desired ? 0x01 : 0x00);  // QR 0, opcode QUERY, RD
  out.push_back(0x00);
  Put16(out, 1);  // QDCOUNT
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  for (const std::string& label : *labels) {
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  Put16(out, question.type);
  Put16(out, question.qclass);
  return out;
}

std::optional<std::vector<DnsRecord>> ParseDnsAnswer(std::span<const uint8_t> m, uint16_t id,
                                                     const DnsQuestion& question) {
  // Until the question has been matched, anything odd means "not our answer":
  // the datagram is dropped and the wait goes on.
  if (m.size() < kHeaderSize) return std::nullopt;
  if (Get16(m, 0) != id) return std::nullopt;
  const uint8_t flags = m[2];
  if ((flags & 0x80) == 0) return std::nullopt;         // not a response
  if (((flags >> 3) & 0x0F) != 0) return std::nullopt;  // not a standard query
  if (Get16(m, 4) != 1) return std::nullopt;
  const std::optional<Labels> wanted = SplitName(question.name);
  if (!wanted) return std::nullopt;
  size_t pos = kHeaderSize;
  Labels labels;
  if (!ReadName(m, pos, labels) || pos + 4 > m.size()) return std::nullopt;
  if (!SameLabels(labels, *wanted) || Get16(m, pos) != question.type ||
      Get16(m, pos + 2) != question.qclass) {
    return std::nullopt;
  }
  pos += 4;

  const int rcode = m[3] & 0x0F;
  if (rcode != 0) throw DnsError(DnsErrorMessage(rcode), rcode);

  const size_t counts[3] = {Get16(m, 6), Get16(m, 8), Get16(m, 10)};
  const DnsSection sections[3] = {DnsSection::Answer, DnsSection::Authority,
                                  DnsSection::Additional};
  std::vector<DnsRecord> records;
  // Every record takes at least 11 bytes, so the message bounds the count.
  records.reserve(std::min(counts[0] + counts[1] + counts[2], m.size() / 11));
  for (int s = 0; s < 3; ++s) {
    for (size_t i = 0; i < counts[s]; ++i) {
      if (!ReadName(m, pos, labels)) Malformed("bad record name");
      if (pos + 10 > m.size()) Malformed("record runs past the end");
      DnsRecord r;
      r.section = sections[s];
      r.name = NameText(labels);
      r.type = Get16(m, pos);
      r.rclass = Get16(m, pos + 2);
      r.ttl = Get32(m, pos + 4);
      const size_t rdlength = Get16(m, pos + 8);
      pos += 10;
      if (pos + rdlength > m.size()) Malformed("record data runs past the end");
      const std::span<const uint8_t> rdata = m.subspan(pos, rdlength);
      if (r.type == kDnsTypeA || r.type == kDnsTypeAAAA) {
        if (rdlength != (r.type == kDnsTypeA ? 4u : 16u)) Malformed("bad address length");
        r.address = AddressText(r.type, rdata);
      }
      pos += rdlength;
      records.push_back(std::move(r));
    }
  }
  return records;
}

std::vector<DnsRecord> DnsResolver::Resolve(const std::string& name) {
  const DnsQuestion question{name, query_type, kDnsClassIN};
  uint8_t id_bytes[2];
  // An unpredictable id, together with the random source port, is what
  // keeps an off-path sender from slipping in an answer of its own.
  if (RAND_bytes(id_bytes, sizeof id_bytes) != 1) throw DnsError("No random bytes for the query id");
  const auto id = static_cast<uint16_t>((id_bytes[0] << 8) | id_bytes[1]);
  const std::vector<uint8_t> query = BuildDnsQuery(id, question, recursion_desired);

  const std::optional<Endpoint> server = MakeEndpoint(host, port, ip_version);
  if (!server) throw DnsError("Invalid DNS server address: " + host);

  Socket sock(::socket(server->storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) ThrowSystemError(errno);
  // connect() makes the system pick a random source port and pass on only
  // datagrams from the server's address and port; the check below repeats
  // that for certainty. It also turns an ICMP "port unreachable" into an
  // error on the next receive.
  if (::connect(sock.fd(), server->addr(), server->length) != 0) ThrowSystemError(errno);
  const ssize_t sent = ::send(sock.fd(), query.data(), query.size(), MSG_NOSIGNAL);
  if (sent < 0) ThrowSystemError(errno);
  if (static_cast<size_t>(sent) != query.size()) throw DnsError("Query not sent whole");

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(wait_ms, 0));
  std::vector<uint8_t> buffer(kDnsAnswerBufferSize);
  for (;;) {
    const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The stop descriptor (-1 is left out by poll) ends the wait when the
    // program is asked to stop, however long Wait is.
    pollfd p[2] = {{sock.fd(), POLLIN, 0}, {StopSignalFd(), POLLIN, 0}};
    const int ready = ::poll(p, 2, static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError(errno);
    }
    if (ready == 0) throw DnsError("TimedOut");
    if (p[0].revents == 0) throw DnsError("Stopped before an answer came");

    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(sock.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      ThrowSystemError(errno);
    }
    if (!SameEndpoint(from, from_len, *server)) continue;
    // Too short to be any answer: dropped, and if nothing better comes the
    // query ends as "TimedOut".
    if (n < 5) continue;
    std::optional<std::vector<DnsRecord>> records =
        ParseDnsAnswer(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), id, question);
    if (records) return std::move(*records);
  }
}

}  // namespace qv::net
