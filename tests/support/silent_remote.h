// A remote on loopback that never answers a connect: a listener with the
// smallest backlog, filled with connections nobody accepts, so the kernel
// drops further SYNs and a connect to it waits until its bound.
#pragma once

#include <cstdint>
#include <vector>

#include "net/socket.h"

namespace qv::test {

class SilentRemote {
 public:
  SilentRemote();
  // False when this kernel completed every connect: the tests cannot run.
  bool silent() const { return silent_; }
  uint16_t port() const { return port_; }  // 0 when no listener could be made

 private:
  net::Socket listener_;
  std::vector<net::Socket> fillers_;
  uint16_t port_ = 0;
  bool silent_ = false;
};

}  // namespace qv::test
