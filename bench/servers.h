// The generator's own far ends on 127.0.0.1, and the UDP wire format shared
// with the UDP scenario.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::bench {

struct ServePorts {
  uint16_t echo = 0, bulk = 0, http = 0, udp = 0;
  // An echo over TLS with this certificate and key (PEM), when tls_echo is
  // set: the far end of forwarding with outbound TLS.
  uint16_t tls_echo = 0;
  std::string tls_cert, tls_key;
  long lifetime_s = 3 * 3600;  // the longest a benchmark may keep them
};

// Runs the servers until SIGINT or SIGTERM, or the lifetime is over; never
// returns.
[[noreturn]] void Serve(const ServePorts& ports);

// Only the epoll echo, on several ports, holding as many connections as the
// descriptor limit allows (the far end of the idle tunnels held at scale).
[[noreturn]] void ServeEcho(const std::vector<uint16_t>& ports, long lifetime_s);

// Head of every benchmark datagram; pattern bytes follow.
struct UdpHeader {
  static constexpr uint32_t kMagic = 0x51564244;  // "QVBD"
  uint32_t magic;
  uint16_t reserved;  // zero
  uint16_t body;      // pattern bytes after the head
  uint64_t run;
  uint64_t seq;
  uint64_t total;
};

// The reply to every datagram, sent back to where it came from (so through
// the forwarder): every datagram before `next` arrived in order and intact,
// unless bad is set.
struct UdpAck {
  uint64_t run;
  uint64_t next;
  uint32_t bad;
  uint32_t reserved;
};

}  // namespace qv::bench
