// Program runs for the command-line tests.
#include "tests/support/cli_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "tests/support/net_fixture.h"

#ifndef QV_BINARY
#error "QV_BINARY names the built program"
#endif

namespace qv::test {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Works line by line because the pattern is anchored at the start of its input. The bracket may
// hold only digits, blanks and a few signs, so "[2024-01-02 10:00:00] [Main] Settings loaded"
// loses its stamp but keeps "[Main]". Each line is given a line feed, even a last one that had
// none.
std::string StripStamps(const std::string& output) {
  static const std::regex stamp(R"(^\[[0-9 :.\-/]*\] )");
  std::istringstream in(output);
  std::string out;
  std::string line;
  while (std::getline(in, line)) out += std::regex_replace(line, stamp, "") + "\n";
  return out;
}

std::string ExpectedHelp() {
  return "Quorvane 0.0.5.1 x86\n"
         "\n"
         "[*] Available actions:\n"
         "\n"
         "-new <type> - New item for: [proxy, mapper, domain, access]\n"
         "-edit <type> - Edit item for: [proxy, mapper, domain, access]\n"
         "-list [type] - List items for: [proxy, mapper, domain, access]\n"
         "-delete <type> - Delete item for: [proxy, mapper, domain, access]\n"
         "-start - Start all servers\n"
         "-config -value [value] - Show and set settings\n"
         "-version - Show version\n"
         "-help - Show help\n"
         "\n"
         "[*] Available options:\n"
         "\n"
         "-name <name> - Item name for: [proxy, mapper, domain, access]\n"
         "-host <host> - Listening IP address for: [proxy, mapper, access]\n"
         "-port <port> - Listening port for: [proxy, mapper, access]\n"
         "-remhost <host> - Remote IP address or domain for: [mapper, access]\n"
         "-remport <port> - Remote port for: [mapper, access]\n"
         "-prot <prot> - Protocol for: [proxy: https, socks, socks5, socks4], [mapper: tcp, "
         "udp, both], [domain: ipv4, ipv6]\n"
         "-user [user] - Authorization username for: [proxy]\n"
         "-pass [pass] - Authorization password for: [proxy]\n"
         "-secure [vers] - Connection encryption for: [proxy, mapper: none, tls10, tls11, "
         "tls12, tls13]\n"
         "-buffer [size] - Write buffer size in KB for: [proxy, mapper]\n"
         "-queue [count] - Listening queue limit for: [proxy, mapper]\n"
         "-limit [count] - Concurrent connections limit for: [proxy, mapper]\n"
         "-wait [time] - Socket timeout in seconds for: [proxy, mapper, domain]\n"
         "-enable [1/0] - Enable or disable item for: [proxy, mapper, domain, access]\n"
         "-allow [1/0] - Allow or deny action for: [access]\n"
         "-target [1/0] - Match the destination of proxy requests, not the peer, for: "
         "[access]\n"
         "-before <name> - Place the rule before rule <name> for: [access]\n"
         "-noauth - Remove the authorization username and password for: [proxy]\n"
         "-h, -?, --help - Show help; -V, --version - Show version\n"
         "--<switch> - Every switch also takes two dashes: --new, --name, ...\n"
         "\n"
         "Settings file keys: see the README (Quorvane.ini)\n";
}

// ---- RunningProgram ----

RunningProgram::~RunningProgram() {
  // Finish sets pid_ to -1 once it has reaped the process, so this kills and reaps only a program
  // that was never finished.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Does at most one poll and one read. True means the caller may go on, even if an interrupted call
// brought no bytes; false means the deadline passed, the poll failed or the output ended. Only the
// last sets eof_, which Finish uses to tell the cases apart.
bool RunningProgram::ReadSome(steady_clock::time_point deadline) {
  if (eof_) return false;
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
  // A remainder below one millisecond is cut to 0 and counts as expired. A negative one must not
  // reach poll, which would take it as waiting without limit.
  if (left.count() <= 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char buffer[4096];
  const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  output_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool RunningProgram::WaitForOutput(const std::string& needle, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  // Searches all output gathered so far, so a text that arrived during an earlier wait is found at
  // once and one split across two reads is still seen.
  while (output_.find(needle) == std::string::npos) {
    if (!ReadSome(deadline)) return false;
  }
  return true;
}

void RunningProgram::Signal(int sig) {
  // The check matters after Finish: kill with -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

void RunningProgram::CloseOutput() {
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
  // Keeps ReadSome from polling the closed descriptor, while the -1 in out_fd_ sends Finish down
  // its exit-only path.
  eof_ = true;
}

// Call it once for each program: it leaves pid_ at -1, and waitpid would take that to mean any
// child of the test process.
RunResult RunningProgram::Finish(milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  if (out_fd_ < 0) {
    // No output to wait on: look for the exit itself, bounded.
    int status = 0;
    pid_t done = 0;
    // With WNOHANG, waitpid gives 0 while the program runs, so the condition holds once it is
    // reaped or the call fails; done keeps the last answer.
    WaitUntil([&] { return (done = ::waitpid(pid_, &status, WNOHANG)) != 0; },
              static_cast<int>(timeout.count()));
    RunResult result;
    result.output = output_;
    if (done == pid_) {
      // A program ended by SIGTERM, signal 15, is reported as 143. When the time ran out, the
      // other branch leaves exit_code at -1.
      result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return result;
  }
  while (ReadSome(deadline)) {
  }
  RunResult result;
  // Reading stopped without reaching end of output, so the process is killed and exit_code keeps
  // its initial -1.
  if (!eof_) {  // still writing: it did not end in time
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    result.output = output_;
    return result;
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.output = output_;
  return result;
}

// ---- QuorvaneSandbox ----

QuorvaneSandbox::QuorvaneSandbox() {
  std::string pattern = (fs::temp_directory_path() / "qv-cli-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  fs::create_directories(root_ + "/bin");
  fs::create_directories(root_ + "/work");
  binary_ = root_ + "/bin/quorvane";
  work_ = root_ + "/work/";
  fs::copy_file(QV_BINARY, binary_);
  fs::permissions(binary_, fs::perms::owner_all, fs::perm_options::add);
}

QuorvaneSandbox::~QuorvaneSandbox() {
  // The error_code form of remove_all reports a failed removal through ec rather than by a
  // filesystem exception, which must not leave a destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void QuorvaneSandbox::WriteFile(const std::string& name, const std::string& bytes) const {
  std::ofstream out(work_ + name, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that cannot be opened reads as empty text; use Exists to tell it from an empty file.
std::string QuorvaneSandbox::ReadFile(const std::string& name) const {
  std::ifstream in(work_ + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool QuorvaneSandbox::Exists(const std::string& name) const { return fs::exists(work_ + name); }

void QuorvaneSandbox::Remove(const std::string& name) const {
  std::error_code ec;
  fs::remove(work_ + name, ec);
}

void QuorvaneSandbox::WriteSettings(const std::vector<std::string>& lines) const {
  WriteFile("Quorvane.ini", CrLfLines(lines));
}

std::unique_ptr<RunningProgram> QuorvaneSandbox::Start(const std::vector<std::string>& args) const {
  // The argument array and the error path are built before the fork because allocating memory is
  // not async-signal-safe in the child. The pointers borrow from binary_ and args, which outlive
  // the exec call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary_.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string errors = root_ + "/stderr.txt";

  int pipe_fds[2];
  // Both pipe ends close on exec, but the copy that dup2 puts on descriptor 1 stays open. With the
  // parent's write end closed as well, end of output arrives when the program lets go of its
  // standard output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int in = ::open("/dev/null", O_RDONLY);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // A failed setup step ends the child with 127, as a failed exec does, and Finish reports that
    // as the exit code.
    if (in < 0 || err < 0 || ::chdir(work_.c_str()) != 0 || ::dup2(in, 0) < 0 ||
        ::dup2(pipe_fds[1], 1) < 0 || ::dup2(err, 2) < 0) {
      ::_exit(127);
    }
    ::execv(binary_.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The returned object takes over both the process and the read end of the pipe.
  return std::make_unique<RunningProgram>(pid, pipe_fds[0]);
}

std::string CrLfLines(const std::vector<std::string>& lines) {
  std::string bytes;
  // The lines "a" and "b" become "a\r\nb\r\n"; an empty list gives empty text.
  for (const std::string& line : lines) bytes += line + "\r\n";
  return bytes;
}

void CliTest::UseSettings(const std::vector<std::string>& itemLines) {
  // The empty entry puts a blank line between the global section and the items.
  std::vector<std::string> lines = {"[Quorvane]", "Update=0", ""};
  lines.insert(lines.end(), itemLines.begin(), itemLines.end());
  box.WriteSettings(lines);
}

std::string CliTest::Run(const std::vector<std::string>& args) {
  const RunResult result = box.Run(args);
  // EXPECT rather than ASSERT lets the function go on and return the text after a mismatch, as a
  // value-returning function must.
  EXPECT_EQ(result.exit_code, 0) << result.output << result.errors;
  EXPECT_EQ(result.errors, "");
  return result.text();
}

std::string CliTest::Fail(const std::vector<std::string>& args) {
  const RunResult result = box.Run(args);
  EXPECT_EQ(result.exit_code, 1) << result.output << result.errors;
  EXPECT_NE(result.errors, "") << "a failure is reported on standard error";
  // Standard error always follows standard output here, whatever order the program wrote them in.
  return result.text() + result.errorText();
}

std::string CliTest::Usage(const std::vector<std::string>& args) {
  const RunResult result = box.Run(args);
  EXPECT_EQ(result.exit_code, 2) << result.output << result.errors;
  EXPECT_EQ(result.errors, "");
  return result.text();
}

RunResult QuorvaneSandbox::Run(const std::vector<std::string>& args, milliseconds timeout) const {
  // Each run's standard error on its own.
  std::error_code ec;
  // Start opens this file for appending, so text from an earlier run would otherwise be counted as
  // this one's. A missing file is no error.
  fs::remove(root_ + "/stderr.txt", ec);
  // The temporary program object lives until this statement ends; by then Finish has reaped the
  // process, so its destructor only closes the pipe. The error file is read afterwards, when the
  // run is over.
  RunResult result = Start(args)->Finish(timeout);
  std::ifstream in(root_ + "/stderr.txt", std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  result.errors = bytes.str();
  return result;
}

}  // namespace qv::test
