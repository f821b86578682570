// Program entry: the runtime, one command-line action, and the main loop
// while servers run. An error that escapes is reported by the top-level
// handler, which ends the process with code 1.
#include "base/globals.h"
#include "cli/command_line.h"
#include "core/runtime.h"
#include "core/settings_file.h"
#include "platform/console.h"
#include "platform/top_level.h"

int main(int argc, char** argv) {
  qv::OpenClosedStandardStreams();
  return qv::RunWithTopLevelHandler([argc, argv] {
    qv::InitializeRuntime();
    qv::CommandOutcome outcome;
    try {
      // -start sets ServersRunning itself, before an interrupt can clear it.
      outcome = qv::RunCommandLine(argc, argv);
    } catch (const qv::ESettingsNotSaved&) {
      // Already reported; the file is as it was.
      qv::StopAndClose();
      return 1;
    }
    if (outcome.serversStarted) qv::RunMainLoop();
    qv::RestoreConsoleIcon();
    if (!outcome.serversStarted) outcome.exitCode = qv::ExitCodeAfterOutput(outcome.exitCode);
    qv::StopAndClose();
    return outcome.exitCode;
  });
}
