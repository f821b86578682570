// The terminal behind standard output.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the program opens later takes their place (and gets its output or
// error lines). Call first, before anything opens a file.
void OpenClosedStandardStreams();

// True when standard output is a terminal (not a file or a pipe).
bool StdoutIsTerminal();

// The escape sequence that sets a terminal's window title to text. Control
// characters in text are dropped so that it cannot end the sequence early.
std::string TerminalTitleSequence(std::string_view text);

}  // namespace qv
