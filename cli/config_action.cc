// -config: shows the global settings and changes one at a time.
#include <chrono>
#include <functional>
#include <optional>

#include "base/date_time_format.h"
#include "base/globals.h"
#include "base/log.h"
#include "base/text.h"
#include "cli/actions.h"
#include "core/metrics_server.h"
#include "core/settings_file.h"
#include "net/socket.h"

namespace qv {

namespace {

// A new value, parsed: the confirmation's "old > new" part, and the store
// that takes effect after the confirmation has been logged.
struct Change {
  std::string text;
  // Called after parse has returned, so each store holds its new value by copy. A reference to a
  // local of parse would dangle by then.
  std::function<void()> store;
};

// One variable: how it is listed, and how a typed value is taken. parse
// returns false after logging a refusal.
struct Variable {
  // Compared exactly with the lower-cased word from the command line, so a name in this table must
  // be written in lower case.
  const char* name;
  const char* meaning;
  std::function<std::string()> show;
  // The setting itself stays untouched here: parse only fills change, and the caller decides when
  // store runs.
  std::function<bool(const std::string& typed, Change& change)> parse;
};

// The returned function keeps a reference to setting and lives in a static table, so the argument
// must be a variable that lasts as long as the program, such as a global.
std::function<bool(const std::string&, Change&)> ParseBoolean(bool& setting, bool fallback) {
  return [&setting, fallback](const std::string& typed, Change& change) {
    const bool value = StrToBoolDef(typed, fallback);
    // The old value is read into the text now, before store overwrites it.
    change = {std::string(BoolText(setting)) + " > " + BoolText(value),
              [&setting, value] { setting = value; }};
    return true;
  };
}

// Reads through the reference at each call, so the listing shows the current value although the
// table is built once.
std::function<std::string()> ShowBoolean(const bool& setting) {
  return [&setting] { return std::string(BoolText(setting)); };
}

// Built on the first call and kept. The order of the rows is the order of the listing.
const std::vector<Variable>& Variables() {
  static const std::vector<Variable> variables = {
      {"time", "Log time format", [] { return LogTimeFormat; },
       [](const std::string& typed, Change& change) {
         // One line per value in the settings file: a line break would split it.
         if (HasControlCharacter(typed)) {
           LogMainFailure("Invalid value for -value: control characters are not allowed");
           return false;
         }
         // The sample shows the new format at work.
         change = {LogTimeFormat + " > " + typed + " = " +
                       FormatDateTime(typed, std::chrono::system_clock::now()),
                   [typed] { LogTimeFormat = typed; }};
         return true;
       }},
      {"log", "Write log to file", ShowBoolean(LogToFile), ParseBoolean(LogToFile, false)},
      {"error", "Log connection exceptions", ShowBoolean(LogExceptions),
       ParseBoolean(LogExceptions, false)},
      {"https", "Log HTTPS proxy requests", ShowBoolean(LogHttpsRequests),
       ParseBoolean(LogHttpsRequests, false)},
      {"update", "Check for updates", ShowBoolean(UpdateCheckEnabled),
       ParseBoolean(UpdateCheckEnabled, true)},
      {"stats", "Show statistics in window title", ShowBoolean(TitleStatsEnabled),
       ParseBoolean(TitleStatsEnabled, true)},
      {"dns", "DNS lookup server IP or zero for random", [] { return DnsServer; },
       [](const std::string& typed, Change& change) {
         // The address-text shape test lets "abc" or "cafe" through; a DNS
         // server must be an address the network layer can use.
         if (!IsIPText(typed) || !net::MakeEndpoint(typed, 53)) {
           LogMainFailure("Invalid IP address specified: " + typed);
           return false;
         }
         change = {DnsServer + " > " + typed, [typed] { DnsServer = typed; }};
         return true;
       }},
      {"dnsint", "Interval in minutes or zero to disable",
       [] { return std::to_string(DnsIntervalMinutes); },
       [](const std::string& typed, Change& change) {
         const int32_t value = StrToIntDef(typed, 0);
         change = {std::to_string(DnsIntervalMinutes) + " > " + std::to_string(value),
                   [value] { DnsIntervalMinutes = value; }};
         return true;
       }},
      {"sessions", "Log one line per ended session",
       [] { return std::string(BoolText(SessionLog.load())); },
       [](const std::string& typed, Change& change) {
         // SessionLog is accessed through load() and store(), so the helpers that take a plain
         // bool reference do not fit and the row spells out both functions.
         const bool value = StrToBoolDef(typed, false);
         change = {std::string(BoolText(SessionLog.load())) + " > " + BoolText(value),
                   [value] { SessionLog.store(value); }};
         return true;
       }},
      {"metrics", "Metrics HOST:PORT ([IPv6]:PORT) or zero to disable",
       [] { return MetricsAddress.empty() ? std::string("0") : MetricsAddress; },
       [](const std::string& typed, Change& change) {
         // Off is stored as an empty address, while the user types and sees "0". The empty value
         // then skips the address check below.
         const std::string value = typed == "0" ? std::string() : typed;
         if (!value.empty() && !ParseMetricsAddress(value)) {
           LogMainFailure("Invalid metrics address: " + OneLine(typed) +
                          " (expected IP:PORT or [IPv6]:PORT)");
           return false;
         }
         const auto shown = [](const std::string& v) { return v.empty() ? std::string("0") : v; };
         change = {shown(MetricsAddress) + " > " + shown(value),
                   [value] { MetricsAddress = value; }};
         return true;
       }},
      {"handshake", "Seconds a client has to complete its request or zero for no limit",
       [] { return std::to_string(HandshakeSeconds.load()); },
       [](const std::string& typed, Change& change) {
         // Plain decimal digits only: a typo must not become a surprising limit.
         const std::optional<int32_t> value = ParseTimeoutSeconds(typed);
         // Tests whether a number was parsed, not whether it is zero: 0 is a valid entry and means
         // no limit.
         if (!value) {
           LogMainFailure("Invalid value for -value: handshake must be a whole number from 0 to " +
                          std::to_string(kMaxTimeoutSeconds));
           return false;
         }
         change = {std::to_string(HandshakeSeconds.load()) + " > " + std::to_string(*value),
                   [v = *value] { HandshakeSeconds = v; }};
         return true;
       }},
      {"idle", "Idle tunnel time-out in seconds or zero to disable",
       [] { return std::to_string(IdleSeconds.load()); },
       [](const std::string& typed, Change& change) {
         const std::optional<int32_t> value = ParseTimeoutSeconds(typed);
         // As with handshake, an entry of 0 passes this test and disables the time-out. Only a
         // missing result is refused.
         if (!value) {
           LogMainFailure("Invalid idle time-out: " + typed + " (a whole number of seconds from 0 to " +
                          std::to_string(kMaxTimeoutSeconds) + ")");
           return false;
         }
         change = {std::to_string(IdleSeconds.load()) + " > " + std::to_string(*value),
                   [v = *value] { IdleSeconds = v; }};
         return true;
       }},
  };
  return variables;
}

}  // namespace

ActionResult RunConfigAction(const std::vector<std::string>& args) {
  // Trimmed and lower-cased, so -config:Idle finds "idle". With a bare -config the name is empty,
  // which is fine for the listing but matches no row when -value is given.
  const std::string name = LowerText(TrimText(FindSwitch(args, "config").value));
  const SwitchValue value = FindSwitch(args, "value");
  // The presence of -value decides, not its text. Without it the whole table is listed, even if a
  // variable was named, and nothing is saved.
  if (!value.present) {
    std::string listing = "[*] Configuration variables:\n\n";
    for (const Variable& v : Variables()) {
      listing += std::string(v.name) + " = " + v.show() + " - " + v.meaning + "\n";
    }
    LogEvent(listing);
    return ActionResult::Done;
  }
  const std::string typed = TrimText(value.value);
  // Covers a -value that stands alone, is blank, or is followed by something read as a switch, as
  // in "-value -5". No variable can therefore be set to empty text; metrics is turned off with 0
  // instead.
  if (typed.empty()) return ActionResult::ShowHelp;
  for (const Variable& v : Variables()) {
    if (name != v.name) continue;
    Change change;
    // parse has already logged the reason, so the action ends here with the setting and the
    // settings file unchanged.
    if (!v.parse(typed, change)) return ActionResult::Failed;
    // With idle at 300, "-config:idle -value:600" logs "Configuration updated: idle = 300 > 600".
    // The setting still holds 300 at this point, which matters for variables that steer the log
    // itself, such as "log" and "time".
    LogMainError("Configuration updated: " + name + " = " + change.text);
    // Must come before WriteSettings, which is handed no values and can pick up the change only
    // from the global.
    change.store();
    WriteSettings();
    return ActionResult::Done;
  }
  // Reached when no row matched. An unknown name is reported only when -value was given, since the
  // listing above ignores the name.
  LogMainFailure("Unknown configuration variable: " + name);
  return ActionResult::Failed;
}

}  // namespace qv
