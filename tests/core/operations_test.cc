// A running gateway operated from outside: reload on SIGHUP, one gateway per
// settings folder, changes made while it runs, statistics and stray signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/certificate_files.h"
#include "base/globals.h"
#include "tests/support/cli_fixture.h"
#include "tests/support/net_fixture.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CliTest;
using test::FreePort;
using test::RunningProgram;

// Ends with the newline, so a match means the whole line has arrived. Tests wait for it before
// they connect or send signals, unless they need the gateway still starting.
constexpr const char* kReady = "[Main] Stop servers with following combination: Ctrl+C\n";

std::string Num(uint16_t port) { return std::to_string(port); }

// The empty string at the end becomes a blank line, so sections put together by Join stay apart.
std::vector<std::string> Proxy(const std::string& name, uint16_t port) {
  return {"[" + name + "]", "Type=Proxy", "Host=127.0.0.1", "Port=" + Num(port), "Five=1", ""};
}

std::vector<std::string> Mapper(const std::string& name, uint16_t port, uint16_t target) {
  return {"[" + name + "]", "Type=Mapper", "OwnHost=127.0.0.1", "OwnPort=" + Num(port),
          "MapHost=127.0.0.1", "MapPort=" + Num(target), "UDP=0", ""};
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// True when a SOCKS 5 server answers the greeting on port.
bool SocksAnswers(uint16_t port) {
  // A refused connection and a reply that breaks off both surface as exceptions here. They count
  // as "no", which lets a test assert that a port has been given up.
  try {
    test::TestClient c("127.0.0.1", port);
    // Version 5, one method offered, method 0 (no authentication). The length is given because the
    // last byte is a NUL, which would otherwise end the string early. The expected reply picks
    // method 0.
    c.Send(std::string("\x05\x01\x00", 3));
    return c.RecvExact(2) == std::string("\x05\x00", 2);
  } catch (const std::exception&) {
    return false;
  }
}

// The same executable started in another folder.
std::unique_ptr<RunningProgram> StartIn(const std::string& binary, const std::string& folder,
                                        const std::vector<std::string>& args) {
  // The pointers refer to the caller's strings, which outlive the call to execv. The array is
  // built before the fork, so the child has nothing left to allocate.
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  // Both ends close on exec, but the copies that dup2 makes on 1 and 2 do not carry the flag. The
  // new program thus holds the pipe only as its output and error streams.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The folder changes before execv, so a relative binary path would be looked up from the new
    // folder.
    if (::chdir(folder.c_str()) != 0 || ::dup2(fds[1], 1) < 0 || ::dup2(fds[1], 2) < 0) _exit(127);
    ::execv(binary.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the unflushed stdio buffers
    // that the child copied from the test process.
    _exit(127);
  }
  ::close(fds[1]);
  // The parent has just closed its own writing end; while it stayed open, reading from fds[0]
  // could never reach the end of the output.
  return std::make_unique<RunningProgram>(pid, fds[0]);
}

class OperationsTest : public CliTest {
 protected:
  std::unique_ptr<RunningProgram> StartGateway() {
    auto program = box.Start({"-start"});
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(program->WaitForOutput(kReady, 60s)) << program->output();
    return program;
  }
  // Rewrites the file and sends SIGHUP; true once needle was logged.
  bool Reload(RunningProgram& program, const std::vector<std::string>& items,
              const std::string& needle) {
    UseSettings(items);
    program.Signal(SIGHUP);
    return program.WaitForOutput(needle, 60s);
  }
  // Also checks that SIGINT is an orderly end with exit code 0. The object stays with the caller,
  // and files the gateway wrote can be read afterwards.
  void Stop(std::unique_ptr<RunningProgram>& program) {
    program->Signal(SIGINT);
    EXPECT_EQ(program->Finish(60s).exit_code, 0) << program->output();
  }
};

// One item for each outcome: "tunnel" keeps its settings, "gone" is left out of the second file,
// "moved" keeps its name but gets another port, and "added" is new. That gives the 1 started, 1
// stopped, 1 restarted, 1 unchanged expected below.
TEST_F(OperationsTest, TunnelSurvivesReloadThatAddsChangesAndRemovesOtherItems) {
  test::TestListener target;
  const uint16_t tunnel = FreePort(), gone = FreePort(), moved = FreePort();
  UseSettings(Join({Mapper("tunnel", tunnel, target.port()), Proxy("gone", gone),
                    Proxy("moved", moved)}));
  auto program = StartGateway();
  test::TestClient client("127.0.0.1", tunnel);
  auto server = target.Accept();
  client.Send("ping");
  ASSERT_EQ(server->RecvExact(4), "ping");

  const uint16_t movedTo = FreePort(), added = FreePort();
  // A global setting follows the file too: the log file starts now.
  box.WriteSettings(Join({{"[Quorvane]", "Update=0", "Log=1", ""},
                          Mapper("tunnel", tunnel, target.port()), Proxy("moved", movedTo),
                          Proxy("added", added)}));
  program->Signal(SIGHUP);
  ASSERT_TRUE(program->WaitForOutput(
      "[Main] Settings reloaded: 1 started, 1 stopped, 1 restarted, 1 unchanged\n", 60s))
      << program->output();

  // The tunnel carries on both ways.
  client.Send("more");
  EXPECT_EQ(server->RecvExact(4), "more");
  server->Send("back");
  EXPECT_EQ(client.RecvExact(4), "back");
  // The changed item listens where it now says, the removed one nowhere.
  EXPECT_TRUE(SocksAnswers(movedTo));
  EXPECT_TRUE(SocksAnswers(added));
  EXPECT_FALSE(SocksAnswers(moved));
  EXPECT_FALSE(SocksAnswers(gone));
  EXPECT_NE(box.ReadFile("Quorvane.log").find("[Main] Settings reloaded: "), std::string::npos);
  Stop(program);
}

// Each case starts its own gateway on a good file, spoils the file, sends SIGHUP and then expects
// both the log line and a proxy that still answers.
TEST_F(OperationsTest, BrokenFileLeavesEverythingRunning) {
  const uint16_t port = FreePort();
  struct Case {
    const char* name;
    std::function<void(const test::QuorvaneSandbox&)> breakFile;
    // A std::string because the UTF-16 case puts the sandbox folder into its text at run time.
    std::string logged;
  };
  const Case cases[] = {
      {"unreadable (a folder in its place)",
       [](const test::QuorvaneSandbox& b) {
         // The file has to go first: a folder cannot be created under a name that a file still
         // holds.
         b.Remove("Quorvane.ini");
         fs::create_directory(b.folder() + "Quorvane.ini");
       },
       "[Main] Settings not reloaded: "},
      {"missing", [](const test::QuorvaneSandbox& b) { b.Remove("Quorvane.ini"); },
       "[Main] Settings not reloaded: Quorvane.ini does not exist\n"},
      {"no section at all",
       [](const test::QuorvaneSandbox& b) { b.WriteFile("Quorvane.ini", "garbage\x01\x02"); },
       "[Main] Settings not reloaded: Quorvane.ini holds no section\n"},
      {"UTF-16 text",
       [](const test::QuorvaneSandbox& b) {
         // Byte order mark FF FE, then "[s]" with two bytes to a character: 2 + 3 * 2 = 8. Without
         // the length the string would end at the first NUL.
         b.WriteFile("Quorvane.ini", std::string("\xFF\xFE[\0s\0]\0", 8));
       },
       "[Main] Settings not reloaded: " + box.folder() +
           "Quorvane.ini is UTF-16 text; it must be UTF-8\n"},
      {"the item's own section no longer loads",
       [port](const test::QuorvaneSandbox& b) {
         // The port gets a letter behind its digits, such as 1080x. The section is still there but
         // its value is no number, and the running item has to be counted as unchanged rather than
         // stopped.
         b.WriteSettings({"[Quorvane]", "Update=0", "", "[socks]", "Type=Proxy",
                          "Host=127.0.0.1", "Port=" + Num(port) + "x"});
       },
       "[Main] Settings reloaded: 0 started, 0 stopped, 0 restarted, 1 unchanged\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The first case leaves a folder under this name, which would keep UseSettings from writing
    // the file. The error_code overload reports failure without throwing.
    fs::remove_all(box.folder() + "Quorvane.ini", ec);
    UseSettings(Proxy("socks", port));
    auto program = StartGateway();
    c.breakFile(box);
    program->Signal(SIGHUP);
    EXPECT_TRUE(program->WaitForOutput(c.logged, 60s)) << program->output();
    EXPECT_TRUE(SocksAnswers(port));
    Stop(program);
  }
}

// A log rotated by renaming (logrotate without copytruncate): the reload
// writes on in a new file of the old name.
TEST_F(OperationsTest, ReloadReopensTheLogFile) {
  box.WriteSettings(Join({{"[Quorvane]", "Update=0", "Log=1", ""}, Proxy("socks", FreePort())}));
  auto program = StartGateway();
  // Renaming does not affect a file that is already open: until the reload, the gateway's log
  // lines go on into Quorvane.log.1.
  ASSERT_EQ(::rename((box.folder() + "Quorvane.log").c_str(),
                     (box.folder() + "Quorvane.log.1").c_str()),
            0);
  program->Signal(SIGHUP);
  // Stopping before this line appears could put the "Stopped" entry into the old file and spoil
  // the last check.
  ASSERT_TRUE(program->WaitForOutput("[Main] Settings reloaded: ", 60s)) << program->output();
  Stop(program);
  const std::string rotated = box.ReadFile("Quorvane.log.1");
  EXPECT_NE(rotated.find("[socks] Started\r\n"), std::string::npos) << rotated;
  // The reload's own summary must be missing here, so the switch to the new file has to come
  // before that line is logged.
  EXPECT_EQ(rotated.find("[Main] Settings reloaded: "), std::string::npos) << rotated;
  ASSERT_TRUE(box.Exists("Quorvane.log"));
  const std::string fresh = box.ReadFile("Quorvane.log");
  EXPECT_NE(fresh.find("[Main] Settings reloaded: "), std::string::npos) << fresh;
  // Written at shutdown, well after the reload, so it shows that later lines go to the new file
  // too.
  EXPECT_NE(fresh.find("[socks] Stopped\r\n"), std::string::npos) << fresh;
}

TEST_F(OperationsTest, SecondStartInTheSameFolderExitsWithOne) {
  UseSettings(Proxy("socks", FreePort()));
  auto program = StartGateway();
  const test::RunResult second = box.Run({"-start"});
  EXPECT_EQ(second.exit_code, 1);
  // A log line like every other: its time-stamp is there to strip.
  EXPECT_NE(second.errorText(), second.errors);
  const std::string errors = second.errorText();
  const std::string head = "[Main] Already running in this folder: process ";
  // rfind with position 0 matches only at the very start, so this is a "starts with" test. It has
  // to hold before the process number is cut out behind the head.
  ASSERT_EQ(errors.rfind(head, 0), 0u) << second.errors;
  // stol reads the digits and stops at the first other character, so whatever follows the number
  // does no harm.
  const pid_t holder = static_cast<pid_t>(std::stol(errors.substr(head.size())));
  // Signal 0 delivers nothing; kill only checks that the process exists and may be signalled.
  EXPECT_EQ(::kill(holder, 0), 0);  // a live process: the first gateway
  // Read-only actions still work.
  EXPECT_NE(box.Run({"-list", "proxy"}).text().find("socks | 127.0.0.1:"), std::string::npos);
  EXPECT_NE(box.Run({"-version"}).text().find("Quorvane 0.0.5.1"), std::string::npos);
  Stop(program);
}

TEST_F(OperationsTest, TwoFoldersRunSideBySide) {
  const uint16_t first = FreePort(), second = FreePort();
  UseSettings(Proxy("one", first));
  const std::string other = box.folder() + "other/";
  fs::create_directory(other);
  test::WriteFileText(other + "Quorvane.ini",
                      test::CrLfLines(Join({{"[Quorvane]", "Update=0", ""}, Proxy("two", second)})));
  auto a = StartGateway();
  auto b = StartIn(box.binary(), other, {"-start"});
  ASSERT_TRUE(b->WaitForOutput(kReady, 60s)) << b->output();
  EXPECT_TRUE(SocksAnswers(first));
  EXPECT_TRUE(SocksAnswers(second));
  // The two gateways are ended by different signals, SIGTERM here and SIGINT in Stop; both must
  // lead to exit code 0.
  b->Signal(SIGTERM);
  EXPECT_EQ(b->Finish(60s).exit_code, 0);
  Stop(a);
}

// The test sends no SIGHUP itself: the -new run has to find the gateway and ask for the reload.
// "first" then counts as unchanged and "second" as started.
TEST_F(OperationsTest, NewItemWhileRunningTakesEffectLive) {
  UseSettings(Proxy("first", FreePort()));
  auto program = StartGateway();
  const uint16_t port = FreePort();
  const test::RunResult added =
      box.Run({"-new", "proxy", "-name", "second", "-host", "127.0.0.1", "-port", Num(port),
               "-prot", "socks5"});
  EXPECT_EQ(added.exit_code, 0);
  EXPECT_NE(added.text().find("[Main] Running gateway asked to reload: process "),
            std::string::npos)
      << added.output;
  ASSERT_TRUE(program->WaitForOutput(
      "[Main] Settings reloaded: 1 started, 0 stopped, 0 restarted, 1 unchanged\n", 60s))
      << program->output();
  EXPECT_TRUE(SocksAnswers(port));
  Stop(program);
}

TEST_F(OperationsTest, StatisticsOnUsr1AndBrokenPipeSignalIgnored) {
  test::TestListener target;
  const uint16_t tunnel = FreePort();
  UseSettings(Join({Mapper("tunnel", tunnel, target.port()), Proxy("idle", FreePort())}));
  auto program = StartGateway();
  {
    // A session that has ended: its bytes are all counted once it is gone.
    test::TestClient client("127.0.0.1", tunnel);
    auto server = target.Accept();
    client.Send("ping");
    ASSERT_EQ(server->RecvExact(4), "ping");
    // Six bytes down against four up, so counters that were swapped would show in the statistics.
    server->Send("answer");
    ASSERT_EQ(client.RecvExact(6), "answer");
  }
  // Without this wait the first session might still be counted as open, giving 2 connections now
  // instead of 1.
  ASSERT_TRUE(program->WaitForOutput("[tunnel] Disconnected", 60s)) << program->output();
  // A second session that stays silent until the statistics are out: 1 now, 2 in total, and still
  // 4 bytes up and 6 down.
  test::TestClient client("127.0.0.1", tunnel);
  auto server = target.Accept();
  // A stray SIGPIPE ends nothing.
  program->Signal(SIGPIPE);
  program->Signal(SIGUSR1);
  // Bytes each way: up from the client, down to it.
  EXPECT_TRUE(program->WaitForOutput(
      "[tunnel] Statistics: 1 connections now, 2 in total, 0 dropped, 4 bytes up, 6 bytes "
      "down\n",
      60s))
      << program->output();
  EXPECT_TRUE(program->WaitForOutput(
      "[idle] Statistics: 0 connections now, 0 in total, 0 dropped, 0 bytes up, 0 bytes down\n",
      60s))
      << program->output();
  // Sent only after the statistics were seen, so these 4 bytes cannot enter the expected count.
  // The session has to outlive both signals.
  client.Send("more");
  EXPECT_EQ(server->RecvExact(4), "more");
  Stop(program);
}

// The writing end of the FIFO at path, opened once a reader has opened it;
// -1 when none does within timeout.
int OpenWhenRead(const std::string& path, std::chrono::seconds timeout) {
  // Opening a FIFO for writing blocks until someone opens it for reading, so it runs on a thread
  // of its own. The future's destructor waits for that thread, hence the open must be released
  // before every return.
  auto opened = std::async(std::launch::async,
                           [path] { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC); });
  if (opened.wait_for(timeout) == std::future_status::ready) return opened.get();
  // Plays the reader itself, so that the waiting open returns.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Returns now, as a reader exists: the non-blocking one above, or a gateway that came just after
  // the time-out. Either way the descriptor is closed and the result stays -1.
  const int writer = opened.get();
  if (writer >= 0) ::close(writer);
  if (reader >= 0) ::close(reader);
  return -1;
}

// Requests that come while -start is still starting: its certificate file is
// a FIFO that the test fills only after the request, so the gateway is held
// after claiming its folder (other runs already find it) and before its
// items run.
TEST_F(OperationsTest, RequestsDuringStartUpWaitForTheMainLoop) {
  ::signal(SIGPIPE, SIG_IGN);  // a gateway that died leaves the FIFO without reader
  struct Case {
    const char* name;
    std::function<void(test::QuorvaneSandbox&, RunningProgram&)> request;
    std::string logged;  // once started
    bool stops;          // the request ends the gateway
  };
  const Case cases[] = {
      {"a change asks for a reload",
       [](test::QuorvaneSandbox& b, RunningProgram&) {
         // The new limit changes the item's settings, which is why the reload expected below
         // counts one restart. That restart reads the certificate again.
         const test::RunResult edited = b.Run({"-edit", "proxy", "-name", "tls", "-limit", "5"});
         EXPECT_EQ(edited.exit_code, 0) << edited.output;
         EXPECT_NE(edited.text().find("[Main] Running gateway asked to reload: process "),
                   std::string::npos)
             << edited.output;
       },
       "[Main] Settings reloaded: 0 started, 0 stopped, 1 restarted, 0 unchanged\n", false},
      {"statistics", [](test::QuorvaneSandbox&, RunningProgram& p) { p.Signal(SIGUSR1); },
       "[tls] Statistics: 0 connections now", false},
      {"SIGTERM", [](test::QuorvaneSandbox&, RunningProgram& p) { p.Signal(SIGTERM); },
       "[tls] Stopped\n", true},
      {"SIGINT", [](test::QuorvaneSandbox&, RunningProgram& p) { p.Signal(SIGINT); },
       "[tls] Stopped\n", true},
  };
  // A valid certificate and key, made once.
  WorkingFolder = box.folder();
  // Holds back what is printed while the certificate is made. WorkingFolder is set just for this
  // call and cleared again after it.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(CreateCertificateFiles());
  testing::internal::GetCapturedStdout();
  WorkingFolder.clear();
  // Kept in memory because each pass of the loop removes the file and puts a FIFO in its place.
  const std::string pem = box.ReadFile("Quorvane.crt");
  const std::string cert = box.folder() + "Quorvane.crt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseSettings({"[tls]", "Type=Proxy", "Host=127.0.0.1", "Port=" + Num(FreePort()), "Five=1",
                 "Secure=3"});
    // mkfifo fails on a name that exists, and both the first certificate and the file renamed into
    // place by the previous case use this one.
    box.Remove("Quorvane.crt");
    ASSERT_EQ(::mkfifo(cert.c_str(), 0600), 0);
    // Not StartGateway: that waits for the ready line, which cannot come while start-up is held at
    // the FIFO.
    auto program = box.Start({"-start"});
    // Success means the gateway has opened its certificate and now waits for the bytes, which is
    // the moment the requests are meant to hit.
    const int fifo = OpenWhenRead(cert, 60s);
    ASSERT_GE(fifo, 0) << program->output();
    // Later readers (a restart) find the certificate as a file again.
    box.WriteFile("Quorvane.crt.new", pem);
    // The rename swaps only the name. The gateway and the test still hold the FIFO open, so the
    // bytes written below reach the start that is waiting.
    ASSERT_EQ(::rename((cert + ".new").c_str(), cert.c_str()), 0);
    c.request(box, *program);
    // Start-up goes on only now.
    EXPECT_EQ(::write(fifo, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
    ::close(fifo);
    EXPECT_TRUE(program->WaitForOutput(c.logged, 60s)) << program->output();
    // A request that stops the gateway needs no further signal; its exit code is checked directly.
    if (c.stops) {
      EXPECT_EQ(program->Finish(60s).exit_code, 0) << program->output();
    } else {
      Stop(program);
    }
  }
}

