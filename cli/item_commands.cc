// -new, -edit and -delete. The steps are the same for every kind; the table
// at the end of the file says what differs: required options, protocol words,
// how options become an item's values and back.
#include <algorithm>

#include "base/log.h"
#include "core/registries.h"
#include "base/text.h"
#include "cli/actions.h"
#include "cli/listing.h"
#include "core/item_kinds.h"
#include "core/item_operations.h"
#include "core/settings_file.h"

namespace qv {

namespace {

using O = Option;

// The outcome of one step: go on, or end the action with a result.
enum class Step { Continue, Failed, ShowHelp };

struct KindCommands {
  ItemKind kind;
  std::vector<Option> required;            // by -new, besides -name
  std::vector<std::string> protocolWords;  // empty: the kind takes no -prot
  // An unknown -secure word is refused: taken as none, it would give a
  // plain item where encryption was asked for.
  bool checksSecure;
  std::vector<Option> storedTexts;  // kept verbatim in the settings file
  std::string (*describe)(const std::string& name);
  bool (*validate)(const OptionSet& o);
  bool (*add)(const OptionSet& o);
  bool (*change)(const OptionSet& o);
  void (*fill)(OptionSet& o, int index);  // empty options from the stored item
  // Kind-specific refusals, given the options as typed and as completed
  // from the stored item (the same for -new).
  Step (*check)(const OptionSet& typed, const OptionSet& o);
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

// The options every listening item takes besides its addresses.
ServingValues ServingValuesOf(const OptionSet& o) {
  return {.secure = std::to_string(SecureFromWord(o[O::Secure])),
          .enable = o[O::Enable],
          .queue = o[O::Queue],
          .limit = o[O::Limit],
          .buffer = o[O::Buffer],
          .wait = o[O::Wait]};
}

void FillServing(OptionSet& o, net::ServingItem& item) {
  Fill(o, O::Secure, SecureWord(item.Secure().Get()));
  Fill(o, O::Enable, BoolText(item.IsEnable().Get()));
  Fill(o, O::Queue, std::to_string(item.Queue().Get()));
  Fill(o, O::Limit, std::to_string(item.Limit().Get()));
  Fill(o, O::Buffer, std::to_string(item.Buffer().Get()));
  Fill(o, O::Wait, std::to_string(item.Wait().Get()));
}

Step NoCheck(const OptionSet&, const OptionSet&) { return Step::Continue; }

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

ProxyServerValues ProxyValuesOf(const OptionSet& o) {
  const ProxyFlags f = ProxyFlagsOf(o[O::Prot]);
  ProxyServerValues v;
  v.name = o[O::Name];
  v.host = o[O::Host];
  v.port = o[O::Port];
  v.isFive = f.five;
  v.isFour = f.four;
  v.isHTTP = f.http;
  v.user = o[O::User];
  v.pass = o[O::Pass];
  v.serving = ServingValuesOf(o);
  return v;
}

bool AddProxy(const OptionSet& o) { return AddProxyServer(ProxyValuesOf(o)) >= 0; }

bool ChangeProxy(const OptionSet& o) { return ChangeProxyServer(o[O::Name], ProxyValuesOf(o)); }

void FillProxy(OptionSet& o, int index) {
  TProxyServer& p = *ProxyServers[static_cast<size_t>(index)];
  Fill(o, O::Host, p.Host().Get());
  Fill(o, O::Port, std::to_string(p.Port().Get()));
  Fill(o, O::Prot, p.IsHTTP().Get()                         ? "https"
                   : (p.IsFive().Get() && p.IsFour().Get()) ? "socks"
                   : p.IsFive().Get()                       ? "socks5"
                                                            : "socks4");
  // -noauth leaves both empty, so the item loses its login.
  if (!o.noAuth) {
    Fill(o, O::User, p.User().Get());
    Fill(o, O::Pass, p.Pass().Get());
  }
  FillServing(o, p);
}

constexpr const char* kPasswordHint =
    " (a value that begins with \"-\" or \"/\" must be joined to its switch, as in "
    "-pass:/Xy9-secret)";

// A login needs both halves (ProxyLoginFault). The usual cause of a user
// alone is a password that began with "-" or "/" and so was read as a switch
// of its own.
Step CheckProxyLogin(const OptionSet& typed, const OptionSet& o) {
  if (typed.noAuth) {
    if (typed.Given(O::User) || typed.Given(O::Pass)) {
      LogMainFailure("-noauth removes the user and the password: it cannot be given with "
                     "-user or -pass");
      return Step::Failed;
    }
    return Step::Continue;
  }
  // A switch without its value: in -edit the stored value would quietly stay.
  if (typed.Valueless(O::Pass)) {
    LogMainFailure(std::string("No password taken for -pass") + kPasswordHint);
    return Step::Failed;
  }
  if (typed.Valueless(O::User)) {
    LogMainFailure(std::string("No user name taken for -user (a value that begins with \"-\" "
                               "or \"/\" must be joined to its switch, as in -user:-bob)"));
    return Step::Failed;
  }
  const std::string fault = ProxyLoginFault(o[O::User], o[O::Pass]);
  if (fault.empty()) return Step::Continue;
  LogMainFailure(fault + (o[O::User].empty() ? std::string(": give -user with -pass")
                                             : std::string(": give -pass with -user") +
                                                   kPasswordHint +
                                                   ", or remove the login with -noauth"));
  return Step::Failed;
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

PortMapperValues MapperValuesOf(const OptionSet& o) {
  const MapperFlags f = MapperFlagsOf(o[O::Prot]);
  PortMapperValues v;
  v.name = o[O::Name];
  v.ownHost = o[O::Host];
  v.ownPort = o[O::Port];
  v.remHost = o[O::RemHost];
  v.remPort = o[O::RemPort];
  v.isTCP = f.tcp;
  v.isUDP = f.udp;
  v.serving = ServingValuesOf(o);
  return v;
}

bool AddMapper(const OptionSet& o) { return AddPortMapper(MapperValuesOf(o)) >= 0; }

bool ChangeMapper(const OptionSet& o) { return ChangePortMapper(o[O::Name], MapperValuesOf(o)); }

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
  FillServing(o, m);
}

// ---- Domain resolvers ----

DomainResolverValues ResolverValuesOf(const OptionSet& o) {
  DomainResolverValues v;
  v.name = o[O::Name];
  v.isFour = o[O::Prot] == "ipv4" ? "1" : "0";
  v.enable = o[O::Enable];
  v.wait = o[O::Wait];
  return v;
}

bool ValidateResolver(const OptionSet& o) { return ValidateDomainResolver(o[O::Name]); }

bool AddResolver(const OptionSet& o) { return AddDomainResolver(ResolverValuesOf(o)) >= 0; }

bool ChangeResolver(const OptionSet& o) {
  return ChangeDomainResolver(o[O::Name], ResolverValuesOf(o));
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

AccessRestrictionValues RuleValuesOf(const OptionSet& o) {
  AccessRestrictionValues v;
  v.name = o[O::Name];
  v.ownHost = o[O::Host];
  v.ownPort = o[O::Port];
  v.remHost = o[O::RemHost];
  v.remPort = o[O::RemPort];
  v.enable = o[O::Enable];
  v.allow = o[O::Allow];
  v.isTarget = o[O::Target];
  return v;
}

// A rule kept although its remote host names no domain resolver (one may be
// added later) is pointed out: a typo would otherwise go unseen.
void NoteMissingResolver(int index) {
  if (index < 0) return;
  const std::string note =
      MissingResolverNote(*AccessRestrictions[static_cast<size_t>(index)], false);
  if (!note.empty()) LogMainFailure(note);
}

bool AddRule(const OptionSet& o) {
  const int index = NewAccessRestriction(RuleValuesOf(o), o[O::Before]);
  NoteMissingResolver(index);
  return index >= 0;
}

bool ChangeRule(const OptionSet& o) {
  if (!EditAccessRestriction(o[O::Name], RuleValuesOf(o))) return false;
  if (!o[O::Before].empty() && !MoveAccessRestriction(o[O::Name], o[O::Before])) return false;
  NoteMissingResolver(FindAccessRestriction(o[O::Name]));
  return true;
}

void FillRule(OptionSet& o, int index) {
  TAccessRestriction& a = *AccessRestrictions[static_cast<size_t>(index)];
  Fill(o, O::Host, a.OwnHost().Get());
  Fill(o, O::Port, std::to_string(a.OwnPort().Get()));
  Fill(o, O::RemHost, a.RemHost().Get());
  Fill(o, O::RemPort, std::to_string(a.RemPort().Get()));
  Fill(o, O::Enable, BoolText(a.IsEnable().Get()));
  Fill(o, O::Allow, BoolText(a.IsAllow().Get()));
  Fill(o, O::Target, BoolText(a.IsTarget().Get()));
}

// The place named by -before must be a rule before anything changes.
Step CheckRulePlace(const OptionSet&, const OptionSet& o) {
  if (o.Valueless(O::Before)) {
    LogMainFailure("No rule name taken for -before");
    return Step::Failed;
  }
  if (!o[O::Before].empty() && FindRulePlace(o[O::Before]) < 0) {
    LogMainFailure("Access restriction to place before not found: " + o[O::Before]);
    return Step::Failed;
  }
  return Step::Continue;
}

const std::vector<KindCommands>& Kinds() {
  static const std::vector<KindCommands> kinds = {
      {ItemKind::Proxy, {O::Host, O::Port, O::Prot}, {"https", "socks", "socks5", "socks4"},
       true, {O::Name, O::User, O::Pass}, DescribeProxyServer, ValidateProxy, AddProxy,
       ChangeProxy, FillProxy, CheckProxyLogin},
      {ItemKind::Mapper, {O::Host, O::Port, O::Prot, O::RemHost, O::RemPort},
       {"tcp", "udp", "both"}, true, {O::Name, O::RemHost}, DescribePortMapper,
       ValidateMapper, AddMapper, ChangeMapper, FillMapper, NoCheck},
      {ItemKind::Domain, {O::Prot}, {"ipv4", "ipv6"}, false, {O::Name},
       DescribeDomainResolver, ValidateResolver, AddResolver, ChangeResolver, FillResolver,
       NoCheck},
      {ItemKind::Access, {O::Host, O::Port, O::RemHost, O::RemPort}, {}, false,
       {O::Name, O::RemHost}, DescribeAccessRestriction, ValidateRule, AddRule, ChangeRule,
       FillRule, CheckRulePlace},
  };
  return kinds;
}

// A switch that stands alone: its value most likely began with "-" or "/"
// and was read as a switch of its own ("-limit -1"). Going on would quietly
// use the default (-new) or the stored value (-edit). -user, -pass and
// -before have their own words for it; an empty -name shows the help.
bool ValuesTaken(const OptionSet& o) {
  for (size_t i = 0; i < kOptionCount; ++i) {
    const auto option = static_cast<Option>(i);
    if (!o.Valueless(option) || option == O::Name || option == O::User || option == O::Pass ||
        option == O::Before) {
      continue;
    }
    const bool numeric = option == O::Port || option == O::RemPort || option == O::Buffer ||
                         option == O::Queue || option == O::Limit || option == O::Wait;
    const std::string name = OptionName(option);
    LogMainFailure("No value taken for -" + name +
                   " (a value that begins with \"-\" or \"/\" must be joined to its switch" +
                   (numeric ? ", as in -" + name + ":-1)" : std::string(")")));
    return false;
  }
  return true;
}

const KindCommands* CommandsOfWord(const std::string& word) {
  const KindTraits* traits = KindOfWord(word);
  if (!traits) return nullptr;
  for (const KindCommands& kind : Kinds()) {
    if (kind.kind == traits->kind) return &kind;
  }
  return nullptr;
}

const KindTraits& Traits(const KindCommands& kind) { return TraitsOf(kind.kind); }

ActionResult ResultOf(Step step) {
  return step == Step::ShowHelp ? ActionResult::ShowHelp : ActionResult::Failed;
}

// The settings file holds one value per line: a typed text with a line break
// (or any other control character) would come back as something else.
bool StoredTextsAcceptable(const KindCommands& kind, const OptionSet& o) {
  for (Option option : kind.storedTexts) {
    if (HasControlCharacter(o[option])) {
      LogMainFailure(std::string("Invalid value for -") + OptionName(option) +
                     ": control characters are not allowed");
      return false;
    }
  }
  return true;
}

bool RefuseValue(Option option, const std::string& value) {
  LogMainFailure(std::string("Invalid value for -") + OptionName(option) + ": " + OneLine(value));
  return false;
}

// The word checks both -new and -edit make; an empty option is left to the
// required-option test of -new and to the stored value in -edit. A word
// refused is named before the help text.
bool WordsAcceptable(const KindCommands& kind, const OptionSet& o, bool checkSecure) {
  if (!kind.protocolWords.empty() && !o[O::Prot].empty() &&
      !IsOneOf(o[O::Prot], kind.protocolWords)) {
    return RefuseValue(O::Prot, o[O::Prot]);
  }
  if (checkSecure && !o[O::Secure].empty() && !IsSecureWord(o[O::Secure])) {
    return RefuseValue(O::Secure, o[O::Secure]);
  }
  return true;
}

// Numbers typed are whole decimal numbers, and switches 1, 0, true or false:
// "7x", "1,024" or "0x2c" would otherwise quietly become a default or another
// number. An empty value keeps its meaning (the default, or in -edit the
// stored value).
bool NumbersAcceptable(const OptionSet& o) {
  for (Option option : {O::Queue, O::Limit, O::Buffer, O::Wait}) {
    if (!o[option].empty() && !ParseDecimalInt32(o[option])) return RefuseValue(option, o[option]);
  }
  // A port that is no number at all meets the port check and its message.
  for (Option option : {O::Port, O::RemPort}) {
    if (ParseInt32(o[option]) && !ParseDecimalInt32(o[option])) return RefuseValue(option, o[option]);
  }
  for (Option option : {O::Enable, O::Allow, O::Target}) {
    const std::string& v = o[option];
    if (!v.empty() && v != "1" && v != "0" && !SameTextIgnoringCase(v, "true") &&
        !SameTextIgnoringCase(v, "false")) {
      return RefuseValue(option, v);
    }
  }
  return true;
}

void Confirm(const KindCommands& kind, const char* what, const std::string& name) {
  LogEvent(std::string("[*] ") + Traits(kind).title + " " + what + ":\n\n" + kind.describe(name) +
           "\n");
}

int FindNamed(const KindCommands& kind, OptionSet& o) {
  if (Traits(kind).nameIsDomain) o[O::Name] = LowerText(o[O::Name]);
  const int index = WithKind(kind.kind, [&](auto& items) {
    return Items<typename std::remove_cvref_t<decltype(items)>::value_type::element_type>::Find(
        o[O::Name]);
  });
  if (index < 0) LogMainFailure(NotFoundText(Traits(kind)) + o[O::Name]);
  return index;
}

}  // namespace

ActionResult RunNewAction(const std::string& kindWord, OptionSet o) {
  const KindCommands* kind = CommandsOfWord(kindWord);
  if (!kind) return ActionResult::ShowHelp;
  if (!ValuesTaken(o) || !NumbersAcceptable(o)) return ActionResult::Failed;
  for (Option option : kind->required) {
    if (o[option].empty()) return ActionResult::ShowHelp;
  }
  if (!WordsAcceptable(*kind, o, kind->checksSecure)) return ActionResult::ShowHelp;
  if (Traits(*kind).nameIsDomain) o[O::Name] = LowerText(o[O::Name]);
  if (!StoredTextsAcceptable(*kind, o)) return ActionResult::Failed;
  if (const Step step = kind->check(o, o); step != Step::Continue) return ResultOf(step);
  if (!kind->validate(o) || !kind->add(o)) {
    return ActionResult::Failed;
  }
  Confirm(*kind, "added", o[O::Name]);
  WriteSettings();
  return ActionResult::Done;
}

ActionResult RunEditAction(const std::string& kindWord, OptionSet o) {
  const KindCommands* kind = CommandsOfWord(kindWord);
  if (!kind) return ActionResult::ShowHelp;
  if (!ValuesTaken(o) || !NumbersAcceptable(o)) return ActionResult::Failed;
  if (!WordsAcceptable(*kind, o, kind->checksSecure)) return ActionResult::ShowHelp;
  if (!StoredTextsAcceptable(*kind, o)) return ActionResult::Failed;
  const int index = FindNamed(*kind, o);
  if (index < 0) return ActionResult::Failed;
  const OptionSet typed = o;
  kind->fill(o, index);
  if (const Step step = kind->check(typed, o); step != Step::Continue) return ResultOf(step);
  if (!kind->validate(o) || !kind->change(o)) return ActionResult::Failed;
  Confirm(*kind, "edited", o[O::Name]);
  WriteSettings();
  return ActionResult::Done;
}

ActionResult RunDeleteAction(const std::string& kindWord, const OptionSet& options) {
  const KindCommands* kind = CommandsOfWord(kindWord);
  if (!kind || options[O::Name].empty()) return ActionResult::ShowHelp;
  OptionSet o = options;
  const int index = FindNamed(*kind, o);
  if (index < 0) return ActionResult::Failed;
  Confirm(*kind, "deleted", o[O::Name]);
  WithKind(kind->kind, [&](auto& items) {
    items.erase(items.begin() + index);
    return 0;
  });
  WriteSettings();
  return ActionResult::Done;
}

}  // namespace qv
