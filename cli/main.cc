// Program entry: the runtime, one command-line action, and the main loop
// while servers run. An error that escapes is reported by the top-level
// handler, which ends the process with code 1.
#include "base/globals.h"
#include "cli/command_line.h"
#include "core/runtime.h"
#include "platform/top_level.h"

int main(int argc, char** argv) {
  return qv::RunWithTopLevelHandler([argc, argv] {
    qv::InitializeRuntime();
    // -start sets ServersRunning itself, before an interrupt can clear it.
    const qv::CommandOutcome outcome = qv::RunCommandLine(argc, argv);
    if (outcome.serversStarted) qv::RunMainLoop();
    qv::RestoreConsoleIcon();
    qv::StopAndClose();
    return outcome.exitCode;
  });
}
