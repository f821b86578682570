// Whether a port mapper would forward to itself.
#include "mapper/own_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

#include "base/log.h"
#include "base/text.h"

namespace qv {

namespace {

// An IPv4 address fills only the first 4 bytes and the other 12 stay zero, so comparing all 16 is
// exact for both families.
struct Address {
  int family = AF_UNSPEC;
  unsigned char bytes[16] = {};
  bool operator==(const Address& o) const {
    return family == o.family && std::memcmp(bytes, o.bytes, sizeof bytes) == 0;
  }
};

// Takes numeric addresses only and looks no name up: a domain or an empty text gives nullopt.
std::optional<Address> Parse(const std::string& text) {
  Address a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

bool IsAny(const Address& a) {
  static const unsigned char zero[16] = {};
  return std::memcmp(a.bytes, zero, sizeof zero) == 0;
}

// 127.0.0.0/8 and ::1: the kernel delivers both to this host.
bool IsLoopback(const Address& a) {
  if (a.family == AF_INET) return a.bytes[0] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.bytes, one, sizeof one) == 0;
}

// If the interface list cannot be read the answer is false, so the remote then counts as another
// host's.
bool IsInterfaceAddress(const Address& a) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // An interface may carry no address at all, and the casts below hold only once the family
    // matches.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != a.family) continue;
    const void* bytes =
        a.family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
            : static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    found = std::memcmp(bytes, a.bytes, a.family == AF_INET ? 4 : 16) == 0;
  }
  // The loop stops through found instead of returning, so the list is freed on every path.
  freeifaddrs(list);
  return found;
}

}  // namespace

bool MapsOntoItself(const std::string& ownHost, int32_t ownPort, const std::string& remoteHost,
                    int32_t remotePort) {
  // Port 0 lets the system pick one, so two zeros do not mean the same port.
  if (ownPort != remotePort || ownPort <= 0) return false;
  const std::optional<Address> own = Parse(ownHost);
  const std::optional<Address> remote = Parse(remoteHost);
  // Listeners take one family only, so the other family never reaches them.
  if (!own || !remote || own->family != remote->family) return false;
  // Compared as parsed bytes, so ::1 equals 0:0:0:0:0:0:0:1.
  if (*own == *remote) return true;
  // Sending to the any-address reaches this host's loopback.
  if (IsAny(*remote)) return IsAny(*own) || IsLoopback(*own);
  if (!IsAny(*own)) return false;
  return IsLoopback(*remote) || IsInterfaceAddress(*remote);
}

bool CheckMapperRemote(const std::string& ownHost, const std::string& ownPort,
                       const std::string& remoteHost, const std::string& remotePort) {
  // A port text that is no number becomes 0, which never matches, so such a remote passes here.
  if (!MapsOntoItself(ownHost, StrToIntDef(ownPort, 0), remoteHost, StrToIntDef(remotePort, 0)))
    return true;
  LogMainFailure("Port mapper remote is its own listening address: " + remoteHost + ":" +
                 remotePort);
  return false;
}

}  // namespace qv
