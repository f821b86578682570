// -new, -edit and -delete. The steps are the same for every kind; the table
// at the end of the file says what differs: required options, protocol words,
// how options become an item's fields and back.
#include <algorithm>

#include "access/access_restriction.h"
#include "base/log.h"
#include "base/text.h"
#include "cli/actions.h"
#include "cli/listing.h"
#include "core/item_operations.h"
#include "core/registries.h"
#include "core/settings_file.h"
#include "mapper/port_mapper.h"
#include "proxy/proxy_server.h"
#include "resolver/domain_resolver.h"

namespace qv {

namespace {

using O = Option;

struct KindCommands {
  const char* word;   // "proxy"
  const char* title;  // "Proxy server", as in "[*] Proxy server added:"
  const char* noun;   // "proxy server", as in "Requested proxy server not found: "
  std::vector<Option> required;            // by -new, besides -name
  std::vector<std::string> protocolWords;  // empty: the kind takes no -prot
  bool secureCheckedByNew;
  bool secureCheckedByEdit;
  bool nameIsDomain;                // lower-cased before every action
  std::vector<Option> storedTexts;  // kept verbatim in the settings file
  int (*find)(const std::string& name);
  std::string (*describe)(const std::string& name);
  bool (*validate)(const OptionSet& o);
  bool (*add)(const OptionSet& o);
  bool (*change)(const OptionSet& o);
  void (*fill)(OptionSet& o, int index);  // empty options from the stored item
  void (*erase)(int index);
};

bool IsOneOf(const std::string& word, const std::vector<std::string>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool IsSecureWord(const std::string& word) {
  return IsOneOf(word, {"none", "tls10", "tls11", "tls12", "tls13"});
}

void Fill(OptionSet& o, Option option, const std::string& stored) {
  if (o[option].empty()) o[option] = stored;
}

std::string SecureNumber(const OptionSet& o) { return std::to_string(SecureFromWord(o[O::Secure])); }

template <class T>
void EraseAt(Registry<T>& items, int index) {
  items.erase(items.begin() + index);
}

// ---- Proxy servers ----

struct ProxyFlags {
  const char* five;
  const char* four;
  const char* http;
};

ProxyFlags ProxyFlagsOf(const std::string& prot) {
  if (prot == "https") return {"0", "0", "1"};
  if (prot == "socks5") return {"1", "0", "0"};
  if (prot == "socks4") return {"0", "1", "0"};
  return {"1", "1", "0"};
}

bool ValidateProxy(const OptionSet& o) {
  return ValidateProxyServer(o[O::Name], o[O::Host], o[O::Port]);
}

bool AddProxy(const OptionSet& o) {
  const ProxyFlags f = ProxyFlagsOf(o[O::Prot]);
  return AddProxyServer(o[O::Name], o[O::Host], o[O::Port], f.five, f.four, f.http, o[O::User],
                        o[O::Pass], SecureNumber(o), o[O::Enable], o[O::Queue], o[O::Limit],
                        o[O::Buffer], o[O::Wait]) >= 0;
}

bool ChangeProxy(const OptionSet& o) {
  const ProxyFlags f = ProxyFlagsOf(o[O::Prot]);
  return ChangeProxyServer(o[O::Name], o[O::Name], o[O::Host], o[O::Port], f.five, f.four,
                           f.http, o[O::User], o[O::Pass], SecureNumber(o), o[O::Enable],
                           o[O::Queue], o[O::Limit], o[O::Buffer], o[O::Wait]);
}

void FillProxy(OptionSet& o, int index) {
  TProxyServer& p = *ProxyServers[static_cast<size_t>(index)];
  Fill(o, O::Host, p.Host().Get());
  Fill(o, O::Port, std::to_string(p.Port().Get()));
  Fill(o, O::Prot, p.IsHTTP().Get()                         ? "https"
                   : (p.IsFive().Get() && p.IsFour().Get()) ? "socks"
                   : p.IsFive().Get()                       ? "socks5"
                                                            : "socks4");
  Fill(o, O::User, p.User().Get());
  Fill(o, O::Pass, p.Pass().Get());
  Fill(o, O::Secure, SecureWord(p.Secure().Get()));
  Fill(o, O::Enable, BoolText(p.IsEnable().Get()));
  Fill(o, O::Queue, std::to_string(p.Queue().Get()));
  Fill(o, O::Limit, std::to_string(p.Limit().Get()));
  Fill(o, O::Buffer, std::to_string(p.Buffer().Get()));
  Fill(o, O::Wait, std::to_string(p.Wait().Get()));
}

// ---- Port mappers ----

struct MapperFlags {
  const char* tcp;
  const char* udp;
};

MapperFlags MapperFlagsOf(const std::string& prot) {
  if (prot == "tcp") return {"1", "0"};
  if (prot == "udp") return {"0", "1"};
  return {"1", "1"};
}

bool ValidateMapper(const OptionSet& o) {
  return ValidatePortMapper(o[O::Name], o[O::Host], o[O::Port], o[O::RemHost], o[O::RemPort]);
}

bool AddMapper(const OptionSet& o) {
  const MapperFlags f = MapperFlagsOf(o[O::Prot]);
  return AddPortMapper(o[O::Name], o[O::Host], o[O::Port], o[O::RemHost], o[O::RemPort], f.tcp,
                       f.udp, SecureNumber(o), o[O::Enable], o[O::Queue], o[O::Limit],
                       o[O::Buffer], o[O::Wait]) >= 0;
}

bool ChangeMapper(const OptionSet& o) {
  const MapperFlags f = MapperFlagsOf(o[O::Prot]);
  return ChangePortMapper(o[O::Name], o[O::Name], o[O::Host], o[O::Port], o[O::RemHost],
                          o[O::RemPort], f.tcp, f.udp, SecureNumber(o), o[O::Enable],
                          o[O::Queue], o[O::Limit], o[O::Buffer], o[O::Wait]);
}

void FillMapper(OptionSet& o, int index) {
  TPortMapper& m = *PortMappers[static_cast<size_t>(index)];
  const std::string domain = m.Domain().Get();
  Fill(o, O::Host, m.OwnHost().Get());
  Fill(o, O::Port, std::to_string(m.OwnPort().Get()));
  Fill(o, O::RemHost, domain.empty() ? m.MapHost().Get() : domain);
  Fill(o, O::RemPort, std::to_string(m.MapPort().Get()));
  Fill(o, O::Prot, (m.IsTCP().Get() && m.IsUDP().Get()) ? "both"
                   : m.IsTCP().Get()                    ? "tcp"
                                                        : "udp");
  Fill(o, O::Secure, SecureWord(m.Secure().Get()));
  Fill(o, O::Enable, BoolText(m.IsEnable().Get()));
  Fill(o, O::Queue, std::to_string(m.Queue().Get()));
  Fill(o, O::Limit, std::to_string(m.Limit().Get()));
  Fill(o, O::Buffer, std::to_string(m.Buffer().Get()));
  Fill(o, O::Wait, std::to_string(m.Wait().Get()));
}

// ---- Domain resolvers ----

const char* ResolverFour(const OptionSet& o) { return o[O::Prot] == "ipv4" ? "1" : "0"; }

bool ValidateResolver(const OptionSet& o) { return ValidateDomainResolver(o[O::Name]); }

bool AddResolver(const OptionSet& o) {
  return AddDomainResolver(o[O::Name], ResolverFour(o), o[O::Enable], o[O::Wait]) >= 0;
}

bool ChangeResolver(const OptionSet& o) {
  return ChangeDomainResolver(o[O::Name], o[O::Name], ResolverFour(o), o[O::Enable],
                              o[O::Wait]);
}

void FillResolver(OptionSet& o, int index) {
  TDomainResolver& r = *DomainResolvers[static_cast<size_t>(index)];
  Fill(o, O::Prot, r.IsFour().Get() ? "ipv4" : "ipv6");
  Fill(o, O::Enable, BoolText(r.IsEnable().Get()));
  Fill(o, O::Wait, std::to_string(r.Wait().Get()));
}

// ---- Access restrictions ----

bool ValidateRule(const OptionSet& o) {
  return ValidateAccessRestriction(o[O::Name], o[O::Host], o[O::Port], o[O::RemHost],
                                   o[O::RemPort]);
}

bool AddRule(const OptionSet& o) {
  return NewAccessRestriction(o[O::Name], o[O::Host], o[O::Port], o[O::RemHost], o[O::RemPort],
                              o[O::Enable], o[O::Allow]) >= 0;
}

bool ChangeRule(const OptionSet& o) {
  return EditAccessRestriction(o[O::Name], o[O::Name], o[O::Host], o[O::Port], o[O::RemHost],
                               o[O::RemPort], o[O::Enable], o[O::Allow]);
}

void FillRule(OptionSet& o, int index) {
  TAccessRestriction& a = *AccessRestrictions[static_cast<size_t>(index)];
  Fill(o, O::Host, a.OwnHost().Get());
  Fill(o, O::Port, std::to_string(a.OwnPort().Get()));
  Fill(o, O::RemHost, a.RemHost().Get());
  Fill(o, O::RemPort, std::to_string(a.RemPort().Get()));
  Fill(o, O::Enable, BoolText(a.IsEnable().Get()));
  Fill(o, O::Allow, BoolText(a.IsAllow().Get()));
}

const std::vector<KindCommands>& Kinds() {
  static const std::vector<KindCommands> kinds = {
      {"proxy", "Proxy server", "proxy server", {O::Host, O::Port, O::Prot},
       {"https", "socks", "socks5", "socks4"}, false, true, false,
       {O::Name, O::User, O::Pass}, FindProxyServer, DescribeProxyServer, ValidateProxy,
       AddProxy, ChangeProxy, FillProxy, [](int i) { EraseAt(ProxyServers, i); }},
      {"mapper", "Port mapper", "port mapper",
       {O::Host, O::Port, O::Prot, O::RemHost, O::RemPort}, {"tcp", "udp", "both"}, true, true,
       false, {O::Name, O::RemHost}, FindPortMapper, DescribePortMapper, ValidateMapper,
       AddMapper, ChangeMapper, FillMapper, [](int i) { EraseAt(PortMappers, i); }},
      {"domain", "Domain resolver", "domain resolver", {O::Prot}, {"ipv4", "ipv6"}, false,
       false, true, {O::Name}, FindDomainResolver, DescribeDomainResolver, ValidateResolver,
       AddResolver, ChangeResolver, FillResolver, [](int i) { EraseAt(DomainResolvers, i); }},
      {"access", "Access restriction", "access restriction",
       {O::Host, O::Port, O::RemHost, O::RemPort}, {}, false, false, false,
       {O::Name, O::RemHost}, FindAccessRestriction, DescribeAccessRestriction, ValidateRule,
       AddRule, ChangeRule, FillRule, [](int i) { EraseAt(AccessRestrictions, i); }},
  };
  return kinds;
}

const KindCommands* KindOfWord(const std::string& word) {
  for (const KindCommands& kind : Kinds()) {
    if (word == kind.word) return &kind;
  }
  return nullptr;
}

// The settings file holds one value per line: a typed text with a line break
// (or any other control character) would come back as something else.
bool StoredTextsAcceptable(const KindCommands& kind, const OptionSet& o) {
  for (Option option : kind.storedTexts) {
    if (HasControlCharacter(o[option])) {
      LogMainError(std::string("Invalid value for -") + OptionName(option) +
                   ": control characters are not allowed");
      return false;
    }
  }
  return true;
}

// The word checks both -new and -edit make; an empty option is left to the
// required-option test of -new and to the stored value in -edit.
bool WordsAcceptable(const KindCommands& kind, const OptionSet& o, bool checkSecure) {
  if (!kind.protocolWords.empty() && !o[O::Prot].empty() &&
      !IsOneOf(o[O::Prot], kind.protocolWords)) {
    return false;
  }
  return !(checkSecure && !o[O::Secure].empty() && !IsSecureWord(o[O::Secure]));
}

void Confirm(const KindCommands& kind, const char* what, const std::string& name) {
  LogEvent(std::string("[*] ") + kind.title + " " + what + ":\n\n" + kind.describe(name) + "\n");
}

int FindNamed(const KindCommands& kind, OptionSet& o) {
  if (kind.nameIsDomain) o[O::Name] = LowerText(o[O::Name]);
  const int index = kind.find(o[O::Name]);
  if (index < 0) LogMainError(std::string("Requested ") + kind.noun + " not found: " + o[O::Name]);
  return index;
}

}  // namespace

ActionResult RunNewAction(const std::string& kindWord, OptionSet o) {
  const KindCommands* kind = KindOfWord(kindWord);
  if (!kind) return ActionResult::ShowHelp;
  for (Option option : kind->required) {
    if (o[option].empty()) return ActionResult::ShowHelp;
  }
  if (!WordsAcceptable(*kind, o, kind->secureCheckedByNew)) return ActionResult::ShowHelp;
  if (kind->nameIsDomain) o[O::Name] = LowerText(o[O::Name]);
  if (!StoredTextsAcceptable(*kind, o) || !kind->validate(o) || !kind->add(o)) {
    return ActionResult::Done;
  }
  Confirm(*kind, "added", o[O::Name]);
  WriteSettings();
  return ActionResult::Done;
}

ActionResult RunEditAction(const std::string& kindWord, OptionSet o) {
  const KindCommands* kind = KindOfWord(kindWord);
  if (!kind) return ActionResult::ShowHelp;
  if (!WordsAcceptable(*kind, o, kind->secureCheckedByEdit)) return ActionResult::ShowHelp;
  if (!StoredTextsAcceptable(*kind, o)) return ActionResult::Done;
  const int index = FindNamed(*kind, o);
  if (index < 0) return ActionResult::Done;
  kind->fill(o, index);
  if (!kind->validate(o) || !kind->change(o)) return ActionResult::Done;
  Confirm(*kind, "edited", o[O::Name]);
  WriteSettings();
  return ActionResult::Done;
}

ActionResult RunDeleteAction(const std::string& kindWord, const OptionSet& options) {
  const KindCommands* kind = KindOfWord(kindWord);
  if (!kind || options[O::Name].empty()) return ActionResult::ShowHelp;
  OptionSet o = options;
  const int index = FindNamed(*kind, o);
  if (index < 0) return ActionResult::Done;
  Confirm(*kind, "deleted", o[O::Name]);
  kind->erase(index);
  WriteSettings();
  return ActionResult::Done;
}

}  // namespace qv
