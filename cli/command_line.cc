// Command-line dispatch.
#include "cli/command_line.h"

#include "core/log.h"

namespace qv {

bool RunCommandLine(int, char**) {
  LogMainError("No action given");
  return false;
}

}  // namespace qv
