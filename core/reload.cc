// Reload: the settings file read into fresh registries, then each item
// compared with the running one of the same kind and name.
//
// Thread safety: proxy servers and port mappers are reached by their own
// connection threads through the item object, never through the lists, so
// their lists change freely on the main thread; an item that keeps running
// keeps its object. The rule and resolver lists are walked by the access
// check on connection threads; they are replaced only while
// AccessListsMutex is held exclusive, and old resolvers are destroyed after
// it is released, when no reader can reach them any more.
#include "core/reload.h"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "access/access_restriction.h"
#include "base/globals.h"
#include "base/log.h"
#include "base/text.h"
#include "core/metrics_server.h"
#include "core/settings_file.h"
#include "mapper/port_mapper.h"
#include "platform/service_notify.h"
#include "proxy/proxy_server.h"
#include "resolver/domain_resolver.h"

namespace qv {

namespace {

// The old and new items of one kind after comparing: fresh is the new list
// (unchanged items moved in from old); leaving holds old items that must
// stop; entering the new items that must start.
template <class T>
struct Merge {
  std::vector<std::unique_ptr<T>> leaving;
  std::vector<T*> entering;
};

bool Named(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names) {
    if (SameTextIgnoringCase(n, name)) return true;
  }
  return false;
}

// skipped: sections of the file that did not load. A running item of such a
// name stays as it is: a typo in its section must not take it down.
template <class T>
Merge<T> Compare(Registry<T>& fresh, Registry<T>& old, const std::vector<std::string>& skipped,
                 ReloadSummary& sum) {
  Merge<T> m;
  for (auto& slot : fresh) {
    if (!slot) continue;
    const bool on = slot->IsEnable().Get();
    const int i = FindByName(old, slot->Name().Get());
    if (i < 0) {
      if (on) m.entering.push_back(slot.get());
      continue;
    }
    std::unique_ptr<T> previous = std::move(old[static_cast<size_t>(i)]);
    old.erase(old.begin() + i);
    const bool wasOn = previous->IsEnable().Get();
    if (ItemSettingsText(*previous) == ItemSettingsText(*slot)) {
      slot = std::move(previous);
      if (on) ++sum.unchanged;
      continue;
    }
    if (wasOn) {
      if (on) ++sum.restarted;
      m.leaving.push_back(std::move(previous));
      // Counted as restarted now; StartAll takes that back if it fails.
      if (on) m.entering.push_back(slot.get());
    } else if (on) {
      m.entering.push_back(slot.get());
    }
  }
  // What is left was removed from the file, or its section did not load.
  for (auto& previous : old) {
    if (!previous) continue;
    if (Named(skipped, previous->Name().Get())) {
      if (previous->IsEnable().Get()) ++sum.unchanged;
      fresh.push_back(std::move(previous));
    } else if (previous->IsEnable().Get()) {
      m.leaving.push_back(std::move(previous));
    }
  }
  old.clear();
  return m;
}

// Proxy servers and port mappers report whether they started. A start that
// throws (a certificate file that cannot be read) fails that item alone: the
// items after it still start, and the reload still ends.
template <class T>
bool Start(T& item) {
  try {
    return item.DoStart();
  } catch (const std::exception& e) {
    LogEvent("[" + item.Name().Get() + "] Start failed: " + OneLine(e.what()), LogKind::Failure);
    return false;
  }
}

template <class T>
void StartAll(const std::vector<T*>& items, const std::vector<std::unique_ptr<T>>& leaving,
              ReloadSummary& sum) {
  for (T* item : items) {
    bool restart = false;
    for (const auto& l : leaving) restart = restart || l->Name().Get() == item->Name().Get();
    if (!Start(*item)) {
      ++sum.failed;
      if (restart) --sum.restarted;
    } else if (!restart) {
      ++sum.started;
    }
  }
}

// A mapper of a domain without an address yet waits for its resolver.
bool AwaitsAddress(TProxyServer&) { return false; }
bool AwaitsAddress(TPortMapper& m) { return !m.Domain().Get().empty() && m.MapHost().Get().empty(); }

// An enabled item kept as it was but not running (its port was taken at the
// last start) gets another chance.
template <class T>
std::vector<T*> NotRunning(Registry<T>& items, const std::vector<T*>& entering) {
  std::vector<T*> out;
  for (auto& item : items) {
    if (!item->IsEnable().Get() || item->Running().Get() || AwaitsAddress(*item)) continue;
    bool listed = false;
    for (T* e : entering) listed = listed || e == item.get();
    if (!listed) out.push_back(item.get());
  }
  return out;
}

}  // namespace

std::string ReloadSummaryText(const ReloadSummary& s) {
  std::string text = std::to_string(s.started) + " started, " + std::to_string(s.stopped) +
                     " stopped, " + std::to_string(s.restarted) + " restarted, " +
                     std::to_string(s.unchanged) + " unchanged";
  if (s.failed > 0) text += ", " + std::to_string(s.failed) + " failed";
  return text;
}

