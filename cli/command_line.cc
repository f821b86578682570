// Command-line dispatch: switches, options, help, version and -start.
#include "cli/command_line.h"

#include <openssl/crypto.h>
#include <signal.h>
#include <sys/utsname.h>

#include <optional>
#include <system_error>

#include "access/access_restriction.h"
#include "base/globals.h"
#include "base/log.h"
#include "base/text.h"
#include "cli/actions.h"
#include "cli/listing.h"
#include "core/registries.h"
#include "core/runtime.h"
#include "core/settings_file.h"
#include "platform/process_limits.h"
#include "platform/service_notify.h"

namespace qv {

namespace {

bool IsSwitch(const std::string& arg) {
  return !arg.empty() && (arg[0] == '-' || arg[0] == '/');
}

// Where a switch's name starts: after "--" (the form most tools take), else
// after its one "-" or "/".
size_t NameStart(const std::string& arg) {
  return arg.size() > 2 && arg[0] == '-' && arg[1] == '-' ? 2 : 1;
}

constexpr const char* kOptionNames[kOptionCount] = {
    "name", "host", "port", "remhost", "remport", "prot", "user", "pass",
    "secure", "buffer", "queue", "limit", "wait", "enable", "allow", "target", "before",
};

// Options that name hosts or pick words are compared in lower case.
bool IsLowerCased(Option o) {
  return o == Option::Host || o == Option::RemHost || o == Option::Prot || o == Option::Secure;
}

constexpr const char* kHelpLines[] = {
    "Quorvane 0.0.5.1 x86",
    "",
    "[*] Available actions:",
    "",
    "-new <type> - New item for: [proxy, mapper, domain, access]",
    "-edit <type> - Edit item for: [proxy, mapper, domain, access]",
    "-list [type] - List items for: [proxy, mapper, domain, access]",
    "-delete <type> - Delete item for: [proxy, mapper, domain, access]",
    "-start - Start all servers",
    "-config -value [value] - Show and set settings",
    "-version - Show version",
    "-help - Show help",
    "",
    "[*] Available options:",
    "",
    "-name <name> - Item name for: [proxy, mapper, domain, access]",
    "-host <host> - Listening IP address for: [proxy, mapper, access]",
    "-port <port> - Listening port for: [proxy, mapper, access]",
    "-remhost <host> - Remote IP address or domain for: [mapper, access]",
    "-remport <port> - Remote port for: [mapper, access]",
    "-prot <prot> - Protocol for: [proxy: https, socks, socks5, socks4], [mapper: tcp, udp, "
    "both], [domain: ipv4, ipv6]",
    "-user [user] - Authorization username for: [proxy]",
    "-pass [pass] - Authorization password for: [proxy]",
    "-secure [vers] - Connection encryption for: [proxy, mapper: none, tls10, tls11, tls12, "
    "tls13]",
    "-buffer [size] - Write buffer size in KB for: [proxy, mapper]",
    "-queue [count] - Listening queue limit for: [proxy, mapper]",
    "-limit [count] - Concurrent connections limit for: [proxy, mapper]",
    "-wait [time] - Socket timeout in seconds for: [proxy, mapper, domain]",
    "-enable [1/0] - Enable or disable item for: [proxy, mapper, domain, access]",
    "-allow [1/0] - Allow or deny action for: [access]",
    "-target [1/0] - Match the destination of proxy requests, not the peer, for: [access]",
    "-before <name> - Place the rule before rule <name> for: [access]",
    "-noauth - Remove the authorization username and password for: [proxy]",
    "-h, -?, --help - Show help; -V, --version - Show version",
    "--<switch> - Every switch also takes two dashes: --new, --name, ...",
    "",
    "Settings file keys: see the README (Quorvane.ini)",
};

// Short forms that are whole arguments, never prefixes: "-h" must not be
// taken for "-host".
bool IsShortSwitch(const std::vector<std::string>& args, std::initializer_list<const char*> forms) {
  for (const std::string& arg : args) {
    if (!IsSwitch(arg)) continue;
    const std::string rest = arg.substr(NameStart(arg));
    for (const char* form : forms) {
      if (rest == form) return true;
    }
  }
  return false;
}

const char* Architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return nullptr;
#endif
}

std::string KindWord(const std::vector<std::string>& args, std::string_view action) {
  return LowerText(TrimText(FindSwitch(args, action).value));
}

}  // namespace

