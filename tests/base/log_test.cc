// Log lines on the console and in the log file.
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "base/globals.h"
#include "base/user_locale.h"
#include "tests/support/core_process.h"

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

TEST_F(LogTest, UnopenableFileThrowsAfterTheConsoleLineAndIsRetried) {
  LogToFile = true;
  WorkingFolder = dir_.path() + "/missing/";
  EXPECT_THROW(LogEvent("lost"), std::system_error);
  EXPECT_EQ(Console(), "[T] lost\n");
  fs::create_directory(dir_.path() + "/missing");
  LogEvent("kept");
  EXPECT_EQ(ReadFile(dir_.path() + "/missing/Quorvane.log"), "[T] kept\r\n");
}

TEST_F(LogTest, OverlongFileNameIsAnIoError) {
  LogToFile = true;
  WorkingFolder = dir_.path() + "/" + std::string(300, 'x') + "/";
  EXPECT_THROW(LogEvent("x"), std::system_error);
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
