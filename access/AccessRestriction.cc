// Access check over the AccessRestrictions registry.
#include "access/AccessRestriction.h"

namespace qv {

// Placeholder until the rules land: everything is allowed.
bool IsConnectionAllowed(const std::string&, const std::string&, int, int) { return true; }
bool MatchRemoteHost(const std::string&, const std::string&) { return false; }

}  // namespace qv
