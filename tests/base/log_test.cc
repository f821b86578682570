// Log lines on the console and in the log file.
#include "base/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "base/globals.h"
#include "base/user_locale.h"
#include "tests/support/core_process.h"
#include "tests/support/net_fixture.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sends standard output to a file for the fixture's lifetime.
class CapturedStdout {
 public:
  explicit CapturedStdout(const std::string& path) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  ~CapturedStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadUserLocale("C");
    ResetGlobalSettings();
    WorkingFolder = dir_.path() + "/";
    // A constant time-stamp keeps the expected lines exact.
    LogTimeFormat = "'T'";
    console_ = std::make_unique<CapturedStdout>(ConsolePath());
    ForgetConsoleFailures();
  }
  void TearDown() override {
    console_.reset();
    CloseLogFile();
    ResetGlobalSettings();
    WorkingFolder.clear();
  }
  std::string LogPath() const { return dir_.path() + "/Quorvane.log"; }
  std::string ConsolePath() const { return dir_.path() + "/console.txt"; }
  std::string Console() {
    std::fflush(stdout);
    return ReadFile(ConsolePath());
  }

  test::TempFolder dir_;
  std::unique_ptr<CapturedStdout> console_;
};

TEST_F(LogTest, ConsoleOnlyWhileTheFileIsOff) {
  LogEvent("[Main] Settings loaded");
  LogEvent("");
  LogMainError("No action given");
  EXPECT_EQ(Console(), "[T] [Main] Settings loaded\n[T] \n[T] [Main] No action given\n");
  EXPECT_FALSE(fs::exists(LogPath()));
}

TEST_F(LogTest, FileIsCreatedWithCrLfLines) {
  LogToFile = true;
  LogEvent("one");
  LogEvent("two\nlines");  // inner line feeds stay as they are
  LogEvent("");
  EXPECT_EQ(ReadFile(LogPath()), "[T] one\r\n[T] two\nlines\r\n[T] \r\n");
  EXPECT_EQ(Console(), "[T] one\n[T] two\nlines\n[T] \n");
}

TEST_F(LogTest, ExistingFileIsAppendedTo) {
  std::ofstream(LogPath(), std::ios::binary) << "old line\r\n";
  LogToFile = true;
  LogEvent("new");
  EXPECT_EQ(ReadFile(LogPath()), "old line\r\n[T] new\r\n");
  // Closed and opened again: still appending.
  CloseLogFile();
  CloseLogFile();
  LogEvent("after close");
  EXPECT_EQ(ReadFile(LogPath()), "old line\r\n[T] new\r\n[T] after close\r\n");
}

TEST_F(LogTest, SwitchedOffLinesAreWrittenNowhere) {
  struct Case {
    bool https_setting, error_setting, https_line, error_line, written;
  };
  const Case kCases[] = {
      {false, false, false, false, true}, {false, false, true, false, false},
      {true, false, true, false, true},   {false, false, false, true, false},
      {false, true, false, true, true},   {true, false, true, true, false},
      {false, true, true, true, false},   {true, true, true, true, true},
  };
  LogToFile = true;
  std::string expected;
  int n = 0;
  for (const Case& c : kCases) {
    LogHttpsRequests = c.https_setting;
    LogExceptions = c.error_setting;
    const std::string text = "line " + std::to_string(n++);
    LogEvent(text, c.https_line, c.error_line);
    if (c.written) expected += "[T] " + text + "\n";
  }
  EXPECT_EQ(Console(), expected);
  std::string expected_file;
  for (char c : expected) expected_file += (c == '\n') ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(ReadFile(LogPath()), expected_file);
}

TEST_F(LogTest, TimeStampUsesTheFormat) {
  LogTimeFormat = "hh:nn:ss.zzz";
  LogEvent("x");
  // "[hh:nn:ss.zzz] x": digits where the pattern has letters.
  const std::string shape = "[00:00:00.000] x\n";
  const std::string line = Console();
  ASSERT_EQ(line.size(), shape.size()) << line;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '0') EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[i]))) << line;
    else EXPECT_EQ(line[i], shape[i]) << line;
  }
  LogTimeFormat = "yy-mm-dd hh:nn:ss";
  ResetGlobalSettings();
  EXPECT_EQ(LogTimeFormat, "yy-mm-dd hh:nn:ss");
}

