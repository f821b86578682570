// The one writer of log lines: time-stamp, console, and the optional log file.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace qv {

// Writes "[" + time-stamp + "] " + text to standard output and, while LogToFile
// is on, to the log file. httpsLine lines need LogHttpsRequests, errorLine lines
// need LogExceptions. Safe from any thread; lines never interleave.
// Throws std::system_error when the console or the file cannot be written.
void LogEvent(std::string_view text, bool httpsLine = false, bool errorLine = false);

// Runs change (which must not log) while no log line reads the global
// settings, so that a reload may change them under running connections.
void ChangeLogSettings(const std::function<void()>& change);

// LogEvent("[Main] " + text).
void LogMainError(std::string_view text);

// Set by the command line while it performs one action (not under -start):
// then LogMainFailure lines go to standard error, so that a script can tell
// the report of a failure from the action's output.
extern std::atomic<bool> FailuresToStandardError;

// LogMainError for a line that reports why an action failed (not found,
// conflict, invalid value): on standard error while FailuresToStandardError
// holds, else on standard output; to the log file like every line.
void LogMainFailure(std::string_view text);

// Appends one finished line plus CR LF to WorkingFolder + "Quorvane.log".
void WriteLogFile(std::string_view line);

// Closes the log file when it is open.
void CloseLogFile();

// Writes terminal control bytes (the window title) to standard output under
// the lock of LogEvent, so that they never land inside a log line.
void WriteConsoleControl(std::string_view bytes);

// Makes an outside text (an exception message, a user name from the wire) safe
// for one log line: CR removed, LF turned into a blank, other control
// characters shown as "?".
std::string OneLine(std::string_view text);

}  // namespace qv
