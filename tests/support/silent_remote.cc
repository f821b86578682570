#include "tests/support/silent_remote.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace qv::test {

SilentRemote::SilentRemote() {
  const auto any = net::MakeEndpoint("127.0.0.1", 0);
  listener_ = net::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_.valid() || ::bind(listener_.fd(), any->addr(), any->length) != 0 ||
      ::listen(listener_.fd(), 0) != 0)
    return;
  port_ = net::LocalEndpoint(listener_.fd()).port();
  const auto to = net::MakeEndpoint("127.0.0.1", port_);
  // Each filler either completes (queued) or hangs; the first that hangs
  // shows the queue is full. A few suffice on any Linux.
  for (int i = 0; i < 8 && !silent_; ++i) {
    net::Socket c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(c.fd(), to->addr(), to->length) != 0 && errno != EINPROGRESS) return;
    pollfd p{c.fd(), POLLOUT, 0};
    silent_ = ::poll(&p, 1, 300) == 0;
    fillers_.push_back(std::move(c));
  }
}

}  // namespace qv::test
