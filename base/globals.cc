// Storage of the process-wide settings.
// GCC 12 warns about std::regex's own std::function members when the
// pattern is compiled with optimisation (a known false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <charconv>
#include <regex>

#include "base/globals.h"
#pragma GCC diagnostic pop

namespace qv {

std::string LogTimeFormat;
bool LogToFile;
bool LogExceptions;
bool LogHttpsRequests;
bool UpdateCheckEnabled;
bool TitleStatsEnabled;
std::string DnsServer;
int32_t DnsIntervalMinutes;
std::atomic<int32_t> HandshakeSeconds;
std::atomic<int32_t> IdleSeconds;
std::atomic<bool> SessionLog;
std::string MetricsAddress;

std::optional<int32_t> ParseTimeoutSeconds(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::nullopt;
  text = text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
  int32_t value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits only: no sign, no hexadecimal, nothing behind the number.
  if (err != std::errc() || end != text.data() + text.size() || text.front() == '-') return std::nullopt;
  if (value < 0 || value > kMaxTimeoutSeconds) return std::nullopt;
  return value;
}

void ResetGlobalSettings() {
  LogTimeFormat = "yy-mm-dd hh:nn:ss";
  LogToFile = false;
  LogExceptions = false;
  LogHttpsRequests = false;
  UpdateCheckEnabled = true;
  TitleStatsEnabled = true;
  DnsServer = "0.0.0.0";
  DnsIntervalMinutes = 5;
  HandshakeSeconds = kDefaultHandshakeSeconds;
  IdleSeconds = 0;
  SessionLog = false;
  MetricsAddress.clear();
}

namespace {
// Defaults are in force before anything reads the settings file.
const bool kDefaultsSet = (ResetGlobalSettings(), true);
}  // namespace

std::atomic<bool> ServersRunning{false};
std::string WorkingFolder;
// Compiled once, before main, so that every user (tests included) finds it
// ready; nothing changes it afterwards.
const std::regex VersionPattern("^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$");
std::vector<std::string> DefaultDnsServersV4;
std::vector<std::string> DefaultDnsServersV6;

}  // namespace qv
