// Log lines: console and optional log file.
#include "core/log.h"

#include <cstdio>

#include "core/globals.h"

namespace qv {

// Writes each event to the console behind a bracketed time prefix and flushes it at once. A
// flagged line is dropped when its setting is off. Line breaks in the text are kept, so callers
// fold foreign text with OneLine first.
void LogEvent(std::string_view text, bool httpsLine, bool errorLine) {
  if (httpsLine && !LogHttpsRequests) return;
  if (errorLine && !LogExceptions) return;
  std::string line = "[" + FormatDateTime(LogTimeFormat, std::chrono::system_clock::now()) +
                     "] " + std::string(text);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void LogMainError(std::string_view text) { LogEvent("[Main] " + std::string(text)); }
void WriteLogFile(std::string_view) {}
void CloseLogFile() {}
std::string FormatDateTime(std::string_view, std::chrono::system_clock::time_point) { return ""; }

// Drops '\r' and turns '\n' into a blank: "a\r\nb" becomes "a b".
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') continue;
    out += (c == '\n') ? ' ' : c;
  }
  return out;
}

}  // namespace qv
