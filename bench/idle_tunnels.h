// Idle tunnels held at scale: one target holds many tunnels at once.
#pragma once

#include <string>

#include "bench/scenarios.h"

namespace qv::bench {

// --kind forward|socks5 --ports P,... --dests P,... --pid PID --tunnels N
// [--inflight 256] [--bound 300] [--handshake 10] [--sources S]
//
// Forwarding: tunnel i goes to the i-th port round robin, which forwards to
// the origin of the same place in --dests. SOCKS 5: every tunnel goes to the
// first port and asks for the dests round robin. Client sockets come from
// 127.0.2.1 .. 127.0.2.S, so that no one source address runs out of ports.
//
// A tunnel is open when its handshake is done and one byte came back through
// it. The first tunnel that fails ends the opening; the held count and the
// reason are part of the result, not a failure of the run. Returns
//   ok HELD OPEN_S RSS_MIB KIB_PER_TUNNEL CARRIED THREADS [why opening stopped]
// or "fail <reason>" when the run itself could not be made.
std::string RunIdleTunnels(const Options& options);

}  // namespace qv::bench
