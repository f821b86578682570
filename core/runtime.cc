// Start-up, main loop and shutdown.
#include "core/runtime.h"

#include "cli/command_line.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/registries.h"

namespace qv {

void InitializeRuntime() {}
void RunMainLoop() {}
void StopAndClose() {
  CloseLogFile();
  ClearRegistries();
}
void SetConsoleTitleText(const char*) {}
void SetConsoleIcon(const char*, const char*) {}
void RestoreConsoleIcon() {}
void InstallConsoleControlHandler() {}

int RunProgram(int argc, char** argv) {
  InitializeRuntime();
  ServersRunning = RunCommandLine(argc, argv);
  if (ServersRunning) RunMainLoop();
  RestoreConsoleIcon();
  StopAndClose();
  return 0;
}

}  // namespace qv
