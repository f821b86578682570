// Start-up, main loop and shutdown of the program.
#pragma once

#include <chrono>
#include <string>

namespace qv {

// Prepares the runtime: single-instance guard (a second copy of the same
// executable ends here, silently, with exit code 0), WorkingFolder, random
// seed, the built-in DNS server lists, SIGPIPE ignored, the hooks between
// item kinds connected.
void InitializeRuntime();
// Runs the main loop while ServersRunning holds: a tick (update check, due
// re-resolutions, title statistics) per second, asleep in between; a stop
// signal wakes it at once.
void RunMainLoop();
// One tick of the main loop at now: update check (when on), re-resolution of
// the enabled domain resolvers that are due, title statistics (when on).
void MainLoopTick(std::chrono::system_clock::time_point now);
// Stops every enabled item, closes the log and frees all items.
void StopAndClose();

// Sums the counters of the enabled proxy servers and port mappers (taking
// and resetting each TrafNow) into the title text
// "Quorvane [ O: .. | OT: .. | D: .. | T: ../s | TT: .. ]".
std::string StatisticsTitle();

// Sets the terminal window title when standard output is a terminal.
void SetConsoleTitleText(const char* text);
// Console icons do not exist on this platform: both do nothing.
void SetConsoleIcon(const char* small_name, const char* large_name);
void RestoreConsoleIcon();
// Installs the interrupt handling (SIGINT, SIGTERM, SIGHUP, SIGQUIT) that
// clears ServersRunning and nothing else.
void InstallConsoleControlHandler();

}  // namespace qv