// Plays the service manager's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    // Datagrams keep message borders, so one recv yields one notification and two sent in a row do
    // not run together.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // bind creates the socket file itself, so nothing may exist at path yet.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot bind " + path);
    }
    // Sixty seconds, set as the receive time-out, so that a notification that never comes fails
    // the test instead of hanging it.
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { ::close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor a second time.
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  // The next message, "" after the time-out.
  std::string Next() {
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
};

// The messages are checked in the order they arrive: ready, reloading, ready again, stopping. Each
// Next() takes one off the queue, so an extra or missing message shifts all later checks.
TEST_F(OperationsTest, ServiceManagerHearsReadyReloadingAndStopping) {
  UseSettings(Proxy("socks", FreePort()));
  const std::string path = box.folder() + "notify";
  // Bound before the gateway starts, so that its first message already finds a receiver.
  NotifySocket manager(path);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  // The child inherits the environment at its start; the variable is removed again right after, so
  // later programs do not report to this socket.
  auto program = box.Start({"-start"});
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(manager.Next(), "READY=1");
  EXPECT_TRUE(program->WaitForOutput(kReady, 60s));
  program->Signal(SIGHUP);
  // Only the beginning is compared, since the clock value behind it differs from run to run.
  EXPECT_EQ(manager.Next().rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u);
  EXPECT_EQ(manager.Next(), "READY=1");
  program->Signal(SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  EXPECT_EQ(program->Finish(60s).exit_code, 0);
}

}  // namespace
}  // namespace qv
