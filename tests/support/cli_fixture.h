// Runs the built quorvane program the way a user does: a private copy of the
// executable (the single-instance guard is keyed by its path) in a private
// working folder, with its standard output captured.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qv::test {

// Output with the "[time-stamp] " prefix of each log line removed (the
// default time format's stamps: digits, "-", ":", "." and blanks).
std::string StripStamps(const std::string& output);

// The help text as the program logs it, with the final line feed.
std::string ExpectedHelp();

struct RunResult {
  int exit_code = -1;  // 128 + signal when killed; -1 when it did not end in time
  std::string output;  // standard output as written
  std::string errors;  // standard error as written (runs to the end only)
  std::string text() const { return StripStamps(output); }
  std::string errorText() const { return StripStamps(errors); }
};

// A program run in the background (for -start).
class RunningProgram {
 public:
  RunningProgram(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Reads output until it contains needle; false on end of output or time-out.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout);
  void Signal(int sig);
  // Closes the reading end of the program's standard output, as a terminal
  // that went away would; Finish then waits for the exit alone.
  void CloseOutput();
  pid_t pid() const { return pid_; }
  // Reads to the end of output and reaps the process.
  RunResult Finish(std::chrono::milliseconds timeout);
  const std::string& output() const { return output_; }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline);
  pid_t pid_;
  int out_fd_;
  bool eof_ = false;
  std::string output_;
};

class QuorvaneSandbox {
 public:
  QuorvaneSandbox();
  ~QuorvaneSandbox();
  QuorvaneSandbox(const QuorvaneSandbox&) = delete;
  QuorvaneSandbox& operator=(const QuorvaneSandbox&) = delete;

  // The working folder, with a trailing "/".
  const std::string& folder() const { return work_; }
  const std::string& binary() const { return binary_; }

  void WriteFile(const std::string& name, const std::string& bytes) const;
  std::string ReadFile(const std::string& name) const;
  bool Exists(const std::string& name) const;
  void Remove(const std::string& name) const;

  // Writes the settings file from lines joined by CR LF.
  void WriteSettings(const std::vector<std::string>& lines) const;
  std::string Settings() const { return ReadFile("Quorvane.ini"); }

  // Runs the program to its end (bounded by timeout; killed after it).
  RunResult Run(const std::vector<std::string>& args,
                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Starts the program and returns at once.
  std::unique_ptr<RunningProgram> Start(const std::vector<std::string>& args) const;

 private:
  std::string root_;    // temporary folder holding both of the following
  std::string binary_;  // root_ + "/bin/quorvane"
  std::string work_;    // root_ + "/work/"
};

// Texts the program logs around most actions.
inline constexpr const char* kSettingsLoaded = "[Main] Settings loaded\n";
inline constexpr const char* kSettingsSaved = "[Main] Settings saved\n";

// Lines joined by CR LF, each one ended, as the settings writer ends them.
std::string CrLfLines(const std::vector<std::string>& lines);

// Base of the command-line tests: a sandbox whose settings file starts with a
// global section that switches the update check off (nothing in a test may
// reach beyond loopback) and holds the given item lines.
class CliTest : public ::testing::Test {
 protected:
  void UseSettings(const std::vector<std::string>& itemLines);
  // Runs to the end, expects exit code 0 and nothing on standard error,
  // returns the output without stamps.
  std::string Run(const std::vector<std::string>& args);
  // Expects exit code 1 and a report on standard error; returns standard
  // output followed by standard error, without stamps.
  std::string Fail(const std::vector<std::string>& args);
  // Expects exit code 2 (no action formed), nothing on standard error;
  // returns the output without stamps.
  std::string Usage(const std::vector<std::string>& args);

  QuorvaneSandbox box;
};

}  // namespace qv::test
