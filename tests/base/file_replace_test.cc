// Replacing a user's file in place, where no file can be made beside it: a
// rewrite that cannot finish leaves the old bytes.
#include "base/file_replace.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "tests/support/child_report.h"
#include "tests/support/net_fixture.h"

namespace qv {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// ReplaceUserFile(path, bytes) in a child whose files may not grow past
// fsize bytes (writes beyond fail with EFBIG, SIGXFSZ ignored), run as a
// user who may write the file but not make one beside it: nobody for root,
// whom modes do not stop, else the caller in a folder without write
// permission. "saved", or what the failure said.
std::string ReplaceInPlaceLimited(const std::string& path, const std::string& bytes,
                                  rlim_t fsize) {
  return test::ReportFromChild([&]() -> std::string {
    const rlimit limit{fsize, fsize};
    ::signal(SIGXFSZ, SIG_IGN);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0)) {
      return "cannot become nobody";
    }
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    try {
      ReplaceUserFile(path, bytes, 0666);
    } catch (const EFileNotReplaced& e) {
      return e.what();
    }
    return "saved";
  });
}

TEST(FileReplaceTest, RewriteInPlaceThatCannotFinishKeepsTheOldBytes) {
  struct Case {
    const char* name;
    size_t old_size, new_size;
    bool saved;
  };
  const Case kCases[] = {
      {"grows past the size limit", 300, 9000, false},
      {"grows within it", 300, 3000, true},
      {"shrinks", 3000, 100, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.File("Quorvane.ini");
    const std::string old(c.old_size, 'o');
    const std::string fresh(c.new_size, 'n');
    test::WriteFileText(path, old);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    // Nobody may make a file here: the save must go in place.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    const std::string report = ReplaceInPlaceLimited(path, fresh, 4096);
    ::chmod(dir.path().c_str(), 0755);
    if (c.saved) {
      EXPECT_EQ(report, "saved");
      EXPECT_TRUE(test::ReadFileText(path) == fresh);
    } else {
      EXPECT_EQ(report, "Cannot write " + path + ": " + std::strerror(EFBIG));
      EXPECT_TRUE(test::ReadFileText(path) == old) << "the old file changed";
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
  }
}

}  // namespace
}  // namespace qv