SwitchValue FindSwitch(const std::vector<std::string>& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!IsSwitch(arg)) continue;
    const size_t start = NameStart(arg);
    if (!SameTextIgnoringCase(std::string_view(arg).substr(start, name.size()), name)) continue;
    SwitchValue found{true, "", true};
    if (arg.size() > name.size() + start) {
      found.value = arg.substr(name.size() + start);
      if (found.value[0] == ':') found.value.erase(0, 1);
    } else if (i + 1 < args.size() && !IsSwitch(args[i + 1])) {
      found.value = args[i + 1];
    } else {
      found.valueTaken = false;
    }
    return found;
  }
  return {};
}

const char* OptionName(Option o) { return kOptionNames[static_cast<size_t>(o)]; }

OptionSet ReadOptionSet(const std::vector<std::string>& args) {
  OptionSet options;
  for (size_t i = 0; i < kOptionCount; ++i) {
    const auto option = static_cast<Option>(i);
    const SwitchValue found = FindSwitch(args, kOptionNames[i]);
    std::string text = TrimText(found.value);
    options[option] = IsLowerCased(option) ? LowerText(text) : text;
    options.given[i] = found.present;
    options.valueless[i] = found.present && !found.valueTaken;
  }
  options.noAuth = FindSwitch(args, "noauth").present;
  return options;
}

std::string HelpText() {
  std::string text = kHelpLines[0];
  for (size_t i = 1; i < std::size(kHelpLines); ++i) {
    text += '\n';
    text += kHelpLines[i];
  }
  return text;
}

std::string VersionText() {
  // The library's own full version; older texts start with the library name.
  std::string openssl = OpenSSL_version(OPENSSL_FULL_VERSION_STRING);
  if (openssl.rfind("OpenSSL ", 0) == 0) openssl.erase(0, 8);
  std::string architecture;
  if (const char* built = Architecture()) {
    architecture = built;
  } else {
    utsname names{};
    if (uname(&names) == 0) architecture = names.machine;
  }
  // No zlib is linked, so there is no zlib version to report.
  return std::string(kProgramName) + " " + kProgramVersion + " " + architecture +
         " | OpenSSL: " + openssl;
}

namespace {

// While one lives, the reports of a failed action go to standard error.
struct FailuresOnStandardError {
  FailuresOnStandardError() { FailuresToStandardError = true; }
  ~FailuresOnStandardError() { FailuresToStandardError = false; }
  FailuresOnStandardError(const FailuresOnStandardError&) = delete;
  FailuresOnStandardError& operator=(const FailuresOnStandardError&) = delete;
};

// The items' own lines stay on standard output, as the log of a running
// program; only the verdict of -start itself is a failure report.
CommandOutcome StartFailed(std::string_view why) {
  const FailuresOnStandardError failures;
  LogMainFailure(why);
  return {false, kExitFailed};
}

}  // namespace

CommandOutcome RunStartAction() {
  // The handlers come before the claim: once it is visible, other runs
  // signal this process (a saved change asks for a reload), and a request
  // that comes while the items start waits for the main loop. The flag is
  // set first, or a stop that comes at once would be overwritten and lost.
  ServersRunning = true;
  InstallConsoleControlHandler();
  // One gateway per settings folder; a second one ends here (exit code 1).
  try {
    ClaimSettingsFolder();
  } catch (const EAlreadyRunning& e) {
    return StartFailed(e.what());
  }
  // A change saved after the settings were read, but before the claim, found
  // no gateway to tell: it is taken up as a reload once the items run.
  if (SettingsChangedSinceRead()) ::raise(SIGHUP);
  if (EnabledListeners() == 0) return StartFailed("No servers to start");
  // Every client holds a descriptor or two: use all the system allows.
  RaiseDescriptorLimit();
  // From here on connection threads only queue their lines.
  StartLogWriter();
  LogRulesWithoutResolver();
  // Each item reports its own failure to start; with some listening the
  // program serves those.
  if (StartEnabledItems() == 0) {
    return StartFailed("No server is listening: every enabled item failed to start");
  }
  SetConsoleTitleText(kProgramName);
  SetConsoleIcon("ONICON", "");
  LogMainError("Stop servers with following combination: Ctrl+C");
  NotifyReady();
  return {true, kExitDone};
}

