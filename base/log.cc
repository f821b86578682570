// Log lines: console and optional log file, under one lock so that lines of
// different threads never mix and the file is opened once; while servers
// run, one writer thread does the writing from a bounded queue.
#include "base/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "base/date_time_format.h"
#include "base/globals.h"
#include "platform/top_level.h"

namespace qv {

namespace {

// Guards standard output and the log file; nothing else is locked while it
// is held.
std::mutex g_log_mu;
int g_log_fd = -1;            // guarded by g_log_mu
bool g_console_gone = false;  // guarded by g_log_mu
// The first error that cost standard output a line, a reader that left
// (EPIPE) aside.
int g_console_error = 0;  // guarded by g_log_mu
// A failed write left the console (the file) inside a line: the next write
// ends that line first, so that the cut line does not run into the next.
bool g_console_cut = false;  // guarded by g_log_mu
bool g_file_cut = false;     // guarded by g_log_mu
// The log file's failure last said on standard error; cleared by a line that
// is written, so that a new failure is said again.
std::string g_file_failure;  // guarded by g_log_mu
// Readers: every log line, shared, while it reads the log switches and the
// time format. Writer: a settings reload, exclusive, while it changes them.
// Never held together with g_log_mu. Both may be taken while the reload holds
// AccessListsMutex (access/access_restriction.h), never the other way round.
std::shared_mutex g_settings_mu;

// The journal reads its priority from a "<N>" before each line, but only
// when it reads this very stream: systemd names the stream's device and
// inode in JOURNAL_STREAM ("DEV:INO", decimal), and a command run from a
// shell that inherited the variable writes to a terminal or a pipe. Looked
// up per line (nothing in the program changes the environment or its
// outputs), which keeps tests free to set both.
bool ToJournal(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  const char* end = stream + std::strlen(stream);
  unsigned long long dev = 0, ino = 0;
  auto [colon, e1] = std::from_chars(stream, end, dev);
  if (e1 != std::errc() || colon == end || *colon != ':') return false;
  auto [rest, e2] = std::from_chars(colon + 1, end, ino);
  if (e2 != std::errc() || rest != end) return false;
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

const char* PriorityPrefix(LogKind kind) {
  switch (kind) {
    case LogKind::Failure: return "<3>";
    case LogKind::Warning: return "<4>";
    case LogKind::Info: break;
  }
  return "<6>";
}

// What goes before a line on the console (fd: standard output or error):
// the kind's priority while the journal reads it, else nothing.
const char* ConsolePrefix(LogKind kind, int fd = STDOUT_FILENO) {
  return ToJournal(fd) ? PriorityPrefix(kind) : "";
}

void AppendConsoleLine(std::string& out, const char* prefix, std::string_view line) {
  out += prefix;
  out += line;
  out += '\n';
}

std::string ConsoleText(const std::string& line, LogKind kind, int fd = STDOUT_FILENO) {
  std::string out;
  AppendConsoleLine(out, ConsolePrefix(kind, fd), line);
  return out;
}

// Writes all of bytes to fd, waiting while one that does not block is full;
// 0 or the error, with done the bytes written.
int WriteWhole(int fd, std::string_view bytes, size_t& done) {
  done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return n < 0 ? errno : EIO;
  }
  return 0;
}

// Errors after which standard output takes nothing any more: its reader or
// its terminal is gone. Others (a full disk) cost the lines at hand only.
bool ConsoleGoneAfter(int err) { return err != ENOSPC && err != EDQUOT && err != EFBIG; }

// The console without the writer. A failure costs those bytes, never the
// caller: standard output that is gone stays gone, a full one is tried again
// with the next line, and what standard error refuses is nowhere to be told.
void WriteConsoleLocked(std::string_view bytes, int fd = STDOUT_FILENO) {
  size_t done = 0;
  if (fd != STDOUT_FILENO) {
    WriteWhole(fd, bytes, done);
    return;
  }
  if (g_console_gone) return;
  const std::string out = (g_console_cut ? "\n" : "") + std::string(bytes);
  const int err = WriteWhole(fd, out, done);
  if (err == 0) {
    g_console_cut = false;
    return;
  }
  if (done > 0) g_console_cut = out[done - 1] != '\n';
  if (ConsoleGoneAfter(err)) g_console_gone = true;
  if (err != EPIPE && g_console_error == 0) g_console_error = err;
}

// Failed: these bytes are lost (a full disk), the next ones are tried.
enum class ConsoleWrite { Done, Busy, Failed, Gone };

// The writer's way to the console: it never waits for a reader. poll()
// first, then pieces no larger than PIPE_BUF, which a pipe with room for
// them takes whole, without blocking. done: the bytes written.
ConsoleWrite WriteConsoleNoWait(std::string_view bytes, size_t& done) {
  done = 0;
  while (done < bytes.size()) {
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    // Within a line a moment's wait keeps it whole; a new line never waits.
    const int r = ::poll(&p, 1, done == 0 ? 0 : 100);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ConsoleWrite::Gone;
    if (r == 0) return ConsoleWrite::Busy;
    if (p.revents & (POLLERR | POLLNVAL)) return ConsoleWrite::Gone;
    const size_t piece = std::min<size_t>(bytes.size() - done, PIPE_BUF);
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, piece);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ConsoleWrite::Busy;
    // EPIPE, EBADF, EIO and the like end the console; a full disk does not.
    return n < 0 && !ConsoleGoneAfter(errno) ? ConsoleWrite::Failed : ConsoleWrite::Gone;
  }
  return ConsoleWrite::Done;
}

// Appends `line` and its ending ("\r\n" for one line; a batch of lines
// comes with its endings). A file that cannot be opened or written costs
// its copy of the line only: the next line tries again. Returns the failure
// to say on standard error (SayLogFileFailure), "" when it was said already.
std::string WriteLogFileLocked(std::string_view line, std::string_view ending = "\r\n") {
  const std::string path = WorkingFolder + kLogFileName;
  std::string failure;
  if (g_log_fd < 0) {
    // O_APPEND: an existing file keeps its contents and every write lands at
    // its end. A failed open leaves the file closed; the next line retries.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      failure = "Cannot open log file " + path + ": " + std::generic_category().message(errno);
    }
    // A new, empty file (the old one moved away) has no cut line to end.
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size == 0) g_file_cut = false;
    g_log_fd = fd;
  }
  if (g_log_fd >= 0) {
    std::string entry = g_file_cut ? "\r\n" : "";
    entry += line;
    entry += ending;
    // Unbuffered writes: the line is with the system once write() returns.
    size_t done = 0;
    if (const int err = WriteWhole(g_log_fd, entry, done); err != 0) {
      failure = "Cannot write log file " + path + ": " + std::generic_category().message(err);
      if (done > 0) g_file_cut = entry[done - 1] != '\n';
    } else {
      g_file_cut = false;
    }
  }
  if (failure.empty()) {
    g_file_failure.clear();
    return {};
  }
  if (failure == g_file_failure) return {};
  g_file_failure = failure;
  return failure;
}

