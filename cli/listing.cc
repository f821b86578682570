// Item descriptions and the listing.
#include "cli/listing.h"

#include "base/log.h"
#include "base/text.h"
#include "core/item_kinds.h"

namespace qv {

namespace {

// Same length whatever the password is, so it reveals nothing.
constexpr const char* kPasswordMask = "********";

// Zero and below mean no encryption; a positive value is one more than the minor TLS version, so 1
// gives "TLS 1.0" and 4 gives "TLS 1.3".
std::string EncryptionText(int32_t secure) {
  return secure <= 0 ? "Plain" : "TLS 1." + std::to_string(secure - 1);
}

const char* EnabledText(bool enabled) { return enabled ? "Enabled" : "Disabled"; }

std::string Describe(TProxyServer& p) {
  // The HTTP flag is tested first and hides both SOCKS flags. "SOCKS" stands for versions 4 and 5
  // together, and the last branch also takes an item with no flag set.
  const std::string protocol = p.IsHTTP().Get()                         ? "HTTPS"
                               : (p.IsFive().Get() && p.IsFour().Get()) ? "SOCKS"
                               : p.IsFive().Get()                       ? "SOCKS5"
                                                                        : "SOCKS4";
  // An unset password leaves nothing after "P: ", so the line still tells whether one is set.
  return p.Name().Get() + " | " + p.Host().Get() + ":" + std::to_string(p.Port().Get()) +
         " | " + protocol + " | " + EncryptionText(p.Secure().Get()) +
         " | U: " + p.User().Get() + " | P: " + (p.Pass().Get().empty() ? "" : kPasswordMask) +
         " | Q: " + std::to_string(p.Queue().Get()) + " | L: " + std::to_string(p.Limit().Get()) +
         " | W: " + std::to_string(p.Wait().Get()) + " | B: " + std::to_string(p.Buffer().Get()) +
         " | " + EnabledText(p.IsEnable().Get());
}

std::string Describe(TPortMapper& m) {
  // A mapper with a domain shows the domain instead of MapHost, because MapHost is then just where
  // a resolver puts the address.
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
  // Port 0 stands for any port in a rule and is printed as a plain 0.
  return a.Name().Get() + " | " + a.OwnHost().Get() + ":" + std::to_string(a.OwnPort().Get()) +
         " | " + a.RemHost().Get() + ":" + std::to_string(a.RemPort().Get()) + " | " +
         (a.IsAllow().Get() ? "Allow" : "Deny") + " | " + EnabledText(a.IsEnable().Get()) +
         // Rules on destinations are the exception; peer rules keep their line.
         (a.IsTarget().Get() ? " | Target" : "");
}

// T appears in no parameter, so the caller must name it; it selects the registry, the look-up and
// the Describe overload. The index from Find holds only while the registry is unchanged, so it is
// used at once.
template <class T>
std::string DescribeNamed(const std::string& name) {
  const int index = Items<T>::Find(name);
  if (index < 0) return NotFoundText(TraitsOf(Items<T>::kKind)) + name;
  return Describe(*Items<T>::List()[static_cast<size_t>(index)]);
}

// Appends one listing section: header, the matching items in registry order
// (the order rules are tried in), and the not-found line when a name filter
// matched none of them.
template <class T>
void AppendSection(std::string& out, const KindTraits& kind, const Registry<T>& items,
                   const std::string& nameFilter) {
  // Only the first section finds out empty, so a blank line sets each later one apart.
  if (!out.empty()) out += '\n';
  out += kind.listHeader;
  out += "\n\n";
  // Both sides are upper-cased before the substring test, so "web" keeps an item named
  // "MyWebProxy". An empty needle keeps every item.
  const std::string needle = UpperText(nameFilter);
  bool listed = false;
  for (const auto& item : items) {
    if (!needle.empty() && UpperText(item->Name().Get()).find(needle) == std::string::npos) {
      continue;
    }
    out += Describe(*item) + "\n";
    listed = true;
  }
  // Without a filter, an empty registry shows just its header. The message repeats the filter as
  // it was passed, not upper-cased.
  if (!nameFilter.empty() && !listed) out += NotFoundText(kind) + nameFilter + "\n";
}

}  // namespace

std::string DescribeProxyServer(const std::string& name) {
  return DescribeNamed<TProxyServer>(name);
}
std::string DescribePortMapper(const std::string& name) {
  return DescribeNamed<TPortMapper>(name);
}
std::string DescribeDomainResolver(const std::string& name) {
  return DescribeNamed<TDomainResolver>(name);
}
std::string DescribeAccessRestriction(const std::string& name) {
  return DescribeNamed<TAccessRestriction>(name);
}

bool ListItems(const std::string& kindFilter, const std::string& nameFilter) {
  std::string out;
  ForEachKind([&](const KindTraits& kind, const auto& items) {
    // The kind word is compared exactly, so "proxy" selects a section and "Proxy" does not.
    if (kindFilter.empty() || kindFilter == kind.word) {
      AppendSection(out, kind, items, nameFilter);
    }
  });
  // Each selected kind adds at least its header, so empty text means that no kind matched, not
  // that the registries are empty.
  if (out.empty()) return false;
  LogEvent(out);
  return true;
}

}  // namespace qv
