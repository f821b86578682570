// Replacing a user's file: link, owner, mode and write protection kept.
#include "base/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "platform/unique_fd.h"

namespace qv {

namespace {

[[noreturn]] void Fail(const std::string& what, int err) {
  throw EFileNotReplaced(what + ": " + std::strerror(err));
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a write to path lands in: links followed, even a dangling one
// (the save then creates its target).
std::string RealTarget(const std::string& path) {
  std::string current = path;
  // Bounded like the kernel's own limit on nested links.
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink(current.c_str(), buf, PATH_MAX);
    if (n < 0) Fail("Cannot read the link " + current, errno);
    std::string target(buf, static_cast<size_t>(n));
    current = target[0] == '/' ? target : FolderOf(current) + "/" + target;
  }
  Fail("Cannot follow the link " + path, ELOOP);
}

// The whole file behind fd, from its start.
std::string ReadAllAt(int fd, const std::string& path) {
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("Cannot read " + path, errno);
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

// pwrite of all of bytes from the start; 0 or the error.
int WriteAllAt(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The fallback: the same inode, so owner, mode and links stay by themselves,
// at the price of atomicity. The space is reserved before the first old byte
// is overwritten, so that a full disk or a size limit refuses the save
// whole; a write that fails all the same puts the old bytes back.
void RewriteInPlace(const std::string& target, std::string_view bytes) {
  UniqueFd file(::open(target.c_str(), O_RDWR | O_CLOEXEC));
  if (file.get() < 0) Fail("Cannot write " + target, errno);
  const std::string old = ReadAllAt(file.get(), target);
  const auto oldSize = static_cast<off_t>(old.size());
  if (bytes.size() > old.size()) {
    const int err = ::posix_fallocate(file.get(), 0, static_cast<off_t>(bytes.size()));
    if (err != 0) {
      (void)::ftruncate(file.get(), oldSize);
      // A file system that reserves nothing still gets the write, and its
      // undo on failure.
      if (err != EINVAL && err != EOPNOTSUPP) Fail("Cannot write " + target, err);
    }
  }
  int err = WriteAllAt(file.get(), bytes);
  if (err == 0 && ::ftruncate(file.get(), static_cast<off_t>(bytes.size())) != 0) err = errno;
  if (err == 0 && ::fsync(file.get()) != 0) err = errno;
  if (err != 0) {
    // The old bytes fit where they were; what cannot be put back is lost
    // either way.
    if (WriteAllAt(file.get(), old) == 0 && ::ftruncate(file.get(), oldSize) == 0)
      (void)::fsync(file.get());
    Fail("Cannot write " + target, err);
  }
  if (file.Close() != 0) Fail("Cannot write " + target, errno);
}

// Whether target exists (in old), after refusing a file the caller may not
// replace.
bool CheckTarget(const std::string& target, struct stat& old) {
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) Fail("Cannot read " + target, errno);
  if (exists) {
    // No write bit at all is the user's "leave it alone", which even root
    // (whom access() lets through) respects.
    if ((old.st_mode & 0222) == 0) throw EFileNotReplaced(target + " is read-only");
    if (::access(target.c_str(), W_OK) != 0) Fail("Cannot write " + target, errno);
  }
  return exists;
}

// A new file named after target, as mkstemp makes one but with mode: a
// name of its own, so that two saves at once never write, unlink or rename
// each other's file.
int CreateUniqueBeside(const std::string& target, mode_t mode, std::string& temp) {
  std::random_device random;
  // O_EXCL decides; a taken name is only tried again with other letters.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", random());
    temp = target + suffix;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

void RemoveLeftTemporaries(const std::string& path) {
  std::string target;
  try {
    target = RealTarget(path);
  } catch (const EFileNotReplaced&) {
    return;
  }
  const std::string folder = FolderOf(target);
  const std::string name = target.substr(target.rfind('/') + 1);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  // The names CreateUniqueBeside gives: name + "." + 8 hex digits + ".tmp".
  constexpr size_t kSuffix = 1 + 8 + 4;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view entry(e->d_name);
    if (entry.size() != name.size() + kSuffix || !entry.starts_with(name) ||
        !entry.ends_with(".tmp") || entry[name.size()] != '.')
      continue;
    const std::string_view digits = entry.substr(name.size() + 1, 8);
    if (!std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      continue;
    ::unlink((folder + "/" + std::string(entry)).c_str());
  }
}

void CheckReplaceable(const std::string& path) {
  struct stat old {};
  CheckTarget(RealTarget(path), old);
}

void ReplaceUserFile(const std::string& path, std::string_view bytes, mode_t newMode) {
  const std::string target = RealTarget(path);
  struct stat old {};
  const bool exists = CheckTarget(target, old);
  const bool sameOwner = !exists || (old.st_uid == ::geteuid() && old.st_gid == ::getegid());

  // What an interrupted save of an older version left, under the one name
  // it always used, holds nothing of value.
  ::unlink((target + ".tmp").c_str());
  // Private until it holds everything and carries the final owner and mode;
  // a new file gets newMode through the umask, as any created file does.
  std::string temp;
  const int fd = CreateUniqueBeside(target, exists ? 0600 : newMode, temp);
  if (fd < 0) {
    if (exists && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      return RewriteInPlace(target, bytes);
    }
    Fail("Cannot create " + temp, errno);
  }
  UniqueFd file(fd);
  try {
    if (!sameOwner && ::fchown(file.get(), old.st_uid, old.st_gid) != 0) {
      // Only root may give a file away; anyone else keeps the owner by
      // writing into the file itself.
      if (errno != EPERM) Fail("Cannot set the owner of " + temp, errno);
      file.Close();
      ::unlink(temp.c_str());
      return RewriteInPlace(target, bytes);
    }
    if (exists && ::fchmod(file.get(), old.st_mode & 07777) != 0) {
      Fail("Cannot set the permissions of " + temp, errno);
    }
    if (const int err = WriteAllAt(file.get(), bytes); err != 0) Fail("Cannot write " + temp, err);
    if (::fsync(file.get()) != 0 || file.Close() != 0) Fail("Cannot write " + temp, errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) Fail("Cannot replace " + target, errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // Make the rename itself durable; a folder that cannot be synced (some file
  // systems refuse) still holds a complete file.
  UniqueFd dir(::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace qv
