// One-line descriptions of items and the -list output.
#pragma once

#include <string>

namespace qv {

// The item's fields joined by " | ", or the kind's "Requested ... not found: "
// text followed by name when no item has exactly that name. A set password
// shows as a fixed mask, never as itself.
std::string DescribeProxyServer(const std::string& name);
std::string DescribePortMapper(const std::string& name);
std::string DescribeDomainResolver(const std::string& name);
std::string DescribeAccessRestriction(const std::string& name);

// Logs the items of every kind whose word equals kindFilter (all kinds when it
// is empty) whose names contain nameFilter regardless of letter case, as one
// block. False, with nothing logged, when kindFilter names no kind.
bool ListItems(const std::string& kindFilter, const std::string& nameFilter);

}  // namespace qv
