// The result table of a benchmark run.
#pragma once

#include <string>

namespace qv::bench {

// Reads the tab-separated results (label, unit, hi|lo, target, ok|fail,
// figure, optional note shown beside the figure) and prints one Markdown table to standard output.
int PrintReport(const std::string& path);

}  // namespace qv::bench
