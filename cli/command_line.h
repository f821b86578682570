// The command line: one action per run.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Reads the settings (for most actions), performs the one action of the
// arguments, saves after a change. True only when -start started servers.
bool RunCommandLine(int argc, char** argv);

// A switch's presence and value. Arguments are those after the program path.
// A switch argument starts with "-" or "/"; its value is either appended
// ("-name:web", "-nameweb") or the next argument when that is no switch.
struct SwitchValue {
  bool present = false;
  std::string value;
};
SwitchValue FindSwitch(const std::vector<std::string>& args, std::string_view name);

// The options every item action reads, trimmed; host, remhost, prot and
// secure also lower-cased. Absent and empty cannot be told apart.
enum class Option {
  Name, Host, Port, RemHost, RemPort, Prot, User, Pass,
  Secure, Buffer, Queue, Limit, Wait, Enable, Allow,
};
inline constexpr size_t kOptionCount = 15;

struct OptionSet {
  std::array<std::string, kOptionCount> texts;
  std::string& operator[](Option o) { return texts[static_cast<size_t>(o)]; }
  const std::string& operator[](Option o) const { return texts[static_cast<size_t>(o)]; }
};
OptionSet ReadOptionSet(const std::vector<std::string>& args);
// The switch name of an option, without its dash: "remhost".
const char* OptionName(Option o);

// The 30-line help text, no line feed after the last line.
std::string HelpText();
// "Quorvane 0.0.5.1 x86 | OpenSSL: ... | ZLib: 1.2.5".
std::string VersionText();

}  // namespace qv
