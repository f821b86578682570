// Single-instance guard: an abstract-namespace Unix socket named by a digest
// of the executable's lower-cased path. The name disappears with the last
// descriptor, so a crashed holder never leaves a stale lock behind.
#include "platform/single_instance.h"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace qv {

std::string ExecutablePath() {
  char buf[PATH_MAX + 1];
  const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

namespace {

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

}  // namespace

bool AcquireSingleInstance(const std::string& key) {
  const std::string digest = Sha256Hex(key);
  if (digest.empty()) return true;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract namespace: the name starts with a NUL byte and has no file.
  const std::string name = "quorvane-instance-" + digest;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
    // Held until the process ends: the descriptor is deliberately never closed.
    return true;
  }
  const int err = errno;
  close(fd);
  return err != EADDRINUSE;
}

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

}  // namespace qv
