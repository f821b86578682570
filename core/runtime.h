// Start-up, main loop and shutdown of the program.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace qv {

// Prepares the runtime: WorkingFolder, random seed, the built-in DNS server
// lists, SIGPIPE ignored, the hooks between item kinds connected.
void InitializeRuntime();

// Another gateway holds this settings folder; what() is the reason, for a
// "[Main] " line on standard error.
class EAlreadyRunning : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Claims WorkingFolder (by its real path) for this process's servers until
// the process ends, or throws EAlreadyRunning naming the holder's process.
void ClaimSettingsFolder();
// After a saved change: asks the gateway running in WorkingFolder, if any,
// to reload (SIGHUP), and logs that it did.
void AskRunningGatewayToReload();

// Runs the main loop while ServersRunning holds: a tick (update check, due
// re-resolutions, title statistics) per second, asleep in between; a signal
// wakes it at once. SIGHUP reopens the log file and reloads the settings,
// SIGUSR1 logs statistics; the service manager hears of the stop.
void RunMainLoop();
// One line per running proxy server and port mapper: "[name] Statistics: "
// + connections now and in total, dropped, bytes up (client to target) and
// down (target to client).
void LogStatistics();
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
// Installs the signal handling: SIGINT, SIGTERM and SIGQUIT clear
// ServersRunning, SIGHUP and SIGUSR1 leave requests for the main loop.
void InstallConsoleControlHandler();

}  // namespace qv
