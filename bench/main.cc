// qv_bench: the load generator of the benchmark (loopback only).
//   qv_bench serve --echo P --bulk P --http P --udp P [--lifetime SECONDS]
//                  [--tls-echo P --tls-cert PEM --tls-key PEM]
//   qv_bench echo --ports P,P,... [--lifetime SECONDS]
//   qv_bench run <bulk|connrate|latency|memory|http|udp|loginflood|idle> --key value ...
//   qv_bench report <results.tsv>
//   qv_bench freeports <count> <from>
//   qv_bench waitport <port> <seconds>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/report.h"
#include "bench/scenarios.h"
#include "bench/servers.h"

namespace {

using namespace qv::bench;

Options ParseOptions(int argc, char** argv, int from) {
  Options o;
  for (int i = from; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) throw BenchError(std::string("unexpected ") + argv[i]);
    o.values[argv[i] + 2] = argv[i + 1];
  }
  if ((argc - from) % 2 != 0) throw BenchError("options come in pairs");
  return o;
}

// Ports below the ephemeral range that both TCP and UDP can bind right now.
int FreePorts(int count, int from) {
  for (int port = from; count > 0 && port < 32768; ++port) {
    try {
      Fd t = ListenTcp(static_cast<uint16_t>(port), 1);
      Fd u = BindUdp(static_cast<uint16_t>(port));
    } catch (const BenchError&) {
      continue;
    }
    std::printf("%d\n", port);
    --count;
  }
  return count == 0 ? 0 : 1;
}

// Waits for a listener that another process is starting: a bounded number of
// connection attempts, since there is no event to wait on.
int WaitPort(int port, double seconds) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    try {
      ConnectTcp(static_cast<uint16_t>(port));
      return 0;
    } catch (const BenchError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: qv_bench serve --echo P --bulk P --http P --udp P\n"
               "       qv_bench echo --ports P,P,...\n"
               "       qv_bench run <scenario> --key value ...\n"
               "       qv_bench report <results.tsv>\n"
               "       qv_bench freeports <count> <from>\n"
               "       qv_bench waitport <port> <seconds>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  try {
    if (cmd == "serve") {
      const Options o = ParseOptions(argc, argv, 2);
      ServePorts ports;
      ports.echo = o.Port("echo");
      ports.bulk = o.Port("bulk");
      ports.http = o.Port("http");
      ports.udp = o.Port("udp");
      ports.lifetime_s = o.Int("lifetime", static_cast<int>(ports.lifetime_s));
      if (o.values.count("tls-echo") != 0) {
        ports.tls_echo = o.Port("tls-echo");
        ports.tls_cert = o.Get("tls-cert");
        ports.tls_key = o.Get("tls-key");
      }
      Serve(ports);
    }
    if (cmd == "echo") {
      const Options o = ParseOptions(argc, argv, 2);
      std::vector<uint16_t> ports;
      std::stringstream list(o.Get("ports"));
      std::string item;
      while (std::getline(list, item, ',')) ports.push_back(static_cast<uint16_t>(std::stoi(item)));
      ServeEcho(ports, o.Int("lifetime", 3 * 3600));
    }
    if (cmd == "run" && argc >= 3) {
      const std::string result = RunScenario(argv[2], ParseOptions(argc, argv, 3));
      std::printf("%s\n", result.c_str());
      return 0;
    }
    if (cmd == "report" && argc == 3) return PrintReport(argv[2]);
    if (cmd == "freeports" && argc == 4) return FreePorts(std::stoi(argv[2]), std::stoi(argv[3]));
    if (cmd == "waitport" && argc == 4) return WaitPort(std::stoi(argv[2]), std::stod(argv[3]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv_bench: %s\n", e.what());
    return 2;
  }
  return Usage();
}