std::string StampedLine(std::string_view text) {
  const std::string stamp = FormatDateTime(LogTimeFormat, std::chrono::system_clock::now());
  std::string line;
  line.reserve(stamp.size() + text.size() + 3);
  line += '[';
  line += stamp;
  line += "] ";
  line += text;
  return line;
}

// Says a log file failure in one line of its own on standard error;
// nothing for "". Call without either lock held.
void SayLogFileFailure(const std::string& failure) {
  if (failure.empty()) return;
  std::string stamped;
  {
    std::shared_lock settings(g_settings_mu);
    stamped = StampedLine("[Main] " + failure);
  }
  const std::string text = ConsoleText(stamped, LogKind::Failure, STDERR_FILENO);
  std::scoped_lock lock(g_log_mu);
  WriteConsoleLocked(text, STDERR_FILENO);
}

// One queued entry: a log line, kept once (its console form is made as it
// is written; where it goes decided when it was logged, as the synchronous
// way does), or terminal control bytes for the console only.
struct QueuedLine {
  std::string text;
  const char* prefix = "";  // the journal's priority, when it reads the console
  bool to_file = false;
  bool control = false;
};

constexpr size_t kQueueLines = 16384;
constexpr size_t kQueueBytes = 8 * 1024 * 1024;

// The queue between every logging thread and the writer.
class LogQueue {
 public:
  static constexpr std::chrono::milliseconds kGather{2};

