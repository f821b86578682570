// One running copy per executable file.
#pragma once

#include <string>

namespace qv {

// The resolved path of the running executable (/proc/self/exe); empty when
// it cannot be read.
std::string ExecutablePath();

// Claims the process-wide instance lock of this executable's path, compared
// without regard to letter case. True when this process now holds it (or when
// the system offers no lock, so the program still runs); false when another
// live process holds it. The kernel releases the lock when the holder dies.
// Main thread, once.
bool AcquireSingleInstance();

// The same for an explicit key (tests use it to hold independent locks).
bool AcquireSingleInstance(const std::string& key);

}  // namespace qv
