// The one writer of log lines: time-stamp, console, and the optional log file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qv {

// What a line reports, for the system journal's priority: Failure ("<3>",
// errors), Warning ("<4>", denials and failed logins), Info ("<6>").
enum class LogKind { Info, Warning, Failure };

// Writes "[" + time-stamp + "] " + text to standard output and, while LogToFile
// is on, to the log file. httpsLine lines need LogHttpsRequests, errorLine lines
// need LogExceptions (and are failures). Safe from any thread; lines never
// interleave. When the system journal reads standard output (JOURNAL_STREAM
// names its device and inode), the console copy starts with the kind's
// priority prefix.
// Without the log writer: written at once; standard output that fails loses
// the line (see ConsoleOutputError), for good once it is gone (a reader that
// left, a terminal hung up). With it: queued (see below). A log file
// that cannot be opened or written costs the file's copy only: the failure
// is said once, as "[Main] Cannot open log file …: why" (or "Cannot write
// log file") on standard error, and every later line tries the file again.
void LogEvent(std::string_view text, bool httpsLine = false, bool errorLine = false,
              LogKind kind = LogKind::Info);
inline void LogEvent(std::string_view text, LogKind kind) { LogEvent(text, false, false, kind); }

// The first error that cost standard output a line, other than a reader
// that went away (EPIPE: the output then ends quietly, as a reader that
// stops early wants); 0 when none. Waits for the queued lines first.
int ConsoleOutputError();

// Whether errorLine lines are written now ("Error"): a caller may skip
// making a line that would only be dropped.
bool ExceptionLinesOn();

// The log writer: one thread that takes the lines of every other thread
// from a bounded queue and writes them, in order, to the console and the
// file, so that a slow or stuck console never holds a connection. A full
// queue drops new lines and counts them; "[Main] Log lines dropped: " + count
// follows once the writer has caught up. A console that is gone (or not
// taking bytes) loses its copy only; the file gets every queued line. A
// full disk costs the lines it refused, on the console or in the file; a
// line it cut short is ended before the next one.
// Start and stop on the main thread; StopLogWriter writes everything queued
// first, and later lines are written at once again.
void StartLogWriter();
void StopLogWriter();
// Waits until every line queued so far is written (tests, and before the
// process ends). No-op without the writer.
void FlushLog();
// Queue bounds, for tests that need to reach them (0: the built-in ones).
void SetLogQueueLimit(size_t lines);
// Standard output counts as working again, with no failure to report (tests
// that give it another file).
void ForgetConsoleFailures();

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

// Appends one finished line plus CR LF to WorkingFolder + "Quorvane.log"; a
// failure is said as LogEvent says it.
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
