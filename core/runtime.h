// Start-up, main loop and shutdown of the program.
#pragma once

namespace qv {

// Prepares the runtime; ends the process (code 0) when another copy of the
// same executable is running.
void InitializeRuntime();
// Runs the main loop while ServersRunning holds.
void RunMainLoop();
// Stops every enabled item, closes the log and frees all items.
void StopAndClose();
// The whole program: returns the process exit code.
int RunProgram(int argc, char** argv);

void SetConsoleTitleText(const char* text);
void SetConsoleIcon(const char* small_name, const char* large_name);
void RestoreConsoleIcon();
// Installs the interrupt handling that clears ServersRunning.
void InstallConsoleControlHandler();

}  // namespace qv