// A log file that cannot be had costs its copy of the lines, never the
// action: said once on standard error, and tried again with every line.
TEST_F(LogTest, UnwritableFileIsReportedOnceAndRetried) {
  struct Case {
    const char* name;
    std::string folder;  // WorkingFolder, below the test's folder
    int err;
  };
  const Case kCases[] = {
      {"missing folder", "missing/", ENOENT},
      {"overlong name", std::string(300, 'x') + "/", ENAMETOOLONG},
      {"a folder in its place", "taken/", EISDIR},
  };
  fs::create_directories(dir_.path() + "/taken/Quorvane.log");
  LogToFile = true;
  std::string expected_console;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WorkingFolder = dir_.path() + "/" + c.folder;
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(LogEvent("lost"));
    EXPECT_NO_THROW(LogMainError("lost too"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[T] [Main] Cannot open log file " + WorkingFolder + "Quorvane.log: " +
                  std::strerror(c.err) + "\n");
    expected_console += "[T] lost\n[T] [Main] lost too\n";
    CloseLogFile();
  }
  EXPECT_EQ(Console(), expected_console);
  // Once it can be written, it is, and a later failure is said again.
  WorkingFolder = dir_.path() + "/missing/";
  fs::create_directory(dir_.path() + "/missing");
  ::testing::internal::CaptureStderr();
  LogEvent("kept");
  CloseLogFile();
  fs::remove_all(dir_.path() + "/missing");
  LogEvent("lost again");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[T] [Main] Cannot open log file " + WorkingFolder + "Quorvane.log: " +
                std::strerror(ENOENT) + "\n");
  fs::create_directory(dir_.path() + "/missing");
  LogEvent("kept again");
  EXPECT_EQ(ReadFile(dir_.path() + "/missing/Quorvane.log"), "[T] kept again\r\n");
}

TEST_F(LogTest, ConcurrentLinesNeverInterleaveAndTheFileOpensOnce) {
  LogToFile = true;
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string text(700, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) LogEvent(text);
    });
  }
  for (auto& th : threads) th.join();
  const auto check = [&](const std::string& content, const std::string& eol) {
    std::vector<int> counts(kThreads, 0);
    size_t pos = 0;
    int lines = 0;
    while (pos < content.size()) {
      const size_t end = content.find(eol, pos);
      ASSERT_NE(end, std::string::npos);
      const std::string line = content.substr(pos, end - pos);
      ASSERT_EQ(line.size(), 4u + 700u) << "line " << lines;
      ASSERT_EQ(line.substr(0, 4), "[T] ");
      const char c = line[4];
      ASSERT_EQ(line.find_first_not_of(c, 4), std::string::npos) << "mixed line " << lines;
      ++counts[c - 'a'];
      ++lines;
      pos = end + eol.size();
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[t], kLines);
  };
  check(ReadFile(LogPath()), "\r\n");
  check(Console(), "\n");
}

// JOURNAL_STREAM as systemd sets it for a stream that is path.
std::string StreamOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST_F(LogTest, JournalGetsAPriorityPrefixOnTheConsoleOnly) {
  LogToFile = true;
  {
    test::ScopedEnv journal("JOURNAL_STREAM", StreamOf(ConsolePath()));
    LogEvent("[w] Started");
    LogEvent("[w] Denied: 127.0.0.1:1", LogKind::Warning);
    LogEvent("[w] Listening failed: x", LogKind::Failure);
    LogExceptions = true;
    LogEvent("[w] Exception: y", false, true);  // errors are failures
  }
  LogEvent("[w] Stopped", LogKind::Warning);  // not to the journal: no prefix
  EXPECT_EQ(Console(),
            "<6>[T] [w] Started\n<4>[T] [w] Denied: 127.0.0.1:1\n<3>[T] [w] Listening failed: x\n"
            "<3>[T] [w] Exception: y\n[T] [w] Stopped\n");
  EXPECT_EQ(ReadFile(LogPath()),
            "[T] [w] Started\r\n[T] [w] Denied: 127.0.0.1:1\r\n[T] [w] Listening failed: x\r\n"
            "[T] [w] Exception: y\r\n[T] [w] Stopped\r\n");
}

