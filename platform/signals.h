// Process signals: stop, reload and statistics requests, broken pipes.
#pragma once

#include <atomic>

namespace qv {

// SIGINT, SIGTERM and SIGQUIT store false into flag; SIGHUP asks for a reload
// and SIGUSR1 for a statistics report (see the Take functions). Nothing else
// happens in the handler, and none of them ends the process any more. flag
// must live as long as the process. Repeated calls re-install the handlers.
void InstallStopSignals(std::atomic<bool>& flag);

// Waits at most timeout_ms; returns early, with true, once a handled signal
// has arrived since the last call. Without InstallStopSignals it simply sleeps.
bool WaitForStopSignal(int timeout_ms);

// A descriptor that turns readable at the first SIGINT, SIGTERM or SIGQUIT
// since InstallStopSignals and stays so (it is never drained): a blocking
// wait elsewhere polls it beside its own to end at once when the program
// stops. -1 without InstallStopSignals.
int StopSignalFd();

// True once per SIGHUP (several before the call count as one).
bool TakeReloadRequest();
// True once per SIGUSR1 (several before the call count as one).
bool TakeStatisticsRequest();

// A write to a closed socket or pipe then fails with EPIPE instead of ending
// the process.
void IgnoreBrokenPipe();

}  // namespace qv
