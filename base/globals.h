// Process-wide settings and values. The settings change only on the main
// thread: before servers start, and at a reload, which changes them inside
// ChangeLogSettings (base/log.h) because log lines on every thread read the
// log switches and the time format. The other settings are read on the main
// thread only, or are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <regex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr const char* kProgramName = "Quorvane";
inline constexpr const char* kProgramVersion = "0.0.5.1";
inline constexpr const char* kSettingsFileName = "Quorvane.ini";
inline constexpr const char* kLogFileName = "Quorvane.log";
inline constexpr const char* kCertFileName = "Quorvane.crt";
inline constexpr const char* kKeyFileName = "Quorvane.key";

// Global settings, with their defaults.
extern std::string LogTimeFormat;   // "Time"
extern bool LogToFile;              // "Log"
extern bool LogExceptions;          // "Error"
extern bool LogHttpsRequests;       // "HTTPS"
extern bool UpdateCheckEnabled;     // "Update"
extern bool TitleStatsEnabled;      // "Stats"
extern std::string DnsServer;       // "DNS"
extern int32_t DnsIntervalMinutes;  // "DNSInt"
// Read by connection threads at any time, so held atomically.
extern std::atomic<int32_t> HandshakeSeconds;  // "Handshake": 0 = no limit
inline constexpr int32_t kDefaultHandshakeSeconds = 30;
extern std::atomic<int32_t> IdleSeconds;       // "Idle": 0 = no limit
extern std::atomic<bool> SessionLog;           // "Sessions"
extern std::string MetricsAddress;             // "Metrics": "HOST:PORT" or empty

// Largest value of a time-out setting, in seconds: one day.
inline constexpr int32_t kMaxTimeoutSeconds = 86400;
// A time-out setting as typed or stored: a whole number of seconds from 0 to
// kMaxTimeoutSeconds in decimal digits (blanks around it allowed); nullopt
// for anything else.
std::optional<int32_t> ParseTimeoutSeconds(std::string_view text);

// Puts every global setting back to its default (tests and the loader use it).
void ResetGlobalSettings();

// The main loop runs while this is true; signal handling clears it.
extern std::atomic<bool> ServersRunning;

// Current directory at start-up, with a trailing '/'. Settings, log and
// certificate files live here.
extern std::string WorkingFolder;

// Version texts such as "0.0.5.1" as a whole. std::regex has no named
// groups; the four numbers, most significant first, are these sub-matches.
extern const std::regex VersionPattern;
inline constexpr int kVerA = 1;
inline constexpr int kVerB = 2;
inline constexpr int kVerC = 3;
inline constexpr int kVerD = 4;

// Built-in DNS servers, filled by InitializeRuntime and emptied by
// StopAndClose.
extern std::vector<std::string> DefaultDnsServersV4;
extern std::vector<std::string> DefaultDnsServersV6;

}  // namespace qv
