// Single-instance guards.
//
// A settings folder is claimed through a lock file in the folder itself:
// only someone who may write the folder can create it (0600, never through a
// link), and the lock on it is an open-file-description lock, which the
// kernel drops when its holder ends, so a crashed gateway leaves no stale
// claim. The holder writes its process id into the file for the runs that
// signal it; a reader trusts the id only while the lock is held.
//
// Where a folder can take no lock file (a read-only folder), and for the
// guard of the executable itself, a listening abstract-namespace Unix socket
// named by a digest of the key serves instead. Anyone can bind such a name,
// so it is the fall-back only; whoever connects learns the holder's process
// id from the kernel (SO_PEERCRED).
#include "platform/single_instance.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace qv {

std::string ExecutablePath() {
  char buf[PATH_MAX + 1];
  const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

namespace {

// The held listener; kept for the process's life, never closed.
std::atomic<int> g_guard_fd{-1};
// The held lock file; kept open for the process's life: closing it would
// drop the lock.
std::atomic<int> g_folder_fd{-1};

std::string Sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The lock's address; false when no digest can be made.
bool GuardAddress(const std::string& key, sockaddr_un& addr, socklen_t& len) {
  const std::string digest = Sha256Hex(key);
  if (digest.empty()) return false;
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  // Abstract namespace: the name starts with a NUL byte and has no file.
  const std::string name = "quorvane-instance-" + digest;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

// Binds and listens on the lock of key: 1 held, 0 held by another process,
// -1 no lock available on this system.
int Claim(const std::string& key) {
  sockaddr_un addr;
  socklen_t len = 0;
  if (!GuardAddress(key, addr, len)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 && listen(fd, 64) == 0) {
    int expected = -1;
    // The first held lock answers questions; any further one only holds.
    g_guard_fd.compare_exchange_strong(expected, fd);
    return 1;
  }
  const int err = errno;
  close(fd);
  return err == EADDRINUSE ? 0 : -1;
}

std::string RealFolder(const std::string& folder) {
  char* real = realpath(folder.empty() ? "." : folder.c_str(), nullptr);
  if (real == nullptr) return folder;
  std::string out(real);
  std::free(real);
  return out;
}

// The holder of the socket named after key; with same_user, only one that
// runs as this process's user counts (0 otherwise): anyone can bind such a
// name, and its id is used to signal it.
pid_t HolderOf(const std::string& key, bool same_user = false) {
  sockaddr_un addr;
  socklen_t len = 0;
  if (!GuardAddress(key, addr, len)) return 0;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 0;
  pid_t pid = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
    // The listener's credentials as they were when it called listen().
    ucred cred{};
    socklen_t size = sizeof cred;
    pid = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.pid > 0 ? cred.pid
                                                                                    : -1;
    if (same_user && (pid < 0 || cred.uid != geteuid())) pid = 0;
  } else if (errno == EAGAIN) {
    pid = -1;  // held, but its queue is full at the moment
  }
  close(fd);
  return pid;
}

// ---- The lock file ----
//
// Byte 0 is the claim, write-locked by the holder for its whole life.
// Byte 1 is write-locked by a claimant while it takes the claim and writes
// its id; readers read the id under a read lock of it, so they never see
// half an id or the id of a holder that has gone.
constexpr off_t kClaimByte = 0;
constexpr off_t kIdByte = 1;

std::string LockFilePath(const std::string& real_folder) {
  std::string path = real_folder;
  if (path.empty() || path.back() != '/') path += '/';
  return path + kFolderLockFileName;
}

// An open regular file (never a link, a FIFO or a folder of that name);
// -1 when there is none to be had.
int OpenLockFile(const std::string& path, bool create) {
  // O_NONBLOCK: a FIFO in its place must not hold the open.
  const int flags = (create ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const int fd = open(path.c_str(), flags, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Lock(int fd, short type, off_t byte, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// 1 when another open file holds the claim, 0 when none does, -1 when the
// system cannot tell (no such locks here).
int ClaimHeld(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kClaimByte;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
  return fl.l_type == F_UNLCK ? 0 : 1;
}

// The holder written in the file: 0 when none holds the claim, -1 when one
// does but its id cannot be read.
pid_t ReadHolder(int fd) {
  if (ClaimHeld(fd) != 1) return 0;
  if (!Lock(fd, F_RDLCK, kIdByte, true)) return -1;
  char text[32];
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  Lock(fd, F_UNLCK, kIdByte, false);
  // A holder that ended meanwhile may have a successor by now, which is
  // asked again, or none.
  if (ClaimHeld(fd) != 1) return 0;
  if (n < 2 || text[n - 1] != '\n') return -1;
  long pid = 0;
  for (ssize_t i = 0; i + 1 < n; ++i) {
    if (text[i] < '0' || text[i] > '9' || pid > INT_MAX / 10) return -1;
    pid = pid * 10 + (text[i] - '0');
  }
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

enum class FileClaim { Held, Taken, Unusable };

// Claims the lock file at path; when another holds it, holder is set
// (0: it ended meanwhile, -1: unknown).
FileClaim ClaimLockFile(const std::string& path, pid_t& holder) {
  const int fd = OpenLockFile(path, true);
  if (fd < 0) return FileClaim::Unusable;
  if (!Lock(fd, F_WRLCK, kIdByte, true)) {
    close(fd);
    return FileClaim::Unusable;  // no such locks on this file system
  }
  if (Lock(fd, F_WRLCK, kClaimByte, false)) {
    // Whatever an earlier holder left is replaced. A failed write leaves
    // the id unknown to others; the claim stands.
    const std::string id = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0) {
      [[maybe_unused]] const ssize_t n = pwrite(fd, id.data(), id.size(), 0);
    }
    Lock(fd, F_UNLCK, kIdByte, false);
    g_folder_fd.store(fd);
    return FileClaim::Held;
  }
  const int err = errno;
  Lock(fd, F_UNLCK, kIdByte, false);
  if (err != EAGAIN && err != EACCES) {
    close(fd);
    return FileClaim::Unusable;
  }
  holder = ReadHolder(fd);
  close(fd);
  return FileClaim::Taken;
}

}  // namespace

bool AcquireSingleInstance(const std::string& key) { return Claim(key) != 0; }

bool AcquireSingleInstance() {
  std::string path = ExecutablePath();
  if (path.empty()) return true;
  // Letter case is ignored so that the guard behaves alike wherever the
  // program is installed; only ASCII letters fold.
  for (char& c : path) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return AcquireSingleInstance(path);
}

FolderClaim ClaimFolderInstance(const std::string& folder) {
  const std::string real = RealFolder(folder);
  const std::string key = "folder:" + real;
  const std::string path = LockFilePath(real);
  // A holder that ends between the two steps frees the lock: try again once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    pid_t holder = 0;
    switch (ClaimLockFile(path, holder)) {
      case FileClaim::Held:
        // Also the socket, for runs that cannot use the file; a name taken
        // by someone else changes nothing here.
        Claim(key);
        return {true, 0};
      case FileClaim::Taken:
        if (holder != 0) return {false, holder > 0 ? holder : 0};
        continue;
      case FileClaim::Unusable:
        break;
    }
    if (Claim(key) != 0) return {true, 0};
    const pid_t other = HolderOf(key);
    if (other != 0) return {false, other > 0 ? other : 0};
  }
  return {false, 0};
}

pid_t FolderInstanceHolder(const std::string& folder) {
  const std::string real = RealFolder(folder);
  const int fd = OpenLockFile(LockFilePath(real), false);
  if (fd >= 0) {
    if (ClaimHeld(fd) >= 0) {
      const pid_t pid = ReadHolder(fd);
      close(fd);
      return pid;
    }
    close(fd);
  }
  // No lock file to read: a gateway there holds the socket, if any. Only
  // one of this user is named: a stranger's process is never signalled.
  return HolderOf("folder:" + real, true);
}

void ServeInstanceQuestions() {
  const int fd = g_guard_fd.load();
  if (fd < 0) return;
  // Bounded: at most the queue's length per wake.
  for (int i = 0; i < 64; ++i) {
    const int question = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (question < 0) return;
    close(question);
  }
}

}  // namespace qv
