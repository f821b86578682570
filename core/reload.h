// Applying a changed settings file to the running gateway (SIGHUP).
#pragma once

#include <string>

namespace qv {

// Counted over what runs: started (not running before, running now),
// stopped (the other way), restarted (running before and now, settings
// changed), unchanged (running before and now, the same settings, never
// touched), failed (should run now but could not start). Access rules have
// no running state and are not counted.
struct ReloadSummary {
  int started = 0;
  int stopped = 0;
  int restarted = 0;
  int unchanged = 0;
  int failed = 0;
};

// "2 started, 1 stopped, 1 restarted, 3 unchanged", plus ", 1 failed" when
// an item could not start.
std::string ReloadSummaryText(const ReloadSummary& summary);

// Reads the settings file again and applies the difference: unchanged items
// keep running with their connections, removed and disabled ones stop,
// changed ones restart, new enabled ones start, global settings (the
// metrics listener too), rules and resolvers follow the file. A file that cannot be read changes nothing. Logs
// "[Main] Settings reloaded: " + the summary, or "[Main] Settings not
// reloaded: " + why. Main thread, while servers run.
ReloadSummary ReloadSettings();

}  // namespace qv
