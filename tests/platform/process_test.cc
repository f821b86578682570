// Whole-process behaviour: the single-instance guard between real processes,
// the top-level error report with its exit code, and the stop signals.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <utility>

#include "tests/support/core_process.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempFolder;

// Runs the probe program as real child processes and judges it from outside, by its output, its
// exit code and the files it leaves. The line "running" or "armed" is the handshake: a test reads
// it before it starts a rival or sends a signal, so the lock or the handlers are already in place.
// Some folder tests occupy the lock path or the socket name beforehand, to show which of the two
// decides. Reads and waits carry a time limit, so a hung probe shows up as a failure.
constexpr auto kTimeout = 20s;

// Starts the probe in guard mode and expects it to hold the lock.
void ExpectRunning(ChildProcess& p) {
  const auto line = p.ReadLine(kTimeout);
  // A fatal assertion leaves only this helper; the calling test carries on with the failure
  // recorded.
  ASSERT_TRUE(line.has_value()) << "probe did not start";
  EXPECT_EQ(*line, "running\n");
}

// Expects the probe to end at once, silently, with exit code 0.
void ExpectSilentZero(ChildProcess& p) {
  // A copy that wrongly got the lock would sleep for about 60 seconds (600 times 100 ms), so it is
  // still alive when these 20 seconds run out.
  const auto code = p.Wait(kTimeout);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(p.ReadToEnd(1s), "");
}

TEST(SingleInstance, SecondCopyFromTheSamePathEndsSilentlyWithZero) {
  TempFolder dir;
  // The lock goes by the path of the executable, so a copy in a fresh folder keeps this test apart
  // from other probes.
  const std::string exe = dir.CopyExecutable(QV_PLATFORM_PROBE, "a/probe");
  ChildProcess first(exe, {"guard"});
  ExpectRunning(first);
  ChildProcess second(exe, {"guard"});
  ExpectSilentZero(second);
}

// The same program at two paths: both copies must reach "running" while the first is still alive.
TEST(SingleInstance, CopyAtAnotherPathRuns) {
  TempFolder dir;
  ChildProcess first(dir.CopyExecutable(QV_PLATFORM_PROBE, "a/probe"), {"guard"});
  ExpectRunning(first);
  ChildProcess other(dir.CopyExecutable(QV_PLATFORM_PROBE, "b/probe"), {"guard"});
  ExpectRunning(other);
}

// On a case-sensitive file system these are two separate files, so the second copy can only end
// silently if the lock's name ignores letter case.
TEST(SingleInstance, PathsThatDifferOnlyInLetterCaseShareTheLock) {
  TempFolder dir;
  ChildProcess first(dir.CopyExecutable(QV_PLATFORM_PROBE, "Case/Probe"), {"guard"});
  ExpectRunning(first);
  ChildProcess second(dir.CopyExecutable(QV_PLATFORM_PROBE, "case/probe"), {"guard"});
  ExpectSilentZero(second);
}

TEST(SingleInstance, LockDiesWithItsHolder) {
  TempFolder dir;
  const std::string exe = dir.CopyExecutable(QV_PLATFORM_PROBE, "probe");
  {
    ChildProcess first(exe, {"guard"});
    ExpectRunning(first);
    first.Signal(SIGKILL);
    // The end must be awaited before the next copy starts, which could otherwise still find the
    // lock taken.
    const auto code = first.Wait(kTimeout);
    ASSERT_TRUE(code.has_value());
    // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(*code, 128 + SIGKILL);
  }
  ChildProcess again(exe, {"guard"});
  ExpectRunning(again);
}

namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  // A file that cannot be opened reads as empty text; the standard error test relies on this where
  // its probe writes no file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One line of a probe that ends by itself.
std::string ProbeLine(const std::vector<std::string>& args) {
  ChildProcess p(QV_PLATFORM_PROBE, args);
  const std::string out = p.ReadToEnd(kTimeout);
  EXPECT_EQ(p.Wait(kTimeout), std::optional<int>(0)) << out;
  return out;
}

std::string Id(pid_t pid) { return std::to_string(pid) + "\n"; }

