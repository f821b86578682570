// Limits the system puts on this process.
#pragma once

#include <cstdint>

namespace qv {

// Raises the soft limit on open descriptors to the hard limit, so that a
// gateway with many clients is bounded by what the administrator allows
// and not by the shell's default. Returns the soft limit now in force
// (0 when it cannot be read).
uint64_t RaiseDescriptorLimit();

}  // namespace qv