// A variable inherited from a service (a shell it started) names another
// stream: the console is not the journal then.
TEST_F(LogTest, NoPriorityPrefixUnlessTheJournalStreamIsStandardOutput) {
  const std::string console = StreamOf(ConsolePath());
  const std::string other = StreamOf(LogPath().substr(0, LogPath().rfind('/')));
  const std::string dev = console.substr(0, console.find(':'));
  const std::string ino = console.substr(console.find(':') + 1);
  struct Case {
    const char* name;
    std::string stream;
  };
  const Case kCases[] = {
      {"another stream", "8:12345"},
      {"another file of the same device", other},
      {"the device only", dev},
      {"the inode only", ":" + ino},
      {"trailing text", console + "x"},
      {"a sign", "-" + console},
      {"empty", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv journal("JOURNAL_STREAM", c.stream);
    LogEvent(std::string("[w] ") + c.name, LogKind::Failure);
  }
  std::string expected;
  for (const Case& c : kCases) expected += std::string("[T] [w] ") + c.name + "\n";
  EXPECT_EQ(Console(), expected);
}

// The log writer with standard output on a pipe of the test's own.
class LogWriterTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    // A closed console must end its copy of the log, not the process.
    ::signal(SIGPIPE, SIG_IGN);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end_ = ends[0];
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    LogToFile = true;
    StartLogWriter();
  }
  void TearDown() override {
    StopLogWriter();
    SetLogQueueLimit(0);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    if (read_end_ >= 0) close(read_end_);
    LogTest::TearDown();
  }
  // Logs n numbered lines of about 100 bytes from one thread.
  static void LogNumbered(int from, int n) {
    for (int i = from; i < from + n; ++i) LogEvent("line " + std::to_string(i) + " " + std::string(90, 'x'));
  }
  static std::string Numbered(int i) { return "[T] line " + std::to_string(i) + " " + std::string(90, 'x'); }
  std::vector<std::string> FileLines() {
    std::vector<std::string> lines;
    std::string content = ReadFile(LogPath());
    for (size_t pos = 0; pos < content.size();) {
      const size_t end = content.find("\r\n", pos);
      if (end == std::string::npos) break;
      lines.push_back(content.substr(pos, end - pos));
      pos = end + 2;
    }
    return lines;
  }
  // The test's own console (its file), while standard output is elsewhere.
  int console_fd() const { return saved_; }
  int read_end_ = -1;
  int saved_ = -1;
};

TEST_F(LogWriterTest, ConsoleNeverReadHoldsNoLoggerAndTheFileIsComplete) {
  // Far more than a pipe holds; none of it is ever read.
  constexpr int kLines = 4000;
  LogNumbered(0, kLines);
  FlushLog();
  const std::vector<std::string> lines = FileLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[static_cast<size_t>(i)], Numbered(i)) << i;
  // The console got what fitted, from the start, in whole lines.
  char buf[4096];
  const ssize_t n = ::read(read_end_, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind(Numbered(0) + "\n", 0), 0u);
}

TEST_F(LogWriterTest, ClosedConsoleEndsOnlyTheConsoleCopy) {
  LogNumbered(0, 10);
  FlushLog();
  close(read_end_);
  read_end_ = -1;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([t] { LogNumbered(100 * (t + 1), 50); });
  for (std::thread& t : threads) t.join();
  FlushLog();
  EXPECT_EQ(FileLines().size(), 10u + 4u * 50u);
}

