// Item descriptions and the listing.
#include "cli/listing.h"

#include "access/access_restriction.h"
#include "base/log.h"
#include "base/text.h"
#include "core/registries.h"
#include "mapper/port_mapper.h"
#include "proxy/proxy_server.h"
#include "resolver/domain_resolver.h"

namespace qv {

namespace {

// Same length whatever the password is, so it reveals nothing.
constexpr const char* kPasswordMask = "********";

std::string EncryptionText(int32_t secure) {
  return secure <= 0 ? "Plain" : "TLS 1." + std::to_string(secure - 1);
}

const char* EnabledText(bool enabled) { return enabled ? "Enabled" : "Disabled"; }

std::string Describe(TProxyServer& p) {
  const std::string protocol = p.IsHTTP().Get()                         ? "HTTPS"
                               : (p.IsFive().Get() && p.IsFour().Get()) ? "SOCKS"
                               : p.IsFive().Get()                       ? "SOCKS5"
                                                                        : "SOCKS4";
  return p.Name().Get() + " | " + p.Host().Get() + ":" + std::to_string(p.Port().Get()) +
         " | " + protocol + " | " + EncryptionText(p.Secure().Get()) +
         " | U: " + p.User().Get() + " | P: " + (p.Pass().Get().empty() ? "" : kPasswordMask) +
         " | Q: " + std::to_string(p.Queue().Get()) + " | L: " + std::to_string(p.Limit().Get()) +
         " | W: " + std::to_string(p.Wait().Get()) + " | B: " + std::to_string(p.Buffer().Get()) +
         " | " + EnabledText(p.IsEnable().Get());
}

std::string Describe(TPortMapper& m) {
  const std::string domain = m.Domain().Get();
  const std::string protocol = (m.IsTCP().Get() && m.IsUDP().Get()) ? "Both"
                               : m.IsTCP().Get()                    ? "TCP"
                                                                    : "UDP";
  return m.Name().Get() + " | " + m.OwnHost().Get() + ":" + std::to_string(m.OwnPort().Get()) +
         " | " + (domain.empty() ? m.MapHost().Get() : domain) + ":" +
         std::to_string(m.MapPort().Get()) + " | " + protocol + " | " +
         EncryptionText(m.Secure().Get()) + " | Q: " + std::to_string(m.Queue().Get()) +
         " | L: " + std::to_string(m.Limit().Get()) + " | W: " + std::to_string(m.Wait().Get()) +
         " | B: " + std::to_string(m.Buffer().Get()) + " | " + EnabledText(m.IsEnable().Get());
}

std::string Describe(TDomainResolver& r) {
  return r.Name().Get() + " | " + (r.IsFour().Get() ? "IPv4" : "IPv6") +
         " | W: " + std::to_string(r.Wait().Get()) + " | " + EnabledText(r.IsEnable().Get());
}

std::string Describe(TAccessRestriction& a) {
  return a.Name().Get() + " | " + a.OwnHost().Get() + ":" + std::to_string(a.OwnPort().Get()) +
         " | " + a.RemHost().Get() + ":" + std::to_string(a.RemPort().Get()) + " | " +
         (a.IsAllow().Get() ? "Allow" : "Deny") + " | " + EnabledText(a.IsEnable().Get());
}

template <class T>
std::string DescribeNamed(const Registry<T>& items, int index, const char* notFound,
                          const std::string& name) {
  if (index < 0) return notFound + name;
  return Describe(*items[static_cast<size_t>(index)]);
}

// Appends one listing section: header, the matching items, and the not-found
// line when a name filter matched none of them.
template <class T>
void AppendSection(std::string& out, const Registry<T>& items, const char* header,
                   const char* notFound, const std::string& nameFilter) {
  if (!out.empty()) out += '\n';
  out += header;
  out += "\n\n";
  const std::string needle = UpperText(nameFilter);
  bool listed = false;
  for (const auto& item : items) {
    if (!needle.empty() && UpperText(item->Name().Get()).find(needle) == std::string::npos) {
      continue;
    }
    out += Describe(*item) + "\n";
    listed = true;
  }
  if (!nameFilter.empty() && !listed) out += notFound + nameFilter + "\n";
}

constexpr const char* kProxyNotFound = "Requested proxy server not found: ";
constexpr const char* kMapperNotFound = "Requested port mapper not found: ";
constexpr const char* kResolverNotFound = "Requested domain resolver not found: ";
constexpr const char* kRuleNotFound = "Requested access restriction not found: ";

}  // namespace

std::string DescribeProxyServer(const std::string& name) {
  return DescribeNamed(ProxyServers, FindProxyServer(name), kProxyNotFound, name);
}
std::string DescribePortMapper(const std::string& name) {
  return DescribeNamed(PortMappers, FindPortMapper(name), kMapperNotFound, name);
}
std::string DescribeDomainResolver(const std::string& name) {
  return DescribeNamed(DomainResolvers, FindDomainResolver(name), kResolverNotFound, name);
}
std::string DescribeAccessRestriction(const std::string& name) {
  return DescribeNamed(AccessRestrictions, FindAccessRestriction(name), kRuleNotFound, name);
}

bool ListItems(const std::string& kindFilter, const std::string& nameFilter) {
  std::string out;
  auto wanted = [&](const char* word) { return kindFilter.empty() || kindFilter == word; };
  if (wanted("proxy")) {
    AppendSection(out, ProxyServers, "[*] Proxy servers:", kProxyNotFound, nameFilter);
  }
  if (wanted("mapper")) {
    AppendSection(out, PortMappers, "[*] Port mappers:", kMapperNotFound, nameFilter);
  }
  if (wanted("domain")) {
    AppendSection(out, DomainResolvers, "[*] Domain resolvers:", kResolverNotFound, nameFilter);
  }
  if (wanted("access")) {
    AppendSection(out, AccessRestrictions, "[*] Access restrictions:", kRuleNotFound,
                  nameFilter);
  }
  if (out.empty()) return false;
  LogEvent(out);
  return true;
}

}  // namespace qv
