// The started program under conditions it does not choose: a console that
// is never read or goes away, and a descriptor limit that runs out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cli_fixture.h"
#include "tests/support/net_fixture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::CliTest;
using test::FreePort;

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class HostileRunTest : public CliTest {
 protected:
  // A SOCKS item with every line switched on, so that clients log a lot.
  std::unique_ptr<test::RunningProgram> StartSocks(const std::vector<std::string>& extra = {}) {
    port_ = FreePort();
    std::vector<std::string> lines = {"[Quorvane]", "Update=0", "Log=1", "Error=1"};
    lines.insert(lines.end(), extra.begin(), extra.end());
    lines.insert(lines.end(), {"", "[socks]", "Type=Proxy", "Host=127.0.0.1",
                               "Port=" + std::to_string(port_), "Queue=128", "Five=1",
                               "Four=1"});
    box.WriteSettings(lines);
    auto program = box.Start({"-start"});
    // The log file tells when it is ready, without reading the console.
    EXPECT_TRUE(test::WaitUntil([&] { return LogFile().find("Ctrl+C") != std::string::npos; }, 60000))
        << LogFile();
    return program;
  }
  std::string LogFile() const { return box.Exists("Quorvane.log") ? box.ReadFile("Quorvane.log") : ""; }
  // Standard error of the programs started since ClearErrors.
  std::string Errors() const { return test::ReadFileText(box.folder() + "../stderr.txt"); }
  void ClearErrors() const { std::filesystem::remove(box.folder() + "../stderr.txt"); }
  // Runs a shell command line in the working folder, "$Q" naming the
  // program; its exit code.
  int Shell(const std::string& line) const {
    return test::RunCommand("cd '" + box.folder() + "' && Q='" + box.binary() + "' && " + line)
        .exit_code;
  }
  // One SOCKS 5 greeting answered; false when the item did not answer.
  bool Greet() {
    try {
      test::TestClient client("127.0.0.1", port_, 10000);
      client.Send(std::string("\x05\x01\x00", 3));
      return client.RecvExact(2) == std::string("\x05\x00", 2);
    } catch (const std::exception&) {
      return false;
    }
  }
  uint16_t port_ = 0;
};

TEST_F(HostileRunTest, ConsoleNeverReadHoldsNoConnectionAndTheFileIsComplete) {
  auto program = StartSocks();
  // Three lines a client, far more than a pipe holds, and nobody reads it.
  constexpr int kClients = 600;
  int served = 0;
  for (int i = 0; i < kClients; ++i) served += Greet() ? 1 : 0;
  EXPECT_EQ(served, kClients);
  // Every line reaches the file while the console stays full.
  EXPECT_TRUE(test::WaitUntil([&] {
    return Count(LogFile(), "] [socks] Disconnected: ") == static_cast<size_t>(kClients);
  }, 30000));
  program->Signal(SIGINT);
  const test::RunResult end = program->Finish(60s);
  EXPECT_EQ(end.exit_code, 0);
  const std::string file = LogFile();
  EXPECT_EQ(Count(file, "] [socks] Connected: "), static_cast<size_t>(kClients));
  EXPECT_NE(file.find("] [socks] Stopped\r\n"), std::string::npos);
}

TEST_F(HostileRunTest, ConsoleGoneEndsOnlyTheConsoleCopy) {
  auto program = StartSocks();
  program->CloseOutput();
  constexpr int kClients = 50;
  int served = 0;
  for (int i = 0; i < kClients; ++i) served += Greet() ? 1 : 0;
  EXPECT_EQ(served, kClients);
  program->Signal(SIGINT);
  const test::RunResult end = program->Finish(60s);
  EXPECT_EQ(end.exit_code, 0);
  const std::string file = LogFile();
  EXPECT_EQ(Count(file, "] [socks] Connected: "), static_cast<size_t>(kClients));
  EXPECT_NE(file.find("] [socks] Stopped\r\n"), std::string::npos);
}

// A log file that cannot be opened stops no action, not even the one that
// turns the log off: it is said once, on standard error.
TEST_F(HostileRunTest, UnwritableLogFileIsSaidOnceAndTheActionRuns) {
  const uint16_t port = FreePort();
  box.WriteSettings({"[Quorvane]", "Update=0", "Log=1", "", "[socks]", "Type=Proxy",
                     "Host=127.0.0.1", "Port=" + std::to_string(port)});
  std::filesystem::create_directory(box.folder() + "Quorvane.log");
  const std::string said =
      "[Main] Cannot open log file " + box.folder() + "Quorvane.log: Is a directory\n";

  const test::RunResult list = box.Run({"-list"});
  EXPECT_EQ(list.exit_code, 0) << list.output << list.errors;
  EXPECT_NE(list.text().find("socks"), std::string::npos) << list.output;
  EXPECT_EQ(list.errorText(), said);

  ClearErrors();
  auto program = box.Start({"-start"});
  EXPECT_TRUE(program->WaitForOutput("Ctrl+C", 60s)) << program->output();
  program->Signal(SIGINT);
  const test::RunResult end = program->Finish(60s);
  EXPECT_EQ(end.exit_code, 0) << end.output;
  EXPECT_NE(end.text().find("[socks] Stopped"), std::string::npos) << end.output;
  EXPECT_EQ(test::StripStamps(Errors()), said);

  const test::RunResult off = box.Run({"-config", "log", "-value", "0"});
  EXPECT_EQ(off.exit_code, 0) << off.output << off.errors;
  EXPECT_EQ(off.errorText(), said);
  EXPECT_NE(box.Settings().find("\r\nLog=0\r\n"), std::string::npos) << box.Settings();
}