ReloadSummary ReloadSettings() {
  ReloadSummary sum;
  std::optional<std::string> bytes;
  try {
    bytes = ReadSettingsBytes();
  } catch (const std::exception& e) {
    LogMainError("Settings not reloaded: " + OneLine(e.what()));
    return sum;
  }
  // A file that vanished or holds no section at all is more likely a mistake
  // than a wish to stop everything.
  if (!bytes) {
    LogMainError("Settings not reloaded: " + std::string(kSettingsFileName) + " does not exist");
    return sum;
  }
  std::vector<SettingsSection> repeats;
  if (ParseSettingsText(*bytes, &repeats).empty() && repeats.empty()) {
    LogMainError("Settings not reloaded: " + std::string(kSettingsFileName) +
                 " holds no section");
    return sum;
  }
  NotifyReloading();

  Registry<TProxyServer> oldProxies = std::move(ProxyServers);
  Registry<TPortMapper> oldMappers = std::move(PortMappers);
  Registry<TDomainResolver> oldResolvers;
  Registry<TAccessRestriction> oldRules;
  Merge<TDomainResolver> resolvers;
  std::vector<std::string> skipped;
  {
    std::unique_lock lists(AccessListsMutex());
    oldResolvers = std::move(DomainResolvers);
    oldRules = std::move(AccessRestrictions);
    ProxyServers.clear();
    PortMappers.clear();
    DomainResolvers.clear();
    AccessRestrictions.clear();
    try {
      skipped = LoadSettingsText(*bytes, true);
    } catch (...) {
      // Nothing was started or stopped yet: the old lists stand again.
      ProxyServers = std::move(oldProxies);
      PortMappers = std::move(oldMappers);
      DomainResolvers = std::move(oldResolvers);
      AccessRestrictions = std::move(oldRules);
      NotifyReady();
      throw;
    }
    resolvers = Compare(DomainResolvers, oldResolvers, skipped, sum);
    // Before any reader sees the new list: a restarted resolver holds the
    // address of the one it replaces, so that a rule naming the domain never
    // goes without one while DNS fails.
    for (TDomainResolver* r : resolvers.entering) {
      for (const auto& l : resolvers.leaving) {
        if (l->Name().Get() == r->Name().Get()) r->TakeOverAddress(l->Host().Get());
      }
    }
    // A rule whose section no longer loads stays, at the end: losing a deny
    // rule to a typo would open what it closed.
    for (auto& rule : oldRules) {
      if (!rule || !Named(skipped, rule->Name().Get())) continue;
      if (FindByName(AccessRestrictions, rule->Name().Get()) < 0) {
        AccessRestrictions.push_back(std::move(rule));
      }
    }
    AccessRulesChanged();
    PrepareAccessChecks();
  }
  oldRules.clear();
  Merge<TProxyServer> proxies = Compare(ProxyServers, oldProxies, skipped, sum);
  Merge<TPortMapper> mappers = Compare(PortMappers, oldMappers, skipped, sum);

  // Old items stop first, so that a changed item finds its port free.
  for (auto& p : proxies.leaving) p->DoStop();
  for (auto& m : mappers.leaving) m->DoStop();
  for (auto& r : resolvers.leaving) r->DoStop();
  auto leftFor = [](const auto& merge) {
    int n = 0;
    for (const auto& l : merge.leaving) {
      bool back = false;
      for (auto* e : merge.entering) back = back || e->Name().Get() == l->Name().Get();
      n += back ? 0 : 1;
    }
    return n;
  };
  sum.stopped = leftFor(proxies) + leftFor(mappers) + leftFor(resolvers);

  // Resolvers first, so that mappers of a domain start with its address.
  StartDomainResolvers(resolvers.entering);
  for (TDomainResolver* r : resolvers.entering) {
    bool restart = false;
    for (const auto& l : resolvers.leaving) restart = restart || l->Name().Get() == r->Name().Get();
    if (!restart) ++sum.started;
  }
  const std::vector<TProxyServer*> idleProxies = NotRunning(ProxyServers, proxies.entering);
  const std::vector<TPortMapper*> idleMappers = NotRunning(PortMappers, mappers.entering);
  StartAll(proxies.entering, proxies.leaving, sum);
  StartAll(mappers.entering, mappers.leaving, sum);
  for (TProxyServer* p : idleProxies) {
    --sum.unchanged;
    if (Start(*p)) ++sum.started; else ++sum.failed;
  }
  for (TPortMapper* m : idleMappers) {
    --sum.unchanged;
    if (Start(*m)) ++sum.started; else ++sum.failed;
  }
  ApplyMetricsSetting();
  LogMainError("Settings reloaded: " + ReloadSummaryText(sum));
  NotifyReady();
  return sum;
}

}  // namespace qv