TEST(FolderInstance, OneHolderPerFolderWhoseIdOthersReadUntilItDies) {
  TempFolder dir;
  const std::string lock = dir.path() + "/Quorvane.lock";
  fs::create_directory_symlink(dir.path(), dir.path() + "/link");
  fs::create_directory(dir.path() + "/sub");
  {
    ChildProcess first(QV_PLATFORM_PROBE, {"folder", dir.path()});
    ExpectRunning(first);
    // Every spelling of the folder finds the same holder.
    for (const std::string& spelling :
         {dir.path(), dir.path() + "/", dir.path() + "/sub/..", dir.path() + "/link"}) {
      SCOPED_TRACE(spelling);
      EXPECT_EQ(ProbeLine({"folder", spelling}), "held by " + Id(first.pid()));
      EXPECT_EQ(ProbeLine({"holder", spelling}), Id(first.pid()));
    }
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Checked after the rival probes above, so a refused claim must leave the holder's id in the
    // file untouched.
    EXPECT_EQ(ReadText(lock), Id(first.pid()));
    first.Signal(SIGKILL);
    EXPECT_EQ(first.Wait(kTimeout), std::optional<int>(128 + SIGKILL));
  }
  // The id left in the file names nobody now, and the folder is free.
  EXPECT_NE(ReadText(lock), "");
  // The id in the file is no proof of a holder, since the system may give that number to another
  // process later.
  EXPECT_EQ(ProbeLine({"holder", dir.path()}), "0\n");
  ChildProcess again(QV_PLATFORM_PROBE, {"folder", dir.path()});
  ExpectRunning(again);
  EXPECT_EQ(ReadText(lock), Id(again.pid()));
}

// The socket name the guard of folder binds where it cannot use a lock file.
std::string GuardSocketName(const std::string& folder) {
  // The canonical path resolves links and "..", so each spelling of a folder gives one key. Key
  // and name must be formed exactly as the guard forms them, or the squatter would occupy an
  // unrelated name and its tests would prove nothing.
  const std::string key = "folder:" + fs::canonical(folder).string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr);
  // The prefix has 18 characters and the SHA-256 digest adds 64, so the name is 82 long and fits
  // sun_path.
  std::string name = "quorvane-instance-";
  for (unsigned int i = 0; i < len; ++i) {
    name += "0123456789abcdef"[digest[i] >> 4];
    name += "0123456789abcdef"[digest[i] & 15];
  }
  return name;
}

