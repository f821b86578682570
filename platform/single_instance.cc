// Single-instance guard: a listening abstract-namespace Unix socket named by
// a digest of the key. The name disappears with the last descriptor, so a
// crashed holder never leaves a stale lock behind, and whoever connects
// learns the holder's process id from the kernel (SO_PEERCRED), so no pid
// file is needed either.
#include "platform/single_instance.h"

#include <openssl/evp.h>
#include <sys/socket.h>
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

pid_t HolderOf(const std::string& key) {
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
  } else if (errno == EAGAIN) {
    pid = -1;  // held, but its queue is full at the moment
  }
  close(fd);
  return pid;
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
  const std::string key = "folder:" + RealFolder(folder);
  // A holder that ends between the two steps frees the lock: try again once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (Claim(key) != 0) return {true, 0};
    const pid_t holder = HolderOf(key);
    if (holder != 0) return {false, holder > 0 ? holder : 0};
  }
  return {false, 0};
}

pid_t FolderInstanceHolder(const std::string& folder) {
  return HolderOf("folder:" + RealFolder(folder));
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