  // False when the writer does not run (the caller writes at once).
  bool Push(QueuedLine&& line) {
    {
      std::scoped_lock lock(mu_);
      if (!running_) return false;
      const size_t size = line.text.size();
      // Once lines are lost, later ones are lost too until the writer has
      // caught up and said so: the note stands where the gap is.
      if (dropped_ > 0 || lines_.size() >= line_limit_ || bytes_ + size > kQueueBytes) {
        ++dropped_;
        return true;
      }
      bytes_ += size;
      lines_.push_back(std::move(line));
      // A writer gathering a batch is not woken for each line.
      if (!writer_idle_) return true;
    }
    work_.notify_one();
    return true;
  }

  void Start() {
    std::scoped_lock lock(mu_);
    if (running_ || thread_.joinable()) return;
    running_ = true;
    stopping_ = false;
    thread_ = std::thread([this] { Run(); });
  }

  void Stop() {
    std::thread thread;
    {
      std::scoped_lock lock(mu_);
      // The writer itself failing ends the process without waiting for itself.
      if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
      stopping_ = true;
      thread = std::move(thread_);
    }
    work_.notify_one();
    thread.join();  // writes what is queued first
  }

  void Flush() {
    std::unique_lock lock(mu_);
    if (!running_) return;
    const uint64_t target = queued_total_ + lines_.size();
    ++flushing_;
    work_.notify_one();  // ends a gathering wait
    // Lines dropped so far count as written once their summary line is.
    idle_.wait(lock, [&] { return !running_ || (written_total_ >= target && dropped_ == 0); });
    --flushing_;
  }

  void SetLimit(size_t lines) {
    std::scoped_lock lock(mu_);
    line_limit_ = lines > 0 ? lines : kQueueLines;
  }

 private:
  void Run() {
    std::deque<QueuedLine> batch;
    std::unique_lock lock(mu_);
    for (;;) {
      writer_idle_ = true;
      work_.wait(lock, [&] { return stopping_ || !lines_.empty() || dropped_ > 0; });
      writer_idle_ = false;
      // Lines that come in a stream are written in batches: a moment's
      // gathering spares the writer a wake-up (and the console a write) per
      // line. A flush or the stop ends it at once.
      work_.wait_for(lock, kGather, [&] { return stopping_ || flushing_ > 0; });
      if (lines_.empty() && dropped_ == 0 && stopping_) {
        // From here on LogEvent writes at once: nothing is left in between.
        running_ = false;
        break;
      }
      batch.swap(lines_);
      bytes_ = 0;
      queued_total_ += batch.size();
      lock.unlock();
      WriteBatch(batch);
      const size_t done = batch.size();
      batch.clear();
      lock.lock();
      written_total_ += done;
      // Caught up: say how many lines were lost meanwhile.
      if (lines_.empty() && dropped_ > 0) {
        const uint64_t dropped = dropped_;
        dropped_ = 0;
        lock.unlock();
        QueuedLine note;
        note.text = StampedLine("[Main] Log lines dropped: " + std::to_string(dropped));
        note.prefix = ConsolePrefix(LogKind::Warning);
        {
          std::shared_lock settings(g_settings_mu);
          note.to_file = LogToFile;
        }
        WriteBatch(std::deque<QueuedLine>{std::move(note)});
        lock.lock();
      }
      idle_.notify_all();
    }
    idle_.notify_all();
  }

  // Lines to the console in pieces of whole lines no larger than PIPE_BUF
  // (one longer line alone), each taken whole or, by a console that does
  // not take bytes now, not at all; and to the file in one write.
  // Errors cost that copy of those lines only: the writer goes on.
  void WriteBatch(const std::deque<QueuedLine>& batch) {
    std::string console;
    std::string file;
    std::string failure;
    {
      std::scoped_lock lock(g_log_mu);
      // A piece that could not be written leaves what it did write behind;
      // a line it cut is ended (on its own, to keep pieces whole) first.
      auto write_console = [&](std::string_view piece) {
        size_t done = 0;
        const ConsoleWrite result = WriteConsoleNoWait(piece, done);
        if (result == ConsoleWrite::Done) g_console_cut = false;
        else if (done > 0) g_console_cut = piece[done - 1] != '\n';
        if (result == ConsoleWrite::Gone) g_console_gone = true;
      };
      auto flush_console = [&] {
        if (!g_console_gone && g_console_cut && !console.empty()) write_console("\n");
        if (!g_console_gone && !g_console_cut && !console.empty()) write_console(console);
        console.clear();
      };
      for (const QueuedLine& line : batch) {
        const size_t size = std::strlen(line.prefix) + line.text.size() + (line.control ? 0 : 1);
        if (console.size() + size > PIPE_BUF) flush_console();
        if (line.control)
          console += line.text;
        else
          AppendConsoleLine(console, line.prefix, line.text);
        if (line.to_file) {
          file += line.text;
          file += "\r\n";
        }
      }
      flush_console();
      // Retried with the next lines, as the synchronous way does.
      if (!file.empty()) failure = WriteLogFileLocked(file, "");
    }
    SayLogFileFailure(failure);
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<QueuedLine> lines_;   // guarded by mu_
  size_t bytes_ = 0;               // guarded by mu_
  size_t line_limit_ = kQueueLines;  // guarded by mu_
  uint64_t dropped_ = 0;           // guarded by mu_
  bool writer_idle_ = false;       // guarded by mu_: waiting for lines
  int flushing_ = 0;               // guarded by mu_: callers in Flush()
  uint64_t queued_total_ = 0;      // guarded by mu_; taken by the writer
  uint64_t written_total_ = 0;     // guarded by mu_
  bool running_ = false;           // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  std::thread thread_;             // guarded by mu_
};

LogQueue& Queue() {
  // Never destroyed: a thread that logs during exit finds it still there.
  static LogQueue* queue = new LogQueue;
  return *queue;
}

}  // namespace

