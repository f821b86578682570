// Test fixture program over the real runtime. "init": InitializeRuntime,
// then prints the working folder and the DNS lists and waits to be killed. "loop": runs the
// main loop until a stop signal, then StopAndClose, printing "stopped".
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/globals.h"
#include "core/runtime.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "init") {
    qv::InitializeRuntime();
    std::printf("folder=%s\n", qv::WorkingFolder.c_str());
    std::string v4, v6;
    for (const auto& s : qv::DefaultDnsServersV4) v4 += s + " ";
    for (const auto& s : qv::DefaultDnsServersV6) v6 += s + " ";
    std::printf("v4=%s\nv6=%s\n", v4.c_str(), v6.c_str());
    std::fflush(stdout);
    for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 3;
  }
  if (mode == "loop") {
    qv::InitializeRuntime();
    qv::UpdateCheckEnabled = false;
    qv::ServersRunning = true;
    qv::InstallConsoleControlHandler();
    std::printf("looping\n");
    std::fflush(stdout);
    qv::RunMainLoop();
    qv::StopAndClose();
    std::printf("stopped\n");
    return 0;
  }
  return 2;
}