TEST_F(LogWriterTest, LinesBeyondTheQueueAreCountedAndReported) {
  // A log "file" that is a FIFO holds the writer in open() until the test
  // reads it: the queue fills, and the lines beyond it are dropped.
  ASSERT_EQ(::mkfifo(LogPath().c_str(), 0600), 0);
  SetLogQueueLimit(10);
  constexpr int kLines = 100;
  LogNumbered(0, kLines);
  std::string content;
  const int fifo = ::open(LogPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  const std::string note = "[Main] Log lines dropped: ";
  // Bounded: every read waits at most for the writer's next lines.
  for (int i = 0; i < 1000 && content.find("\r\n", content.find(note)) == std::string::npos; ++i) {
    pollfd p{fifo, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fifo, buf, sizeof buf);
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  FlushLog();
  close(fifo);
  // The kept lines are the first ones, in order; the note counts the rest.
  const size_t at = content.find("[T] " + note);
  ASSERT_NE(at, std::string::npos) << content;
  int kept = 0;
  for (size_t pos = 0; pos < at; ++kept) {
    const size_t end = content.find("\r\n", pos);
    ASSERT_EQ(content.substr(pos, end - pos), Numbered(kept));
    pos = end + 2;
  }
  EXPECT_GE(kept, 1);
  EXPECT_LE(kept, 20);  // what the writer took (at most a full queue), and a full queue
  const size_t count_at = at + 4 + note.size();
  EXPECT_EQ(content.substr(count_at, content.find("\r\n", count_at) - count_at),
            std::to_string(kLines - kept));
}

// A full disk under the console costs the lines it refused; once there is
// room again, the following lines are written.
TEST_F(LogWriterTest, FullConsoleTakesTheLinesAfterIt) {
  LogToFile = false;
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_GE(::dup2(full, STDOUT_FILENO), 0);
  ::close(full);
  LogNumbered(0, 3);
  FlushLog();
  ASSERT_GE(::dup2(console_fd(), STDOUT_FILENO), 0);
  LogNumbered(3, 2);
  FlushLog();
  EXPECT_EQ(Console(), Numbered(3) + "\n" + Numbered(4) + "\n");
}

// A line cut short by a failed write (here a file size limit that is
// raised again) is ended before the next one, on the console and in the
// file, with or without the writer; the file's failure is said once.
TEST_F(LogTest, LineCutShortDoesNotRunIntoTheNextOne) {
  for (const bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "writer" : "written at once");
    const std::string console = dir_.path() + "/cut-console.txt";
    fs::remove(LogPath());
    // Standard error on a pipe, which no size limit cuts.
    int errors[2];
    ASSERT_EQ(::pipe(errors), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(errors[1], STDERR_FILENO) < 0)
        ::_exit(2);
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit tight{100, RLIM_INFINITY};
      const rlimit roomy{RLIM_INFINITY, RLIM_INFINITY};
      LogToFile = true;
      if (writer) StartLogWriter();
      try {
        if (::setrlimit(RLIMIT_FSIZE, &tight) != 0) ::_exit(3);
        LogEvent(std::string(150, 'a'));
        LogEvent("lost");
        FlushLog();
        if (::setrlimit(RLIMIT_FSIZE, &roomy) != 0) ::_exit(3);
        LogEvent("next");
        StopLogWriter();
      } catch (const std::exception&) {
        ::_exit(4);
      }
      ::_exit(0);
    }
    ::close(errors[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(errors[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    ::close(errors[0]);
    const std::string cut = "[T] " + std::string(96, 'a');
    EXPECT_EQ(ReadFile(console), cut + "\n[T] next\n");
    EXPECT_EQ(ReadFile(LogPath()), cut + "\r\n[T] next\r\n");
    EXPECT_EQ(said, "[T] [Main] Cannot write log file " + LogPath() + ": " +
                        std::strerror(EFBIG) + "\n");
  }
}

TEST(OneLine, MakesOutsideTextsSafeForOneLine) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case kCases[] = {
      {"a\r\nb", "a b"},    {"a\nb\nc", "a b c"}, {"\r\r", ""},           {"tab\there", "tab?here"},
      {"esc\x1b[2J", "esc?[2J"}, {"del\x7f", "del?"},  {"caf\xC3\xA9", "caf\xC3\xA9"}, {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(OneLine(c.in), c.out);
  }
}

}  // namespace
}  // namespace qv
