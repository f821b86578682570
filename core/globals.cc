// Storage of the process-wide settings.
#include "core/globals.h"

namespace qv {

std::string LogTimeFormat;
bool LogToFile;
bool LogExceptions;
bool LogHttpsRequests;
bool UpdateCheckEnabled;
bool TitleStatsEnabled;
std::string DnsServer;
int32_t DnsIntervalMinutes;

void ResetGlobalSettings() {
  LogTimeFormat = "yy-mm-dd hh:nn:ss";
  LogToFile = false;
  LogExceptions = false;
  LogHttpsRequests = false;
  UpdateCheckEnabled = true;
  TitleStatsEnabled = true;
  DnsServer = "0.0.0.0";
  DnsIntervalMinutes = 5;
}

namespace {
// Defaults are in force before anything reads the settings file.
const bool kDefaultsSet = (ResetGlobalSettings(), true);
}  // namespace

std::atomic<bool> ServersRunning{false};
std::string WorkingFolder;
std::vector<std::string> DefaultDnsServersV4;
std::vector<std::string> DefaultDnsServersV6;

}  // namespace qv
