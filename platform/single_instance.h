// One running gateway per settings folder (and, for tests, per any key).
#pragma once

#include <sys/types.h>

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

// The lock file of a settings folder, kept there after use (removing it
// would race with the next claimant).
inline constexpr const char* kFolderLockFileName = "Quorvane.lock";

// The lock of one settings folder: the lock file in it (created 0600, never
// through a link), holding the holder's process id as text. Any spelling of
// the folder (a link, "..") reaches the same file. A folder that can take
// no lock file (read-only) falls back to the socket lock named after its
// real path, which is also held beside the file for such runs. Held from a
// successful claim until the process ends.
struct FolderClaim {
  bool held = false;  // this process holds the lock now
  pid_t holder = 0;   // when not held: the process that holds it (0: unknown)
};
FolderClaim ClaimFolderInstance(const std::string& folder);

// The process holding the lock of folder: 0 when none holds it, -1 when one
// does but did not tell its id. Takes no lock; an id left in the file by a
// holder that has ended is not believed. Without a readable lock file the
// socket lock is asked instead.
pid_t FolderInstanceHolder(const std::string& folder);

// The holder answers each question with its process id at connect time;
// the finished questions are taken off its queue here, without waiting, so
// that the queue never fills. Main thread, whenever the main loop wakes.
void ServeInstanceQuestions();

}  // namespace qv
