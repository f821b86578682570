// Child processes for tests that run whole programs: start with arguments,
// read standard output with time-outs, wait for the exit code, kill.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

// A temporary folder, removed with everything in it on destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  // Copies an executable to path() + "/" + relative (folders created).
  std::string CopyExecutable(const std::string& from, const std::string& relative) const;

 private:
  std::string path_;
};

// One running child; its standard output is a pipe, standard input /dev/null.
// The destructor kills and reaps a child that is still running.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& working_folder = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reads until output holds a line feed; returns the text up to and
  // including it, or nullopt on end of output or time-out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Reads until end of output (or time-out) and returns the rest.
  std::string ReadToEnd(std::chrono::milliseconds timeout);
  // Waits for the end of output, then for the exit; the exit code, or
  // 128 + signal number. nullopt when output did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int sig);

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool eof_ = false;
  std::string buffer_;
};

}  // namespace qv::test