namespace {

int ExitCodeOf(ActionResult result) {
  switch (result) {
    case ActionResult::Done: return kExitDone;
    case ActionResult::Failed: return kExitFailed;
    case ActionResult::ShowHelp: break;
  }
  return kExitUsage;
}

// Everything after the settings have been read: one action.
ActionResult RunAction(const std::vector<std::string>& args) {
  auto has = [&](std::string_view name) { return FindSwitch(args, name).present; };
  if (has("config")) return RunConfigAction(args);
  const OptionSet options = ReadOptionSet(args);
  if (has("new")) {
    if (options[Option::Name].empty()) return ActionResult::ShowHelp;
    return RunNewAction(KindWord(args, "new"), options);
  }
  if (has("edit")) {
    if (options[Option::Name].empty()) return ActionResult::ShowHelp;
    return RunEditAction(KindWord(args, "edit"), options);
  }
  if (has("list")) {
    return ListItems(KindWord(args, "list"), options[Option::Name]) ? ActionResult::Done
                                                                    : ActionResult::ShowHelp;
  }
  if (has("delete")) return RunDeleteAction(KindWord(args, "delete"), options);
  return ActionResult::ShowHelp;
}

}  // namespace

int ExitCodeAfterOutput(int exitCode) {
  const int err = ConsoleOutputError();
  if (err == 0) return exitCode;
  const FailuresOnStandardError failures;
  LogMainFailure("Cannot write to standard output: " + std::generic_category().message(err));
  return exitCode == kExitDone ? kExitFailed : exitCode;
}

CommandOutcome RunCommandLine(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  auto has = [&](std::string_view name) { return FindSwitch(args, name).present; };

  // Help and version never touch the settings file.
  if (has("help") || IsShortSwitch(args, {"h", "?"})) {
    LogEvent(HelpText());
    return {false, kExitDone};
  }
  if (args.empty()) {
    LogEvent(HelpText());
    return {false, kExitUsage};
  }
  if (has("version") || IsShortSwitch(args, {"V"})) {
    LogEvent(VersionText());
    return {false, kExitDone};
  }
  // A change is read, made and saved under the lock, so that commands run
  // at the same time take turns instead of saving over each other.
  std::optional<SettingsLock> lock;
  if (has("new") || has("edit") || has("delete") || (has("config") && has("value"))) {
    const FailuresOnStandardError failures;
    lock.emplace(LockSettings());
  }
  try {
    ReadSettings();
  } catch (const ESettingsNotRead& e) {
    // Nothing read, so nothing may be saved over it either.
    const FailuresOnStandardError failures;
    LogMainFailure(std::string("Settings not read: ") + e.what());
    return {false, kExitFailed};
  } catch (const std::system_error& e) {
    // A file that is there but cannot be read (a folder, a link loop, no
    // permission): the action fails with the reason, before doing anything.
    const FailuresOnStandardError failures;
    LogMainFailure(OneLine(e.what()));
    return {false, kExitFailed};
  }
  if (has("start") && !has("config") && !has("new") && !has("edit") && !has("list") &&
      !has("delete")) {
    return RunStartAction();
  }
  // The reports of a failed action go to standard error from here on; the
  // messages of reading the settings above are no failure of the action.
  ActionResult result;
  {
    const FailuresOnStandardError failures;
    result = RunAction(args);
  }
  if (result == ActionResult::ShowHelp) LogEvent(HelpText());
  return {false, ExitCodeOf(result)};
}

}  // namespace qv
