// Replacing a file the user owns (settings, certificate, key) without
// defeating what the user set up: links, owner, mode, write protection.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

// The file was left as it was; what() says why, for one log line.
class EFileNotReplaced : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Gives the file at path the contents bytes. A symbolic link is followed and
// its target replaced, in the target's own folder; an existing file keeps its
// owner, group and mode (newMode is for a file made anew). The new contents go
// to a file beside the target first, are synced and renamed over it, so a
// reader sees the old contents or the new ones. Where that would change the
// owner (the caller may not give files away) or the folder takes no new file,
// the file is rewritten in place instead, with the space reserved first and
// the old bytes put back when the new ones cannot be written whole. A file
// the caller may not write (no write permission bit, or no permission) is
// not touched. Throws EFileNotReplaced on every failure; the file then holds
// its old contents.
void ReplaceUserFile(const std::string& path, std::string_view bytes, mode_t newMode);

// Removes the temporary files that saves of path killed midway left beside
// it. Only while no save of path can run (the caller holds its lock): a
// running save's file looks the same. Failures are ignored.
void RemoveLeftTemporaries(const std::string& path);

// Throws EFileNotReplaced when ReplaceUserFile would refuse path for its
// protection, so that files that belong together are checked before either
// is written.
void CheckReplaceable(const std::string& path);

}  // namespace qv