void LogEvent(std::string_view text, bool httpsLine, bool errorLine, LogKind kind) {
  QueuedLine queued;
  {
    std::shared_lock settings(g_settings_mu);
    // Switched-off lines cost nothing: no clock, no formatting.
    if (httpsLine && !LogHttpsRequests) return;
    if (errorLine && !LogExceptions) return;
    queued.text = StampedLine(text);
    queued.to_file = LogToFile;
  }
  if (errorLine) kind = LogKind::Failure;
  queued.prefix = ConsolePrefix(kind);
  if (Queue().Push(std::move(queued))) return;
  // Moved-from only when queued; here it is intact.
  std::string console;
  AppendConsoleLine(console, queued.prefix, queued.text);
  std::string failure;
  {
    std::scoped_lock lock(g_log_mu);
    WriteConsoleLocked(console);
    if (queued.to_file) failure = WriteLogFileLocked(queued.text);
  }
  SayLogFileFailure(failure);
}

int ConsoleOutputError() {
  FlushLog();
  std::scoped_lock lock(g_log_mu);
  return g_console_error;
}

bool ExceptionLinesOn() {
  std::shared_lock settings(g_settings_mu);
  return LogExceptions;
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
  if (!FailuresToStandardError) {
    LogEvent(line, LogKind::Failure);
    return;
  }
  // A command-line action's verdict: written at once, to standard error.
  std::string stamped;
  bool toFile = false;
  {
    std::shared_lock settings(g_settings_mu);
    stamped = StampedLine(line);
    toFile = LogToFile;
  }
  FlushLog();
  std::string failure;
  {
    std::scoped_lock lock(g_log_mu);
    WriteConsoleLocked(ConsoleText(stamped, LogKind::Failure, STDERR_FILENO), STDERR_FILENO);
    if (toFile) failure = WriteLogFileLocked(stamped);
  }
  SayLogFileFailure(failure);
}

void WriteLogFile(std::string_view line) {
  std::string failure;
  {
    std::scoped_lock lock(g_log_mu);
    failure = WriteLogFileLocked(line);
  }
  SayLogFileFailure(failure);
}

void CloseLogFile() {
  FlushLog();
  std::scoped_lock lock(g_log_mu);
  if (g_log_fd >= 0) {
    close(g_log_fd);
    g_log_fd = -1;
  }
}

void WriteConsoleControl(std::string_view bytes) {
  QueuedLine control;
  control.text = std::string(bytes);
  control.control = true;
  if (Queue().Push(std::move(control))) return;
  std::scoped_lock lock(g_log_mu);
  WriteConsoleLocked(bytes);
}

void StartLogWriter() {
  Queue().Start();
  // An error that ends the process still gets the queued lines out first.
  SetTopLevelFlush(&StopLogWriter);
}

void StopLogWriter() { Queue().Stop(); }

void FlushLog() { Queue().Flush(); }

void SetLogQueueLimit(size_t lines) { Queue().SetLimit(lines); }

void ForgetConsoleFailures() {
  FlushLog();
  std::scoped_lock lock(g_log_mu);
  g_console_gone = false;
  g_console_cut = false;
  g_console_error = 0;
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
