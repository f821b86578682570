// Once-a-day check for a newer version on the maker's update server: the
// main loop's tick asks, and one log line announces a newer version.
#pragma once

#include <chrono>
#include <string>

namespace qv {

// When the last check started; the zero time point before the first one, so
// the first call checks at once. Main thread only.
extern std::chrono::system_clock::time_point LastUpdateCheck;

// Where a check asks. The program always uses DefaultUpdateSource(); tests
// point it at a server of their own and trust that server's certificate.
struct UpdateSource {
  std::string url;     // https URL of the version file
  std::string caFile;  // PEM file of trusted certificates; empty: system default
};

// The build's update server (a packager's setting) with the system's trust store.
UpdateSource DefaultUpdateSource();

// Runs RunUpdateCheck when the last one is at least 1440 minutes ago. The
// time is taken before the check, so a failed check also waits a day.
void CheckUpdate();
void CheckUpdate(const UpdateSource& source);

// Asks the server for the newest version number and logs one line when it is
// higher than our own. Network and HTTP failures end it silently; only a
// failure to write the log line escapes.
void RunUpdateCheck();
void RunUpdateCheck(const UpdateSource& source);

// Largest response body read; a longer one fails the check.
inline constexpr size_t kMaxUpdateBody = 64 * 1024;

}  // namespace qv
