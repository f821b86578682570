// Child process and temporary folder fixtures.
#include "tests/support/core_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace qv::test {

namespace fs = std::filesystem;

// Gives tests a scratch folder and a child program whose standard output is read against a
// deadline. The child's pipe feeds buffer_ through Fill, and ReadLine, ReadToEnd and Wait share
// that buffer, so text one call leaves behind is there for the next. End of output is kept in
// eof_, and Wait reaps the child only once it is set. After that pid_ is -1, which keeps Signal
// and the destructor from touching a process that is gone.
TempFolder::TempFolder() {
  std::string tmpl = (fs::temp_directory_path() / "qv-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempFolder::CopyExecutable(const std::string& from, const std::string& relative) const {
  const fs::path to = fs::path(path_) / relative;
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
  return to.string();
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& working_folder) {
  int fds[2];
  // Close-on-exec on both ends leaves the new program with only the copy that dup2 puts on
  // standard output, as dup2 clears the flag on its copy.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(fds[1], STDOUT_FILENO);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    // _exit skips the exit handlers and stdio buffers copied from the parent. 126 means the folder
    // change failed, 127 below that execv failed.
    if (!working_folder.empty() && chdir(working_folder.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held a write end, read could not report end of output.
  close(fds[1]);
  out_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

bool ChildProcess::Fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Less than one millisecond truncates to 0 and counts as expired. A negative value must not
  // reach poll, which would then wait without limit.
  if (left.count() <= 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[4096];
  const ssize_t n = read(out_fd_, buf, sizeof buf);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const size_t lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      // With "ab\ncd" buffered, lf is 2: "ab\n" is returned and "cd" stays.
      std::string line = buffer_.substr(0, lf + 1);
      buffer_.erase(0, lf + 1);
      return line;
    }
    if (!Fill(deadline)) return std::nullopt;
  }
}

std::string ChildProcess::ReadToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Fill(deadline)) {
  }
  std::string out;
  out.swap(buffer_);
  return out;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const std::string rest = ReadToEnd(timeout);
  // ReadToEnd emptied the buffer; the text goes back so it can still be read after the exit code.
  buffer_ = rest;
  if (!eof_ || pid_ <= 0) return std::nullopt;
  // Output has ended, so the child is exiting: this wait is short.
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::nullopt;
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

}  // namespace qv::test
