// Log lines: console and optional log file, under one lock so that lines of
// different threads never mix and the file is opened once.
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "base/date_time_format.h"
#include "base/globals.h"

namespace qv {

namespace {

// Guards standard output and the log file; nothing else is locked while it
// is held.
std::mutex g_log_mu;
int g_log_fd = -1;  // guarded by g_log_mu
// Readers: every log line, shared, while it reads the log switches and the
// time format. Writer: a settings reload, exclusive, while it changes them.
// Never held together with g_log_mu. Both may be taken while the reload holds
// AccessListsMutex (access/access_restriction.h), never the other way round.
std::shared_mutex g_settings_mu;

[[noreturn]] void ThrowIo(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

void WriteConsoleLocked(std::string_view bytes, std::FILE* stream = stdout) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size() || std::fflush(stream) != 0) {
    const int err = errno ? errno : EIO;
    std::clearerr(stream);  // the next line tries again
    ThrowIo(err, stream == stdout ? "Cannot write to standard output"
                                  : "Cannot write to standard error");
  }
}

void WriteLogFileLocked(std::string_view line) {
  const std::string path = WorkingFolder + kLogFileName;
  if (g_log_fd < 0) {
    // O_APPEND: an existing file keeps its contents and every write lands at
    // its end. A failed open leaves the file closed; the next line retries.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) ThrowIo(errno, "Cannot open log file " + path);
    g_log_fd = fd;
  }
  std::string entry(line);
  entry += "\r\n";
  // Unbuffered writes: the line is with the system once write() returns.
  size_t done = 0;
  while (done < entry.size()) {
    const ssize_t n = write(g_log_fd, entry.data() + done, entry.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ThrowIo(n < 0 ? errno : EIO, "Cannot write log file " + path);
    done += static_cast<size_t>(n);
  }
}

void LogLine(std::string_view text, std::FILE* stream) {
  std::shared_lock settings(g_settings_mu);
  std::string line = "[" + FormatDateTime(LogTimeFormat, std::chrono::system_clock::now()) + "] ";
  const bool toFile = LogToFile;
  settings.unlock();
  line.append(text);
  std::string console = line;
  console += '\n';
  std::scoped_lock lock(g_log_mu);
  WriteConsoleLocked(console, stream);
  if (toFile) WriteLogFileLocked(line);
}

}  // namespace

void LogEvent(std::string_view text, bool httpsLine, bool errorLine) {
  std::shared_lock settings(g_settings_mu);
  // Switched-off lines cost nothing: no clock, no formatting.
  if (httpsLine && !LogHttpsRequests) return;
  if (errorLine && !LogExceptions) return;
  settings.unlock();
  LogLine(text, stdout);
}

void ChangeLogSettings(const std::function<void()>& change) {
  std::unique_lock settings(g_settings_mu);
  change();
}

void LogMainError(std::string_view text) {
  std::string line = "[Main] ";
  line.append(text);
  LogEvent(line);
}

std::atomic<bool> FailuresToStandardError{false};

void LogMainFailure(std::string_view text) {
  std::string line = "[Main] ";
  line.append(text);
  LogLine(line, FailuresToStandardError ? stderr : stdout);
}

void WriteLogFile(std::string_view line) {
  std::scoped_lock lock(g_log_mu);
  WriteLogFileLocked(line);
}

void CloseLogFile() {
  std::scoped_lock lock(g_log_mu);
  if (g_log_fd >= 0) {
    close(g_log_fd);
    g_log_fd = -1;
  }
}

void WriteConsoleControl(std::string_view bytes) {
  std::scoped_lock lock(g_log_mu);
  WriteConsoleLocked(bytes);
}

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') continue;
    if (c == '\n') out += ' ';
    else if (u < 0x20 || u == 0x7f) out += '?';  // tabs, escapes and the like
    else out += c;
  }
  return out;
}

}  // namespace qv
