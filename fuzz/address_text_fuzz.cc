// Address, port, number and boolean text tests of the helpers, the socket
// layer's address parsing, access rule hosts (addresses, subnets) and the
// log's one-line cleaning, on the whole input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "access/access_restriction.h"
#include "base/log.h"
#include "base/password_hash.h"
#include "base/text.h"
#include "net/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const bool v4 = qv::IsIPv4Text(text);
  const bool v6 = qv::IsIPv6Text(text);
  qv::IsIPText(text);
  if (qv::IsAnyAddress(text) && !v4 && !v6) __builtin_trap();
  qv::IsValidPort(text);
  qv::IsValidPort(text, true);
  qv::ParseInt32(text);
  qv::StrToIntDef(text, -1);
  qv::ParseBool(text);
  qv::StrToBoolDef(text, false);
  qv::IsPasswordHash(text);

  // Any parseable address prints as a text that parses to the same address.
  if (const auto ep = qv::net::MakeEndpoint(text, 80)) {
    const std::string printed = ep->ip();
    const auto again = qv::net::MakeEndpoint(printed, 80);
    if (!again || again->ip() != printed) __builtin_trap();
  }
  qv::net::CanonicalIP(text);

  // Any text as a rule's host: no crash, and a concrete address in a rule
  // matches that address however it is spelled. No resolver items exist,
  // so a text that is no address or subnet matches nothing.
  qv::MatchRemoteHost(text, "10.0.0.5");
  qv::MatchRemoteHost(text, "0000:0000:0000:0000:0000:ffff:0a00:0005");
  if (const auto ep = qv::net::MakeEndpoint(text, 80)) {
    const std::string printed = ep->ip();
    const bool unspecified = printed == "0.0.0.0" || printed == qv::net::CanonicalIP("::") ||
                             printed == qv::net::CanonicalIP("::ffff:0.0.0.0");
    if (!unspecified && !qv::MatchRemoteHost(text, printed))
      __builtin_trap();
  }

  const std::string line = qv::OneLine(text);
  if (line.find('\r') != std::string::npos || line.find('\n') != std::string::npos)
    __builtin_trap();

  if (size >= 9) {
    int64_t bytes;
    std::memcpy(&bytes, data, sizeof bytes);
    qv::FormatByteSize(bytes, data[8] & 1);
  }
  return 0;
}
