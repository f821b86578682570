// Sockets and address texts.
#include "net/socket.h"

#include <unistd.h>

namespace qv::net {

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace qv::net