// Binds the abstract socket name for its lifetime, as any local user can.
class Squatter {
 public:
  explicit Squatter(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which on Linux makes the name abstract: no file
    // appears, and the name is free again once the socket is closed.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // The length must be exact, because trailing zero bytes would count as part of an abstract
    // name. For 82 characters it is 2 + 1 + 82 = 85.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
             ::listen(fd_, 8) == 0;
  }
  ~Squatter() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(FolderInstance, SquattedSocketNameNeitherBlocksNorNamesTheHolder) {
  TempFolder dir;
  Squatter squatter(GuardSocketName(dir.path()));
  ASSERT_TRUE(squatter.bound());
  ChildProcess first(QV_PLATFORM_PROBE, {"folder", dir.path()});
  ExpectRunning(first);
  EXPECT_EQ(ProbeLine({"holder", dir.path()}), Id(first.pid()));
  EXPECT_EQ(ProbeLine({"folder", dir.path()}), "held by " + Id(first.pid()));
}

// Where no gateway holds the lock file, a process of another user that took
// the socket's name is not named as the holder (it would be sent the reload
// signal).
TEST(FolderInstance, StrangerHoldingTheSocketNameIsNeverNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  TempFolder dir;
  // The kernel records the effective user when the socket starts listening, so the switch has to
  // cover the squatter's construction. Root is restored before the probe starts.
  ASSERT_EQ(::seteuid(65534), 0);
  Squatter squatter(GuardSocketName(dir.path()));
  ASSERT_EQ(::seteuid(0), 0);
  ASSERT_TRUE(squatter.bound());
  EXPECT_EQ(ProbeLine({"holder", dir.path()}), "0\n");
}

TEST(FolderInstance, FolderThatCannotTakeALockFileFallsBackToTheSocket) {
  struct Case {
    const char* name;
    std::function<void(const std::string& lock)> occupy;
  };
  const Case kCases[] = {
      {"a folder in its place", [](const std::string& lock) { fs::create_directory(lock); }},
      {"a FIFO in its place", [](const std::string& lock) { ::mkfifo(lock.c_str(), 0600); }},
      {"a link in its place, not followed",
       [](const std::string& lock) { fs::create_symlink("elsewhere", lock); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    c.occupy(dir.path() + "/Quorvane.lock");
    ChildProcess first(QV_PLATFORM_PROBE, {"folder", dir.path()});
    ExpectRunning(first);
    EXPECT_EQ(ProbeLine({"folder", dir.path()}), "held by " + Id(first.pid()));
    EXPECT_EQ(ProbeLine({"holder", dir.path()}), Id(first.pid()));
    // Opening the lock path through the dangling link could have created this file.
    EXPECT_FALSE(fs::exists(dir.path() + "/elsewhere"));
  }
}

TEST(TopLevelHandler, EscapingErrorIsReportedWithTypeMessageTraceAndExitCodeOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string head;
  };
  const Case kCases[] = {
      {"line breaks cleaned", {"throw", "a\r\nb"}, "[std::runtime_error] Exception: a b"},
      {"empty message", {"throw", ""}, "[std::runtime_error] Exception: "},
      {"system error", {"throw", "disk", "system"},
       "[std::system_error] Exception: disk: Input/output error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildProcess p(QV_PLATFORM_PROBE, c.args);
    const auto code = p.Wait(kTimeout);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    const std::string out = p.ReadToEnd(1s);
    // The probe does not flush "before", which therefore waits in the stdio buffer of a pipe.
    // Finding it ahead of the report shows that the order of output is kept.
    const std::string expected = "before\n" + c.head + " | Stack trace:\r\n";
    // Fatal, because out.back() below needs text that is not empty.
    ASSERT_EQ(out.substr(0, expected.size()), expected) << out;
    // The trace shows the throw site, which is below main.
    EXPECT_NE(out.find("main"), std::string::npos) << out;
    EXPECT_EQ(out.back(), '\n');
  }
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(TopLevelHandler, ReportGoesToStandardErrorTooButOnceWhenBothAreOneFile) {
  TempFolder dir;
  const std::string errors = dir.path() + "/stderr.txt";
  struct Case {
    const char* name;
    std::string redirect;  // of standard error; standard output is the test's pipe
    size_t on_output;
    size_t on_errors;
  };
  const Case kCases[] = {
      {"standard error a file of its own", "2>'" + errors + "'", 1, 1},
      {"both the same pipe", "2>&1", 1, 0},
  };
  const std::string report = "[std::runtime_error] Exception: oops | Stack trace:\r\n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(errors.c_str());
    // The shell takes the argument after the script as $0, here the probe's path. With exec the
    // probe replaces the shell, so the exit code is its own.
    ChildProcess p("/bin/sh", {"-c", "exec \"$0\" throw oops " + c.redirect, QV_PLATFORM_PROBE});
    EXPECT_EQ(p.Wait(kTimeout), std::optional<int>(1));
    const std::string out = p.ReadToEnd(1s);
    EXPECT_EQ(Count(out, report), c.on_output) << out;
    const std::string err = ReadText(errors);
    EXPECT_EQ(Count(err, report), c.on_errors) << err;
    if (c.on_errors > 0) {
      ASSERT_FALSE(err.empty());
      // The report must open the file, so the "before" line may not reach standard error.
      EXPECT_EQ(err.rfind(report, 0), 0u) << err;
      EXPECT_EQ(err.back(), '\n');
    }
  }
}

TEST(TopLevelHandler, OrderlyEndGivesZeroAndNoOutput) {
  ChildProcess p(QV_PLATFORM_PROBE, {"ok"});
  const auto code = p.Wait(kTimeout);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(p.ReadToEnd(1s), "");
}

TEST(StopSignals, EachSignalOnlyClearsTheFlag) {
  // Left to its default action, each of these signals would kill the probe and show as 128 plus
  // its number, such as 143 for SIGTERM.
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(sig);
    ChildProcess p(QV_PLATFORM_PROBE, {"signal"});
    const auto line = p.ReadLine(kTimeout);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "armed\n");
    p.Signal(sig);
    const auto code = p.Wait(kTimeout);
    ASSERT_TRUE(code.has_value());
    // 0: the loop saw the cleared flag and ended normally.
    EXPECT_EQ(*code, 0);
  }
}

TEST(StopSignals, HangupAndUsr1LeaveRequestsAndBrokenPipeNothing) {
  ChildProcess p(QV_PLATFORM_PROBE, {"requests"});
  ASSERT_EQ(p.ReadLine(kTimeout).value_or(""), "armed\n");
  // Each request is taken once; the process lives on through all of them.
  const std::pair<int, const char*> steps[] = {
      {SIGHUP, "reload\n"}, {SIGPIPE, nullptr}, {SIGUSR1, "statistics\n"}, {SIGHUP, "reload\n"}};
  // SIGPIPE has no answer to wait for; the "statistics" line of the next step shows that the probe
  // survived it.
  for (const auto& [sig, line] : steps) {
    SCOPED_TRACE(sig);
    p.Signal(sig);
    if (line) {
      // Reading the answer before the next signal keeps the steps apart, since pending signals of
      // one kind can merge into one.
      EXPECT_EQ(p.ReadLine(kTimeout).value_or(""), line);
    }
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(kTimeout), std::optional<int>(0));
  // A request taken twice would have left an extra line here.
  EXPECT_EQ(p.ReadToEnd(1s), "");
}

}  // namespace
}  // namespace qv
