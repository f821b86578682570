// Start-up, main loop and shutdown.
#include "core/runtime.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>
#include <vector>

#include "base/globals.h"
#include "base/log.h"
#include "base/text.h"
#include "base/user_locale.h"
#include "core/metrics_server.h"
#include "core/registries.h"
#include "core/reload.h"
#include "core/update_check.h"
#include "mapper/port_mapper.h"
#include "platform/console.h"
#include "platform/service_notify.h"
#include "platform/signals.h"
#include "platform/single_instance.h"
#include "platform/top_level.h"
#include "proxy/proxy_server.h"
#include "resolver/domain_resolver.h"

namespace qv {

namespace {

using Clock = std::chrono::system_clock;

std::string CurrentFolder() {
  std::string buf(256, '\0');
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      throw std::system_error(errno, std::generic_category(), "Cannot read the current directory");
    }
    buf.resize(buf.size() * 2);
  }
  buf.resize(buf.find('\0'));
  if (buf.empty() || buf.back() != '/') buf += '/';
  return buf;
}

template <typename Item>
void AddTotals(Registry<Item>& items, int64_t& on_now, int64_t& on_tot, int64_t& drop_tot,
               int64_t& traf_now, int64_t& traf_tot) {
  for (auto& item : items) {
    if (!item || !item->IsEnable().Get()) continue;
    on_now += item->OnNow().Get();
    on_tot += item->OnTot().Get();
    drop_tot += item->DropTot().Get();
    // One exchange: traffic counted in between is kept for the next second.
    traf_now += item->TrafNow().ExchangeZero();
    traf_tot += item->TrafTot().Get();
  }
}

void ReResolveDueDomains(Clock::time_point now) {
  const int64_t interval = static_cast<int64_t>(DnsIntervalMinutes) * 60;
  std::vector<TDomainResolver*> due;
  for (auto& resolver : DomainResolvers) {
    if (!resolver || !resolver->IsEnable().Get()) continue;
    // Last may lie in the future (a random offset spreads resolutions).
    const int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now - resolver->Last().Get()).count();
    if ((seconds < 0 ? -seconds : seconds) >= interval) due.push_back(resolver.get());
  }
  StartDomainResolvers(due);
}

template <typename Item>
void LogItemStatistics(Registry<Item>& items) {
  for (auto& item : items) {
    if (!item || !item->IsEnable().Get() || !item->Running().Get()) continue;
    // The bytes each way as the metrics count them (relayed data, not the
    // handshakes); the title's traffic figure counts one direction only.
    const net::ItemCounters& counters = item->Counters();
    LogEvent("[" + item->Name().Get() + "] Statistics: " + std::to_string(item->OnNow().Get()) +
             " connections now, " + std::to_string(item->OnTot().Get()) + " in total, " +
             std::to_string(item->DropTot().Get()) + " dropped, " +
             std::to_string(counters.bytes_up.load(std::memory_order_relaxed)) + " bytes up, " +
             std::to_string(counters.bytes_down.load(std::memory_order_relaxed)) +
             " bytes down");
  }
}

}  // namespace

void LogStatistics() {
  LogItemStatistics(ProxyServers);
  LogItemStatistics(PortMappers);
}

void ClaimSettingsFolder() {
  const FolderClaim claim = ClaimFolderInstance(WorkingFolder);
  if (claim.held) return;
  throw EAlreadyRunning("Already running in this folder: process " +
                        (claim.holder > 0 ? std::to_string(claim.holder) : "unknown"));
}

void AskRunningGatewayToReload() {
  const pid_t holder = FolderInstanceHolder(WorkingFolder);
  if (holder == 0 || holder == getpid()) return;
  if (holder < 0) {
    LogMainError("A gateway runs in this folder but did not say which; reload it with SIGHUP");
  } else if (::kill(holder, SIGHUP) != 0) {
    LogMainError("Cannot ask the running gateway (process " + std::to_string(holder) +
                 ") to reload: " + std::system_category().message(errno));
  } else {
    LogMainError("Running gateway asked to reload: process " + std::to_string(holder));
  }
}

