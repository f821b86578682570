// The four registries together. Each item folder owns its own list and
// look-up; this is what the program above the items does with all of them.
//
// The lists change only on the main thread: while the settings file is read,
// by the command line's actions, at a reload, and at shutdown. Connection
// threads read items they reach through their own server, never the lists
// themselves, except the access check and its domain look-ups, which hold
// AccessListsMutex shared; a reload replaces rules and resolvers only while
// holding it exclusive (core/reload.cc).
#pragma once

#include <cstddef>
#include <string>

#include "access/access_restriction.h"
#include "mapper/port_mapper.h"
#include "proxy/proxy_server.h"
#include "resolver/domain_resolver.h"

namespace qv {

// Empties all four registries (proxy servers, port mappers, resolvers, rules).
void ClearRegistries();

// The enabled proxy servers and port mappers: the items that listen.
size_t EnabledListeners();
// Starts every enabled item in registry order, the domain resolvers first;
// each reports its own failure. Returns how many proxy servers and port
// mappers listen now.
size_t StartEnabledItems();
// Stops every enabled item: proxy servers, port mappers, domain resolvers.
void StopEnabledItems();

// Why a rule matches nobody because its remote host names no domain
// resolver, as a line for "[Main] "; empty when it names one or no name at
// all. With enabledOnly a disabled resolver counts as none, as it does for
// the access check. A rule may name a resolver that is added later, so this
// is a note, never a refusal.
std::string MissingResolverNote(TAccessRestriction& rule, bool enabledOnly);
// Logs that note for each enabled rule that names no enabled resolver: at
// start and after a reload, while the lists do not change.
void LogRulesWithoutResolver();

// Connects the items' hooks: a resolver's new address goes to the port
// mappers of that domain. Called once at start-up, before any item runs.
void ConnectItemHooks();

}  // namespace qv
