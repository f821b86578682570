// What this test process holds right now, read from /proc/self: threads
// and open descriptors (pipes and sockets included).
#pragma once

#include <cstddef>

namespace qv::test {

size_t Threads();
size_t Descriptors();  // without the one reading the folder

}  // namespace qv::test
