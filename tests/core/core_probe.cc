// Test fixture program over the real runtime. "init": InitializeRuntime,
// then prints the working folder and the DNS lists and waits to be killed. "loop": runs the
// main loop until a stop signal, then StopAndClose, printing "stopped".
// "resolve-at-start PORT" and "resolve-in-loop PORT": "loop" with two
// resolvers that ask 127.0.0.1:PORT with a wait of a day, at start-up before
// the loop or at the loop's first re-resolution. (The program itself always
// asks port 53.)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/globals.h"
#include "core/registries.h"
#include "core/runtime.h"
#include "resolver/domain_resolver.h"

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
  const bool at_start = mode == "resolve-at-start";
  if (mode == "loop" || at_start || mode == "resolve-in-loop") {
    qv::InitializeRuntime();
    qv::UpdateCheckEnabled = false;
    qv::ServersRunning = true;
    qv::InstallConsoleControlHandler();
    if (mode != "loop") {
      qv::DnsServer = "127.0.0.1";
      qv::DnsIntervalMinutes = 1;  // a resolver never resolved is due at the first tick
      for (const char* name : {"one.test", "two.test"}) {
        auto r = std::make_unique<qv::TDomainResolver>();
        r->Name().Set(name);
        r->IsEnable().Set(true);
        r->IsFour().Set(true);
        r->Wait().Set(86400);
        r->SetDnsPort(static_cast<uint16_t>(std::atoi(argc > 2 ? argv[2] : "0")));
        qv::DomainResolvers.push_back(std::move(r));
      }
      if (at_start) qv::StartEnabledItems();
    }
    std::printf("looping\n");
    std::fflush(stdout);
    qv::RunMainLoop();
    qv::StopAndClose();
    std::printf("stopped\n");
    return 0;
  }
  return 2;
}
