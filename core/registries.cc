// The registries together: clearing, starting, stopping, and the hooks
// between item kinds.
#include "core/registries.h"

#include <vector>

#include "base/log.h"
#include "core/item_kinds.h"

namespace qv {

namespace {

// Access restrictions are consulted, never started.
template <class T>
constexpr bool kRuns = requires(T& item) { item.DoStop(); };

}  // namespace

// Destroys the items without calling DoStop itself, so StopAndClose runs StopEnabledItems first;
// raw pointers taken from the lists dangle afterwards.
void ClearRegistries() {
  ForEachKind([](const KindTraits&, auto& items) { items.clear(); });
}

size_t EnabledListeners() {
  size_t count = 0;
  ForEachKind([&](const KindTraits& kind, const auto& items) {
    if (!kind.listens) return;
    for (const auto& item : items) count += item->IsEnable().Get() ? 1 : 0;
  });
  return count;
}

size_t StartEnabledItems() {
  // Resolvers first, so that mappers of a domain start with its address.
  std::vector<TDomainResolver*> resolvers;
  for (const auto& r : DomainResolvers) {
    if (r->IsEnable().Get()) resolvers.push_back(r.get());
  }
  StartDomainResolvers(resolvers);
  // Comes before any listener starts, because connection threads may consult the rules as soon as
  // one accepts.
  PrepareAccessChecks();
  size_t listening = 0;
  auto start = [&](const auto& items) {
    for (const auto& item : items) {
      // The && keeps DoStart from running on a disabled item, and a failed start is not counted:
      // three enabled items with one failure add 2.
      if (item->IsEnable().Get() && item->DoStart()) ++listening;
    }
  };
  start(ProxyServers);
  start(PortMappers);
  return listening;
}

std::string MissingResolverNote(TAccessRestriction& rule, bool enabledOnly) {
  const std::string host = rule.RemHost().Get();
  if (!IsResolverNameText(host)) return {};
  const std::string start = "Access restriction " + rule.Name().Get() + " names ";
  const int index = FindDomainResolver(host);
  if (index < 0) {
    return start + "no domain resolver: " + host +
           "; it matches nobody until one of that name exists";
  }
  // A negative index has returned above, so the cast is sound. For a resolver that exists but is
  // disabled, enabledOnly false gives an empty text and true gives the note below.
  if (!enabledOnly || DomainResolvers[static_cast<size_t>(index)]->IsEnable().Get()) return {};
  return start + "a disabled domain resolver: " + host +
         "; it matches nobody until that one is enabled";
}

void LogRulesWithoutResolver() {
  for (const auto& rule : AccessRestrictions) {
    if (!rule || !rule->IsEnable().Get()) continue;
    const std::string note = MissingResolverNote(*rule, true);
    if (!note.empty()) LogEvent("[Main] " + note, LogKind::Warning);
  }
}

void StopEnabledItems() {
  ForEachKind([](const KindTraits&, auto& items) {
    // Must be if constexpr: access restrictions have no DoStop, and a plain if would still compile
    // the call for them.
    if constexpr (kRuns<typename std::remove_cvref_t<decltype(items)>::value_type::element_type>) {
      for (auto& item : items) {
        // Tests the enable flag, not Running, so DoStop also reaches an enabled item whose start
        // failed.
        if (item && item->IsEnable().Get()) item->DoStop();
      }
    }
  });
}

void ConnectItemHooks() { SetAddressChangedHook(UpdateMapperHost); }

}  // namespace qv
