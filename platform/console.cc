// Terminal services.
#include "platform/console.h"

#include <unistd.h>

namespace qv {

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