// Output nobody takes: a reader that leaves ends the output quietly; a
// closed descriptor is /dev/null to the program (so that no file it opens
// becomes standard error); a full disk fails the action with one line.
TEST_F(HostileRunTest, OutputNobodyTakesEndsQuietly) {
  // A listing far longer than a pipe holds.
  std::vector<std::string> lines = {"[Quorvane]", "Update=0"};
  for (int i = 0; i < 1500; ++i) {
    lines.insert(lines.end(), {"[rule" + std::to_string(i) + std::string(60, 'x') + "]",
                               "Type=Access", "OwnHost=0.0.0.0", "OwnPort=0",
                               "RemHost=10.0.0.1", "RemPort=0"});
  }
  box.WriteSettings(lines);
  ClearErrors();
  auto program = box.Start({"-list"});
  program->CloseOutput();
  const test::RunResult gone = program->Finish(60s);
  EXPECT_EQ(gone.exit_code, 0);
  EXPECT_EQ(Errors(), "");

  box.WriteSettings({"[Quorvane]", "Update=0", "", "[http]", "Type=Proxy", "Host=127.0.0.1",
                     "Port=1", "Limit=0"});
  struct Case {
    const char* name;
    std::string line;
    int exit_code;
    const char* saved;  // in the settings file afterwards
  };
  const Case kCases[] = {
      {"standard output closed", "\"$Q\" -list >&- 2>errors.txt", 0, "Limit=0"},
      {"standard error closed, output full",
       "\"$Q\" -edit proxy -name http -limit 3 >/dev/full 2>&-", 1, "Limit=3"},
      {"every standard descriptor closed", "\"$Q\" -edit proxy -name http -limit 4 <&- >&- 2>&-",
       0, "Limit=4"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shell(c.line), c.exit_code);
    EXPECT_NE(box.Settings().find(std::string("\r\n") + c.saved + "\r\n"), std::string::npos);
    EXPECT_EQ(box.ReadFile("Quorvane.ini.lock"), "");
  }
  EXPECT_EQ(box.ReadFile("errors.txt"), "");

  // Said in one line, to standard error.
  EXPECT_EQ(Shell("\"$Q\" -list >/dev/full 2>errors.txt"), 1);
  EXPECT_EQ(test::StripStamps(box.ReadFile("errors.txt")),
            "[Main] Cannot write to standard output: No space left on device\n");
}

// A settings file that cannot be read ends the action with one line.
TEST_F(HostileRunTest, UnreadableSettingsFileIsOneLine) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* said;
  };
  const Case kCases[] = {
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); },
       "Cannot read %: Is a directory"},
      {"a link to itself", [](const std::string& p) { std::filesystem::create_symlink(p, p); },
       "Cannot open %: Too many levels of symbolic links"},
  };
  const std::string path = box.folder() + "Quorvane.ini";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    c.make(path);
    std::string said = c.said;
    said.replace(said.find('%'), 1, path);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-list"}, {"-config", "error", "-value", "1"}}) {
      const test::RunResult r = box.Run(args);
      EXPECT_EQ(r.exit_code, 1) << r.output;
      EXPECT_EQ(r.errorText(), "[Main] " + said + "\n");
      EXPECT_EQ(r.output.find("Exception"), std::string::npos) << r.output;
    }
  }
  std::filesystem::remove_all(path);
}

// The "Max open files" soft and hard limits of a process.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST_F(HostileRunTest, StartRaisesTheDescriptorLimitAndOutlivesItsExhaustion) {
  // A low soft limit, inherited by the program, which raises it to the hard one.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 256) GTEST_SKIP() << "hard descriptor limit too low";
  rlimit low = saved;
  low.rlim_cur = 128;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto program = StartSocks({"Handshake=60"});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  const auto limits = OpenFileLimits(program->pid());
  EXPECT_EQ(limits.first, limits.second);
  EXPECT_NE(limits.first, "128");

  // Now a soft limit that silent clients can use up (the hard one stays, so
  // that the test can give the descriptors back at the end).
  rlimit tight{64, saved.rlim_max};
  ASSERT_EQ(prlimit(program->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<std::unique_ptr<test::TestClient>> silent;
  for (int i = 0; i < 80; ++i)
    silent.push_back(std::make_unique<test::TestClient>("127.0.0.1", port_, 10000));
  // Out of descriptors, the program waits; freed ones bring it back.
  silent.clear();
  EXPECT_TRUE(test::WaitUntil([&] { return Greet(); }, 30000));
  // The sanitizers of a test build need spare descriptors of their own at
  // the end: give them back before the stop.
  const rlimit roomy{saved.rlim_max, saved.rlim_max};
  ASSERT_EQ(prlimit(program->pid(), RLIMIT_NOFILE, &roomy, nullptr), 0);
  program->Signal(SIGINT);
  const test::RunResult end = program->Finish(60s);
  EXPECT_EQ(end.exit_code, 0) << end.output << test::ReadFileText(box.folder() + "../stderr.txt");
}

}  // namespace
}  // namespace qv
