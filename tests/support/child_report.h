// A piece of a test that must run in a process of its own (another user,
// a lower resource limit), reporting back in one text.
#pragma once

#include <functional>
#include <string>

namespace qv::test {

// Runs body in a forked child and returns its report: what body returned,
// or the message of what it threw. Waits at most 30 s for the report.
std::string ReportFromChild(const std::function<std::string()>& body);

}  // namespace qv::test
