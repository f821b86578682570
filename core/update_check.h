// Once-a-day check for a newer version on the maker's update server.
#pragma once

namespace qv {

// Runs RunUpdateCheck when the last one is at least 1440 minutes ago.
void CheckUpdate();

}  // namespace qv
