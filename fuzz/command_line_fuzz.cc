// The command-line switch rules and the actions behind them, in a private
// working folder. The input holds up to eight command lines, one per line,
// arguments separated by tabs; they run one after another as separate runs
// of the program would (settings file kept between them, everything else
// fresh). A command line that would start servers is skipped, so nothing
// ever listens.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "cli/command_line.h"
#include "core/registries.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_support.h"

namespace {

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(sep, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::fuzz::SilenceStdout();
  qv::fuzz::Folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::fuzz::FreshState();
  const std::vector<std::string> lines = Split(text, '\n');
  for (size_t i = 0; i < lines.size() && i < 8; ++i) {
    std::vector<std::string> args = Split(lines[i], '\t');
    // The pure rules on every line.
    qv::ReadOptionSet(args);
    for (const char* name : {"new", "edit", "list", "delete", "config", "help", "version"})
      qv::FindSwitch(args, name);
    if (qv::FindSwitch(args, "start").present) continue;
    // A new password is hashed, slowly on purpose (seconds under the
    // sanitizers): the rules above have seen that line.
    if (!qv::FindSwitch(args, "pass").value.empty()) continue;

    // A run of the program: fresh registries and settings, same folder.
    qv::CloseLogFile();
    qv::ClearRegistries();
    qv::ResetGlobalSettings();
    qv::UpdateCheckEnabled = false;
    qv::WorkingFolder = qv::fuzz::Folder();
    args.insert(args.begin(), "quorvane");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const qv::CommandOutcome outcome =
        qv::RunCommandLine(static_cast<int>(args.size()), argv.data());
    if (outcome.serversStarted) __builtin_trap();
    // Every run ends in one of the three documented exit codes.
    if (outcome.exitCode < qv::kExitDone || outcome.exitCode > qv::kExitUsage) __builtin_trap();
  }
  qv::fuzz::FreshState();
  return 0;
}
