// Saves onto the file the user set up: write protection, links, owner and
// mode, other users, and sections the program could not load.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/cli_fixture.h"
#include "tests/support/net_fixture.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CliTest;
using test::CrLfLines;

// The numeric ids are used directly, so switching user needs no lookup in the user database.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// lstat reports on a link itself rather than on its target. If the call fails, the test is marked
// failed but carries on with a zeroed struct, so later mode checks compare against 0.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Runs the sandbox's program as the user nobody; the exit code and output.
test::RunResult RunAsNobody(const test::QuorvaneSandbox& box, const std::vector<std::string>& args) {
  // The pointers borrow the strings of args, which must stay alive until execv has copied them.
  // execv takes non-const pointers, hence the casts, and finds the end of the list by the closing
  // null pointer.
  std::vector<char*> argv{const_cast<char*>(box.binary().c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  // O_CLOEXEC closes both original pipe ends when the child execs. The copies that dup2 puts on 1
  // and 2 do not inherit the flag, so the program keeps the write end as its output and error
  // streams alone.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The order matters: setgroups and setgid need root's privilege, which setuid gives up, so
    // setuid comes last. Dropping the supplementary groups keeps root's group rights from leaking
    // into the run. Both output streams share one pipe, so the messages of either arrive together.
    if (::chdir(box.folder().c_str()) != 0 || ::dup2(fds[1], 1) < 0 || ::dup2(fds[1], 2) < 0 ||
        ::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) {
      // _exit leaves without running the exit handlers or flushing the stdio buffers that the fork
      // copied from the test process.
      _exit(127);
    }
    ::execv(box.binary().c_str(), argv.data());
    // Reached only when execv fails, as it does not return on success.
    _exit(127);
  }
  ::close(fds[1]);
  // The parent has to give up its own write end first: while that stays open, the read end would
  // not see end of file even after the child has exited.
  return test::RunningProgram(pid, fds[0]).Finish(60s);
}

// The tests set up a file, apply the same small edit through Change() and look at the result, so
// Error=1 in the file is the sign that a save took place.
class SettingsSaveTest : public CliTest {
 protected:
  // No separator is added here, so folder() has to end with a slash.
  std::string Path() const { return box.folder() + "Quorvane.ini"; }
  // A change that saves: the connection error switch.
  test::RunResult Change() { return box.Run({"-config", "error", "-value", "1"}); }
  // Lets nobody reach the sandbox's folder and run its program.
  void OpenSandboxToOthers() {
    // Because folder() ends with a slash, the first parent_path() merely strips it and the second
    // goes up: "/a/b/" gives "/a/b", then "/a". On a directory the exec bit means permission to
    // pass through, which is enough to reach a known path inside.
    fs::permissions(fs::path(box.folder()).parent_path().parent_path(),
                    fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    fs::permissions(fs::path(box.binary()).parent_path(),
                    fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    fs::permissions(box.binary(), fs::perms::others_exec | fs::perms::others_read,
                    fs::perm_options::add);
    // Others may enter and list the folder but get no write permission, so nobody cannot create a
    // temporary file there or rename one over the settings.
    fs::permissions(box.folder(), fs::perms::others_exec | fs::perms::others_read,
                    fs::perm_options::add);
  }
};

TEST_F(SettingsSaveTest, ReadOnlyFileIsLeftAloneWithNonZeroExit) {
  UseSettings({});
  const std::string before = box.Settings();
  ::chmod(Path().c_str(), 0444);
  // Mode bits do not stop root from writing, so when the tests run as root this refusal has to
  // come from the program looking at the mode itself, not from a failed open.
  const test::RunResult r = Change();
  EXPECT_NE(r.exit_code, 0);
  // The reason is the action's failure report: on standard error, only there.
  EXPECT_NE(r.errorText().find("[Main] Settings not saved: " + Path() + " is read-only\n"),
            std::string::npos)
      << r.errors;
  EXPECT_EQ(r.text().find("Settings not saved"), std::string::npos) << r.output;
  EXPECT_EQ(r.text().find("[Main] Settings saved"), std::string::npos);
  EXPECT_EQ(box.Settings(), before);
  // The mask 07777 removes the file type bits from st_mode and keeps the permissions together with
  // the setuid, setgid and sticky bits.
  EXPECT_EQ(StatOf(Path()).st_mode & 07777, 0444u);
  EXPECT_FALSE(box.Exists("Quorvane.ini.tmp"));
}

TEST_F(SettingsSaveTest, SaveWritesThroughALinkIntoItsTarget) {
  fs::create_directory(box.folder() + "real");
  test::WriteFileText(box.folder() + "real/Quorvane.ini",
                      CrLfLines({"[Quorvane]", "Update=0", "Error=0"}));
  ::chmod((box.folder() + "real/Quorvane.ini").c_str(), 0640);
  // The target is relative, so it resolves from the link's own folder, and the text read back
  // below must match it exactly.
  fs::create_symlink("real/Quorvane.ini", Path());
  EXPECT_EQ(Change().exit_code, 0);
  // A save that renamed a new file onto Path() would turn the link into a regular file and leave
  // the target with Error=0.
  EXPECT_TRUE(fs::is_symlink(Path()));
  EXPECT_EQ(fs::read_symlink(Path()), "real/Quorvane.ini");
  const std::string target = box.ReadFile("real/Quorvane.ini");
  EXPECT_NE(target.find("Error=1\r\n"), std::string::npos) << target;
  EXPECT_EQ(StatOf(box.folder() + "real/Quorvane.ini").st_mode & 07777, 0640u);
  // A temporary file could have been made beside the target or beside the link, so both places are
  // checked.
  EXPECT_FALSE(box.Exists("real/Quorvane.ini.tmp"));
  EXPECT_FALSE(box.Exists("Quorvane.ini.tmp"));
}

TEST_F(SettingsSaveTest, RootSaveKeepsAnotherUsersOwnerAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  UseSettings({});
  // A replacement file created by root would belong to root, and with mode 0600 the real owner
  // could then no longer read the settings.
  ASSERT_EQ(::chown(Path().c_str(), kNobody, kNogroup), 0);
  ::chmod(Path().c_str(), 0600);
  EXPECT_EQ(Change().exit_code, 0);
  const struct stat st = StatOf(Path());
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNogroup);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(box.Settings().find("Error=1\r\n"), std::string::npos);
}

TEST_F(SettingsSaveTest, UnprivilegedUserSavesOnlyWhereAllowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  OpenSandboxToOthers();
  struct Case {
    const char* name;
    mode_t mode;      // of root's settings file; nobody cannot create files beside it
    bool saved;
  };
  const Case cases[] = {
      {"file nobody may not write", 0644, false},
      // Writable, but a replacement would belong to nobody: written in place.
      {"file anyone may write", 0666, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh content, so an Error=1 saved by one case cannot satisfy the
    // check of another.
    UseSettings({});
    const std::string before = box.Settings();
    ASSERT_EQ(::chmod(Path().c_str(), c.mode), 0);
    const test::RunResult r = RunAsNobody(box, {"-config", "error", "-value", "1"});
    const struct stat st = StatOf(Path());
    // Root still owning the file shows that it was written in place: a file created by nobody
    // would carry uid 65534.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (c.saved) {
      EXPECT_EQ(r.exit_code, 0) << r.output;
      EXPECT_NE(box.Settings().find("Error=1\r\n"), std::string::npos);
    } else {
      EXPECT_NE(r.exit_code, 0) << r.output;
      // The exit code alone would not prove a refused save, since RunAsNobody's child also ends
      // with a non-zero 127 when its setup fails. The message shows that the program ran and tried
      // to write.
      EXPECT_NE(r.text().find("[Main] Settings not saved: Cannot write " + Path() +
                              ": Permission denied\n"),
                std::string::npos)
          << r.output;
      EXPECT_EQ(box.Settings(), before);
    }
  }
}

TEST_F(SettingsSaveTest, SectionsThatFailToLoadAndCommentsAreSavedBack) {
  // The keys stand in the order the writer uses and with each one present, so this section comes
  // back unchanged except for Error. The empty string at the end of each part is the blank line
  // that closes a section.
  const std::vector<std::string> global = {
      "; Written by hand", "[Quorvane]", "Time=yy-mm-dd hh:nn:ss", "Log=0", "Error=0",
      "HTTPS=0", "Update=0", "Stats=1", "DNS=0.0.0.0", "DNSInt=5", "Handshake=30", "Idle=0", ""};
  const std::vector<std::string> proxy = {
      "; the office proxy", ";   loopback only", "[web]", "Type=Proxy", "Host=127.0.0.1",
      "Port=1080", "User=", "Pass=", "Queue=15", "Limit=0", "Buffer=64", "Wait=5", "Five=1",
      "Four=1", "HTTP=0", "Secure=0", "Enable=1", ""};
  const std::vector<std::string> gopher = {"; from a newer version", "[gopher]",
                                           "Type=Gopher", "Port=70", ""};
  // OwnPort=8x is not a number, so this section has a known Type but still fails to load, unlike
  // the two beside it.
  const std::vector<std::string> typo = {"[mapper]", "Type=Mapper", "OwnHost=127.0.0.1",
                                         "OwnPort=8x", "MapHost=127.0.0.1", "MapPort=80", ""};
  const std::vector<std::string> untyped = {"[notes]", "Who=me", ""};
  std::vector<std::string> file;
  // The unknown gopher section is placed before the loadable proxy on purpose, so that the save
  // has to reorder them.
  for (const auto* part : {&global, &gopher, &proxy, &typo, &untyped}) {
    file.insert(file.end(), part->begin(), part->end());
  }
  box.WriteFile("Quorvane.ini", "\xEF\xBB\xBF" + CrLfLines(file));

  const test::RunResult r = Change();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const std::string text = r.text();
  EXPECT_NE(text.find("[Main] Settings section skipped: [gopher] unknown Type: Gopher\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[Main] Settings section skipped: [mapper] refused by the check above\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[Main] Settings section skipped: [notes] has no Type\n"),
            std::string::npos)
      << text;

  // Loaded items first with their comments, then the others as they were.
  std::vector<std::string> expected;
  const std::vector<std::string> changedGlobal = [&] {
    std::vector<std::string> g = global;
    // Index 4 counts the comment and the header: 0 is the comment, 1 the header, 2 Time, 3 Log and
    // 4 Error.
    g[4] = "Error=1";
    return g;
  }();
  for (const auto* part : {&changedGlobal, &proxy, &gopher, &typo, &untyped}) {
    expected.insert(expected.end(), part->begin(), part->end());
  }
  EXPECT_EQ(box.Settings(), "\xEF\xBB\xBF" + CrLfLines(expected));
  // And again: nothing moves any more.
  const std::string once = box.Settings();
  EXPECT_EQ(Change().exit_code, 0);
  EXPECT_EQ(box.Settings(), once);
}

// A hand-edited item: a commented-out old value under its header, a note
// among its entries and one at the end of the file all survive the next save.
TEST_F(SettingsSaveTest, CommentsInsideAnItemAndAtTheEndAreKept) {
  box.WriteFile("Quorvane.ini",
                CrLfLines({"[Quorvane]", "Update=0", "", "[web]", "Type=Proxy", "; the old port:",
                           ";Port=1080", "Host=127.0.0.1", "Port=24390", "; login below", "User=",
                           "", "; end of file"}));
  ASSERT_EQ(Change().exit_code, 0);
  const std::string once = box.Settings();
  // The three comments move up under the header in their original order, ahead of Type. The
  // commented-out 1080 must not be taken for the port, which stays 24390.
  EXPECT_NE(once.find(CrLfLines({"[web]", "; the old port:", ";Port=1080", "; login below",
                                 "Type=Proxy", "Host=127.0.0.1", "Port=24390"})),
            std::string::npos)
      << once;
  const std::string end = CrLfLines({"Enable=1", "", "; end of file"});
  // The size test comes first because the subtraction is unsigned and would wrap around if the
  // file were shorter than the expected ending.
  EXPECT_TRUE(once.size() > end.size() && once.compare(once.size() - end.size(), end.size(), end) == 0)
      << once;
  ASSERT_EQ(Change().exit_code, 0);
  EXPECT_EQ(box.Settings(), once);
}

TEST_F(SettingsSaveTest, LinesAroundSectionsStayWhereTheyWere) {
  struct Case {
    const char* name;
    std::string file;      // after the byte-order mark
    std::string expected;  // after the byte-order mark
  };
  // This is the section just as the writer produces it, with Error=1 already set, so cases built
  // on it can expect their input back. Where comments go under the header, substr cuts the header
  // off: "\r\n" is found at 10, so the rest starts at 12 with Time=.
  const std::string global = CrLfLines({"[Quorvane]", "Time=yy-mm-dd hh:nn:ss", "Log=0",
                                        "Error=1", "HTTPS=0", "Update=0", "Stats=1",
                                        "DNS=0.0.0.0", "DNSInt=5", "Handshake=30", "Idle=0", ""});
  // Type=X is no known kind, so this section fails to load and is kept whole, including the
  // comment block and the blank line above its header.
  const std::string odd = CrLfLines({"; kept apart", "", "; by a blank line", "[odd]", "Type=X", ""});
  // In the last case Limt=5 and limt=6 differ only in letter case, so they count as the same key
  // and the first one is kept.
  const Case cases[] = {
      {"lines before the first section stay first", "stray=1\r\n; top\r\n" + global,
       "stray=1\r\n; top\r\n" + global},
      {"a comment block with blank lines in it", global + odd, global + odd},
      // (no Update key: the default, on, is written; this run makes no check)
      {"a comment-only file gains the settings after it", "; only\r\n",
       "; only\r\n" + std::regex_replace(global, std::regex("Update=0"), "Update=1")},
      {"a failed first section goes last, lines before it stay first",
       "; head\r\nstray=1\r\n" + odd + global, "; head\r\nstray=1\r\n" + global + odd},
      // The writer orders the entries: comments among them follow the header.
      {"comments inside a section follow its header",
       CrLfLines({"[Quorvane]", "Update=0", "; about the time", "", ";Time=hh:nn", "Error=1"}),
       CrLfLines({"[Quorvane]", "; about the time", "", ";Time=hh:nn"}) +
           global.substr(global.find("\r\n") + 2)},
      {"comments after the last section stay last",
       global + "; end of file\r\n\r\n; really\r\n", global + "; end of file\r\n\r\n; really\r\n"},
      {"comments after a failed last section stay after it", global + odd + "; end\r\n",
       global + odd + "; end\r\n"},
      {"a last comment line without its line end", global + "; end", global + "; end"},
      // Noted at each load, never read as more, and kept as comment lines are.
      {"lines without '=' are kept like comment lines",
       CrLfLines({"[Quorvane]", "Update=0", "[web", "not a key line", "Error=1", "stray end"}),
       CrLfLines({"[Quorvane]", "[web", "not a key line"}) + global.substr(global.find("\r\n") + 2) +
           "stray end\r\n"},
      // The last line, in a section written anew, goes to the end; there it
      // follows a section kept whole (a repeated one), and must stay put.
      {"a last line without '=' after a repeated section",
       global + CrLfLines({"[QUORVANE]", "Time=x", "[d]", "Type=Domain"}) + "Ty",
       global + CrLfLines({"[d]", "Type=Domain", "Wait=5", "Four=1", "Enable=1", "", "[QUORVANE]",
                           "Time=x"}) +
           "Ty"},
      // A typo or another kind's key has no effect, but the admin wrote it.
      {"keys no reader takes are kept after the comments",
       CrLfLines({"[Quorvane]", "Update=0", "Colour=blue", "; about the time", "Error=1", "[d]",
                  "Type=Domain", "Limt=5", "Wait=7", "limt=6"}),
       CrLfLines({"[Quorvane]", "; about the time", "Colour=blue"}) +
           global.substr(global.find("\r\n") + 2) +
           CrLfLines({"[d]", "Limt=5", "Type=Domain", "Wait=7", "Four=1", "Enable=1", ""})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    box.WriteFile("Quorvane.ini", "\xEF\xBB\xBF" + c.file);
    ASSERT_EQ(Change().exit_code, 0);
    EXPECT_EQ(box.Settings(), "\xEF\xBB\xBF" + c.expected);
    // The second run reads the program's own output, which catches lines that drift, double or
    // vanish a little with each load and save.
    ASSERT_EQ(Change().exit_code, 0);
    EXPECT_EQ(box.Settings(), "\xEF\xBB\xBF" + c.expected);
  }
}

}  // namespace
}  // namespace qv
