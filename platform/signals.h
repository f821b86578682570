// Process signals: interrupt and termination requests, broken pipes.
#pragma once

#include <atomic>

namespace qv {

// SIGINT, SIGTERM, SIGHUP and SIGQUIT store false into flag and nothing else;
// the process is not ended by them any more. flag must live as long as the
// process. Repeated calls simply re-install the same handler.
void InstallStopSignals(std::atomic<bool>& flag);

// Waits at most timeout_ms; returns early, with true, once a stop signal has
// arrived since the last call. Without InstallStopSignals it simply sleeps.
bool WaitForStopSignal(int timeout_ms);

// A write to a closed socket or pipe then fails with EPIPE instead of ending
// the process.
void IgnoreBrokenPipe();

}  // namespace qv
