// The program's last line of defence: an error that nothing else handled is
// reported on standard output and standard error and ends the process with
// exit code 1.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qv {

// Runs body and returns its result. An exception that escapes body, or any
// other thread's uncaught exception meanwhile, is reported as
//   "[" + demangled type + "] Exception: " + message
// (carriage returns removed, line feeds made blanks), plus " | Stack trace:"
// CR LF and the frames of the throw site when they can be had, followed by a
// line break, on standard output and then on standard error (once where the
// two are the same file); then the process ends at once with exit code 1,
// without stopping anything or closing files.
//
// The report is made from the terminate handler, which the C++ runtime calls
// before unwinding an exception that has no handler, so the trace shows
// where the error was thrown and not where it was caught. For that reason
// nothing between body and the throw may catch and swallow everything.
int RunWithTopLevelHandler(const std::function<int()>& body);

// A function that the report calls first, so that lines the program has
// queued for the console come before it (null: none). Set it before threads
// that may fail start.
void SetTopLevelFlush(void (*flush)());

// The report line without its line break; trace empty leaves the trace part
// out.
std::string FormatTopLevelReport(std::string_view type_name, std::string_view message,
                                 std::string_view trace);

}  // namespace qv
