// Command-line dispatch: switches, options, help, version and -start.
#include "cli/command_line.h"

#include <openssl/crypto.h>

#include "access/access_restriction.h"
#include "base/globals.h"
#include "base/log.h"
#include "base/text.h"
#include "cli/actions.h"
#include "cli/listing.h"
#include "core/registries.h"
#include "core/runtime.h"
#include "core/settings_file.h"
#include "mapper/port_mapper.h"
#include "platform/process_limits.h"
#include "proxy/proxy_server.h"
#include "resolver/domain_resolver.h"

namespace qv {

namespace {

bool IsSwitch(const std::string& arg) {
  return !arg.empty() && (arg[0] == '-' || arg[0] == '/');
}

constexpr const char* kOptionNames[kOptionCount] = {
    "name", "host", "port", "remhost", "remport", "prot", "user", "pass",
    "secure", "buffer", "queue", "limit", "wait", "enable", "allow",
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
};

std::string KindWord(const std::vector<std::string>& args, std::string_view action) {
  return LowerText(TrimText(FindSwitch(args, action).value));
}

}  // namespace

SwitchValue FindSwitch(const std::vector<std::string>& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!IsSwitch(arg)) continue;
    if (!SameTextIgnoringCase(std::string_view(arg).substr(1, name.size()), name)) continue;
    SwitchValue found{true, ""};
    if (arg.size() > name.size() + 1) {
      found.value = arg.substr(name.size() + 1);
      if (found.value[0] == ':') found.value.erase(0, 1);
    } else if (i + 1 < args.size() && !IsSwitch(args[i + 1])) {
      found.value = args[i + 1];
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
    std::string text = TrimText(FindSwitch(args, kOptionNames[i]).value);
    options[option] = IsLowerCased(option) ? LowerText(text) : text;
  }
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
  return std::string(kProgramName) + " " + kProgramVersion + " x86 | OpenSSL: " + openssl +
         " | ZLib: 1.2.5";
}

bool RunStartAction() {
  size_t listening = 0;
  for (const auto& p : ProxyServers) listening += p->IsEnable().Get() ? 1 : 0;
  for (const auto& m : PortMappers) listening += m->IsEnable().Get() ? 1 : 0;
  if (listening == 0) {
    LogMainError("No servers to start");
    return false;
  }
  // Every client holds a descriptor or two: use all the system allows.
  RaiseDescriptorLimit();
  // From here on connection threads only queue their lines.
  StartLogWriter();
  // Resolvers first, so that mappers of a domain start with its address.
  // Each item reports its own failure to start.
  for (const auto& r : DomainResolvers) {
    if (r->IsEnable().Get()) r->DoStart();
  }
  for (const auto& p : ProxyServers) {
    if (p->IsEnable().Get()) p->DoStart();
  }
  for (const auto& m : PortMappers) {
    if (m->IsEnable().Get()) m->DoStart();
  }
  SetConsoleTitleText(kProgramName);
  SetConsoleIcon("ONICON", "");
  InstallConsoleControlHandler();
  LogMainError("Stop servers with following combination: Ctrl+C");
  return true;
}

bool RunCommandLine(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  auto has = [&](std::string_view name) { return FindSwitch(args, name).present; };
  auto help = [] { LogEvent(HelpText()); };

  // Help and version never touch the settings file.
  if (args.empty() || has("help")) {
    help();
    return false;
  }
  if (has("version")) {
    LogEvent(VersionText());
    return false;
  }
  ReadSettings();
  if (has("config")) {
    if (RunConfigAction(args) == ActionResult::ShowHelp) help();
    return false;
  }
  const OptionSet options = ReadOptionSet(args);
  ActionResult result = ActionResult::ShowHelp;
  if (has("new")) {
    if (!options[Option::Name].empty()) result = RunNewAction(KindWord(args, "new"), options);
  } else if (has("edit")) {
    if (!options[Option::Name].empty()) result = RunEditAction(KindWord(args, "edit"), options);
  } else if (has("list")) {
    if (ListItems(KindWord(args, "list"), options[Option::Name])) result = ActionResult::Done;
  } else if (has("delete")) {
    result = RunDeleteAction(KindWord(args, "delete"), options);
  } else if (has("start")) {
    return RunStartAction();
  }
  if (result == ActionResult::ShowHelp) help();
  return false;
}

}  // namespace qv
