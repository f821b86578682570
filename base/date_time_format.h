// The date-time pattern language of the log time-stamp ("yy-mm-dd hh:nn:ss"
// and the like).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qv {

// Formats a local time with the date-time pattern language of the "Time" setting.
std::string FormatDateTime(std::string_view pattern,
                           std::chrono::system_clock::time_point when);

}  // namespace qv
