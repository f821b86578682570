// Terminal services.
#include "platform/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qv {

void OpenClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, fd itself, as the ones below are open by now;
    // kept open for the program's life.
    (void)::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  }
}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

std::string TerminalTitleSequence(std::string_view text) {
  // OSC 0 sets icon name and window title; BEL ends it (widely understood).
  std::string out = "\033]0;";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    out += c;
  }
  out += '\a';
  return out;
}

}  // namespace qv