void MainLoopTick(Clock::time_point now) {
  if (UpdateCheckEnabled) CheckUpdate();
  if (DnsIntervalMinutes > 0) ReResolveDueDomains(now);
  if (TitleStatsEnabled) SetConsoleTitleText(StatisticsTitle().c_str());
  if (!MetricsAddress.empty()) UpdateMetricsSnapshot();
}

void InitializeRuntime() {
  IgnoreBrokenPipe();
  WorkingFolder = CurrentFolder();
  ConnectItemHooks();
  std::srand(static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(getpid()));
  // Month and day names, separators: read once, without switching the
  // process's own locale.
  LoadUserLocale("");
  DefaultDnsServersV4 = {"1.1.1.1",        "1.0.0.1",       "8.8.8.8",
                         "8.8.4.4",        "208.67.222.222", "208.67.220.220"};
  // Cloudflare and Google, then the OpenDNS pair of the IPv4 list.
  DefaultDnsServersV6 = {"2606:4700:4700::1111", "2606:4700:4700::1001",
                         "2001:4860:4860::8888", "2001:4860:4860::8844",
                         "2620:119:35::35",      "2620:119:53::53"};
}

std::string StatisticsTitle() {
  int64_t on_now = 0, on_tot = 0, drop_tot = 0, traf_now = 0, traf_tot = 0;
  AddTotals(ProxyServers, on_now, on_tot, drop_tot, traf_now, traf_tot);
  AddTotals(PortMappers, on_now, on_tot, drop_tot, traf_now, traf_tot);
  return "Quorvane [ O: " + std::to_string(on_now) + " | OT: " + std::to_string(on_tot) +
         " | D: " + std::to_string(drop_tot) + " | T: " + FormatByteSize(traf_now, true) +
         " | TT: " + FormatByteSize(traf_tot, false) + " ]";
}

void RunMainLoop() {
  // A metrics listener that cannot start is logged; the servers run on.
  StartMetrics();
  Clock::time_point last_tick = Clock::now();
  while (ServersRunning.load()) {
    const Clock::time_point now = Clock::now();
    // Absolute difference: a clock set back still gets its tick.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_tick).count();
    if (elapsed >= 1000 || elapsed <= -1000) {
      last_tick = now;
      MainLoopTick(now);
      elapsed = 0;
    }
    // Sleeps until the next tick is due instead of waking every millisecond;
    // a stop signal ends the wait at once.
    const auto wait = elapsed >= 0 ? 1000 - elapsed : 1000;
    WaitForStopSignal(static_cast<int>(std::clamp<int64_t>(wait, 1, 1000)));
    if (!ServersRunning.load()) break;
    // The handlers only leave requests; the work happens here, on the main
    // thread, where the lists may change.
    if (TakeReloadRequest()) {
      // A log file moved away (rotated) is left to its mover: the next line
      // opens the file of that name anew.
      CloseLogFile();
      try {
        ReloadSettings();
        LogRulesWithoutResolver();
      } catch (const std::exception& e) {
        LogMainError("Settings not reloaded: " + OneLine(e.what()));
      }
    }
    if (TakeStatisticsRequest()) LogStatistics();
    ServeInstanceQuestions();
  }
  NotifyStopping();
}

void StopAndClose() {
  StopMetrics();
  StopEnabledItems();
  // Every queued line is written before the process ends.
  StopLogWriter();
  CloseLogFile();
  // Proxy servers, port mappers, domain resolvers, access rules, in that order.
  ClearRegistries();
  DefaultDnsServersV4.clear();
  DefaultDnsServersV6.clear();
}

void SetConsoleTitleText(const char* text) {
  if (!StdoutIsTerminal()) return;
  WriteConsoleControl(TerminalTitleSequence(text ? text : ""));
}

void SetConsoleIcon(const char*, const char*) {}
void RestoreConsoleIcon() {}

void InstallConsoleControlHandler() { InstallStopSignals(ServersRunning); }

}  // namespace qv
