// The command line: one action per run.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Exit codes: the action did what was asked; it failed (not found,
// conflict, invalid value, nothing listening after -start); the arguments
// formed no action and the help text was shown.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct CommandOutcome {
  bool serversStarted = false;  // -start left servers running
  int exitCode = kExitDone;     // the process's exit code when nothing runs
};

// Reads the settings (for most actions), performs the one action of the
// arguments, saves after a change.
CommandOutcome RunCommandLine(int argc, char** argv);

// The exit code of an action whose output is all written: output that
// standard output lost (ConsoleOutputError) fails it, said in one line on
// standard error.
int ExitCodeAfterOutput(int exitCode);

// A switch's presence and value. Arguments are those after the program path.
// A switch argument starts with "-", "--" or "/"; its value is either
// appended ("-name:web", "-nameweb") or the next argument when that is no
// switch.
struct SwitchValue {
  bool present = false;
  std::string value;
  // A value was appended or the next argument was taken (even an empty
  // one); false when the switch stands alone, as when its intended value
  // began with "-" or "/".
  bool valueTaken = false;
};
SwitchValue FindSwitch(const std::vector<std::string>& args, std::string_view name);

// The options every item action reads, trimmed; host, remhost, prot and
// secure also lower-cased. In texts, absent and empty cannot be told apart;
// given says whether the switch was there at all.
enum class Option {
  Name, Host, Port, RemHost, RemPort, Prot, User, Pass,
  Secure, Buffer, Queue, Limit, Wait, Enable, Allow, Target, Before,
};
inline constexpr size_t kOptionCount = 17;

struct OptionSet {
  std::array<std::string, kOptionCount> texts;
  std::array<bool, kOptionCount> given{};
  std::array<bool, kOptionCount> valueless{};  // given, but no value taken
  bool noAuth = false;  // -noauth: remove user and password
  std::string& operator[](Option o) { return texts[static_cast<size_t>(o)]; }
  const std::string& operator[](Option o) const { return texts[static_cast<size_t>(o)]; }
  bool Given(Option o) const { return given[static_cast<size_t>(o)]; }
  bool Valueless(Option o) const { return valueless[static_cast<size_t>(o)]; }
};
OptionSet ReadOptionSet(const std::vector<std::string>& args);
// The switch name of an option, without its dash: "remhost".
const char* OptionName(Option o);

// The help text, no line feed after the last line.
std::string HelpText();
// "Quorvane 0.0.5.1 x86_64 | OpenSSL: 3.0.13 ... | ZLib: 1.3": the
// libraries actually linked and the architecture built for.
std::string VersionText();

}  // namespace qv
