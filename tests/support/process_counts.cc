/*
 * Lists a /proc/self folder, which holds one entry per thread or open descriptor, skipping dot
 * names.
 */
#include "tests/support/process_counts.h"

#include <dirent.h>

namespace qv::test {

namespace {
size_t CountEntries(const char* path) {
  size_t n = 0;
  if (DIR* d = ::opendir(path)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}
}  // namespace

size_t Threads() { return CountEntries("/proc/self/task"); }

size_t Descriptors() {
  const size_t n = CountEntries("/proc/self/fd");
  // An unopenable folder counts 0, and 0 - 1 would wrap size_t.
  return n > 0 ? n - 1 : 0;
}

}  // namespace qv::test
