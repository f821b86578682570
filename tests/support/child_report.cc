/*
 * Forks, runs the body in the child and carries its text back over a pipe, which the parent reads
 * up to end of file before it reaps the child.
 */
#include "tests/support/child_report.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>

namespace qv::test {

std::string ReportFromChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "fork failed";
  }
  if (child == 0) {
    ::close(fds[0]);
    std::string report;
    try {
      report = body();
    } catch (const std::exception& e) {
      report = e.what();
    }
    // The _exit below skips exit handlers and stdio flushing, so buffered output inherited from
    // the parent is not printed a second time.
    [[maybe_unused]] const ssize_t n = ::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 30000) > 0) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return report;
}

}  // namespace qv::test
