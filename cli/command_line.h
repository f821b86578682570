// The command line: one action per run.
#pragma once

namespace qv {

// Reads the settings (for most actions), performs the one action of the
// arguments, saves after a change. True only when -start started servers.
bool RunCommandLine(int argc, char** argv);

}  // namespace qv
