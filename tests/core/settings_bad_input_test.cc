// Hostile settings files and saves that fail: very long lines, bytes that are
// not UTF-8, no final line break, byte-order marks; a save that cannot be
// written (file size limit, a folder in the way) reports the failure and
// leaves the existing file exactly as it was.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "base/globals.h"
#include "core/registries.h"
#include "core/settings_file.h"
#include "proxy/proxy_server.h"
#include "tests/support/child_report.h"
#include "tests/support/cli_fixture.h"
#include "tests/support/net_fixture.h"

namespace qv {
namespace {

const std::string kBom = "\xEF\xBB\xBF";
const std::string kGlobal = "[Quorvane]\r\nUpdate=0\r\nDNS=127.0.0.1\r\n";
// A user needs a password; a hash is saved back as it is.
const std::string kHash =
    "$pbkdf2-sha256$1000$c2FsdHNhbHRzYWx0c2FsdA$8nX7hwFEzIB8aPajJTYK8weHQc5Ngz0pFVAKvSu4jQA";

// In-process: ReadSettings and WriteSettings on a file in a folder of the test's own.
class SettingsBadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetGlobalSettings();
    ClearRegistries();
    WorkingFolder = dir_.path();
  }
  void TearDown() override {
    ClearRegistries();
    ResetGlobalSettings();
  }
  std::string path() const { return dir_.File(kSettingsFileName); }
  std::string temp() const { return path() + ".tmp"; }
  void Load(const std::string& bytes) {
    test::WriteFileText(path(), bytes);
    ::testing::internal::CaptureStdout();
    ReadSettings();
    loaded_ = ::testing::internal::GetCapturedStdout();
  }
  // Saves and returns what was logged.
  std::string Save() {
    ::testing::internal::CaptureStdout();
    try {
      WriteSettings();
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return ::testing::internal::GetCapturedStdout();
  }

  test::TempDir dir_;
  std::string loaded_;
};

std::string ProxySection(const std::string& name, const std::string& user) {
  return "[" + name + "]\r\nType=Proxy\r\nHost=0.0.0.0\r\nPort=1080\r\nUser=" + user +
         "\r\nPass=" + (user.empty() ? "" : kHash) + "\r\nQueue=15\r\nLimit=0\r\nBuffer=64\r\nWait=5\r\nFive=1\r\nFour=1\r\nHTTP=0\r\n"
         "Secure=0\r\nEnable=1\r\n\r\n";
}

// Files the reader takes, and the bytes of the proxy section the next save
// writes back for them: names and values go through byte for byte.
TEST_F(SettingsBadInputTest, OddFilesLoadAndSaveBackByteForByte) {
  const std::string mib(1 << 20, 'u');
  struct Case {
    const char* name;
    std::string file;
    std::string section;  // as saved
  };
  const Case cases[] = {
      {"1 MiB value", kGlobal + "[web]\r\nType=Proxy\r\nHost=0.0.0.0\r\nPort=1080\r\nUser=" + mib + "\r\nPass=" + kHash + "\r\n",
       ProxySection("web", mib)},
      // The comment stays with the section below it, the line without '='
      // under its header, as a comment line would.
      {"1 MiB comment and 1 MiB line without '='",
       kGlobal + ";" + mib + "\r\n[web]\r\n" + mib + "\r\nType=Proxy\r\nHost=0.0.0.0\r\nPort=1080\r\n",
       ";" + mib + "\r\n[web]\r\n" + mib + "\r\n" + ProxySection("web", "").substr(7)},
      {"bytes that are not UTF-8",
       kGlobal + "[w\xFF\xFE" "b\xC3]\r\nType=Proxy\r\nHost=0.0.0.0\r\nPort=1080\r\nUser=\xC3\x28\xA0\xE2\x82\r\nPass=" + kHash + "\r\n",
       ProxySection("w\xFF\xFE" "b\xC3", "\xC3\x28\xA0\xE2\x82")},
      {"no final line break, LF lines",
       "[Quorvane]\nUpdate=0\n[web]\nType=Proxy\nUser=bob\nPass=" + kHash + "\nHost=0.0.0.0\nPort=1080",
       ProxySection("web", "bob")},
      {"no final line break after a value with blanks",
       kBom + kGlobal + "[web]\r\nType=Proxy\r\nHost=0.0.0.0\r\nPort=1080\r\nPass=" + kHash + "\r\nUser=  bob  ",
       ProxySection("web", "bob")},
      {"byte-order mark, CR lines, no final break",
       kBom + "[Quorvane]\rUpdate=0\r[web]\rType=Proxy\rHost=0.0.0.0\rPort=1080\rPass=" + kHash + "\rUser=bob",
       ProxySection("web", "bob")},
      {"byte-order mark only before a section", kBom + "[web]\r\nType=Proxy\r\nHost=0.0.0.0\r\nPort=1080\r\n",
       ProxySection("web", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRegistries();
    ResetGlobalSettings();
    WorkingFolder = dir_.path();
    Load(c.file);
    EXPECT_NE(loaded_.find("[Main] Settings loaded\n"), std::string::npos) << loaded_.substr(0, 500);
    ASSERT_EQ(ProxyServers.size(), 1u);
    EXPECT_NE(Save().find("[Main] Settings saved\n"), std::string::npos);
    const std::string saved = test::ReadFileText(path());
    EXPECT_EQ(saved.rfind(kBom + "[Quorvane]\r\n", 0), 0u);
    // The first blank line ends the global section.
    const size_t at = saved.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(saved.substr(at + 4) == c.section)
        << "saved section differs (" << saved.size() - at - 4 << " bytes, wanted " << c.section.size() << ")";
  }
}

// Names in a folder, sorted.
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Root ignores file modes, so the write is made to fail by a file size limit
// below the new contents, in a child process (writes past the limit then
// fail with EFBIG, SIGXFSZ being ignored). Nothing of the old file may change.
TEST_F(SettingsBadInputTest, SaveBeyondTheFileSizeLimitLeavesTheOldFile) {
  const std::string old = kBom + kGlobal + ProxySection("web", "bob");
  Load(old);
  ASSERT_EQ(ProxyServers.size(), 1u);
  DnsIntervalMinutes = 3;  // something to save
  const std::string names_before = ::testing::PrintToString(FolderNames(dir_.path()));

  const std::string report = test::ReportFromChild([]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64, 64};  // far below the new contents
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    try {
      WriteSettings();
    } catch (const std::system_error& e) {
      return std::to_string(e.code().value()) + " " + e.what();
    } catch (const std::exception& e) {
      return std::string("other error: ") + e.what();
    }
    return "no error";
  });

  // Reported as a save that did not happen, not as an error of the program.
  // The temporary file beside it has a name of its own: path + ".<letters>.tmp".
  const std::string head = "other error: Cannot write " + path() + ".";
  const std::string tail = ".tmp: " + std::string(std::strerror(EFBIG));
  EXPECT_TRUE(report.size() > head.size() + tail.size() && report.rfind(head, 0) == 0 &&
              report.compare(report.size() - tail.size(), tail.size(), tail) == 0)
      << report;
  EXPECT_TRUE(test::ReadFileText(path()) == old) << "the old file changed";
  EXPECT_EQ(::testing::PrintToString(FolderNames(dir_.path())), names_before);
}

// Other ways a save can fail: the settings name or the temporary name taken
// by a folder. The failure is raised, nothing is logged as saved, and every
// file and folder stays as it was.
TEST_F(SettingsBadInputTest, SaveBlockedByAFolderChangesNothing) {
  const std::string old = kBom + kGlobal + ProxySection("web", "bob");
  struct Case {
    const char* name;
    bool settings_is_folder;
  };
  // A folder at the name older versions used for the temporary file no
  // longer blocks a save (each save picks a free name): it is left alone.
  for (const Case& c : {Case{"settings name is a folder", true}, Case{"old temporary name is a folder", false}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    WorkingFolder = dir.path();
    const std::string settings = dir.File(kSettingsFileName);
    const std::string blocked = c.settings_is_folder ? settings : settings + ".tmp";
    ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
    test::WriteFileText(blocked + "/keep", "user data");
    if (!c.settings_is_folder) test::WriteFileText(settings, old);
    const std::string names_before = ::testing::PrintToString(FolderNames(dir.path()));

    std::string logged;
    if (c.settings_is_folder) {
      EXPECT_THROW(logged = Save(), ESettingsNotSaved);
      EXPECT_EQ(logged, "");
    } else {
      DnsIntervalMinutes = 3;
      EXPECT_NO_THROW(logged = Save());
      EXPECT_NE(test::ReadFileText(settings).find("\r\nDNSInt=3\r\n"), std::string::npos);
    }
    struct stat st {};
    ASSERT_EQ(::stat(blocked.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(test::ReadFileText(blocked + "/keep"), "user data");
    EXPECT_EQ(::testing::PrintToString(FolderNames(dir.path())), names_before);
  }
  WorkingFolder = dir_.path();
}

// The built program: a save that fails ends the action with its reason,
// exit code 1 and the old file intact.
class SettingsSaveFailureTest : public test::CliTest {
 protected:
  // Runs the sandbox's copy of the program with a file size limit.
  test::RunResult RunLimited(const std::vector<std::string>& args, rlim_t fsize) {
    test::RunResult result;
    int out[2];
    if (::pipe(out) != 0) return result;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      ::close(out[1]);
      if (::chdir(box.folder().c_str()) != 0) ::_exit(126);
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{fsize, fsize};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
      std::vector<char*> argv{const_cast<char*>(box.binary().c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(box.binary().c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ::kill(pid, SIGKILL);
        break;
      }
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      result.output.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }
};

TEST_F(SettingsSaveFailureTest, FailedSaveEndsTheActionAndKeepsTheFile) {
  UseSettings({"[web]", "Type=Proxy", "Host=0.0.0.0", "Port=1080", "User=bob"});
  const std::string old = box.Settings();
  const test::RunResult r = RunLimited({"-config", "dnsint", "-value", "3"}, 64);
  EXPECT_EQ(r.exit_code, 1) << r.output;
  const std::string head = "[Main] Settings not saved: Cannot write " + box.folder() + "Quorvane.ini.";
  const size_t at = r.text().find(head);
  ASSERT_NE(at, std::string::npos) << r.output;
  const size_t end = r.text().find('\n', at);
  EXPECT_EQ(r.text().substr(0, end).substr(r.text().substr(0, end).rfind(".tmp: ")),
            ".tmp: " + std::string(std::strerror(EFBIG)))
      << r.output;
  EXPECT_EQ(r.text().find("Settings saved"), std::string::npos) << r.output;
  EXPECT_TRUE(box.Settings() == old);
  EXPECT_FALSE(box.Exists("Quorvane.ini.tmp"));

  // Without the limit the same action saves.
  Run({"-config", "dnsint", "-value", "3"});
  EXPECT_NE(box.Settings().find("\r\nDNSInt=3\r\n"), std::string::npos);
}

// A settings name that is a folder cannot be read: the action ends with the
// reason, in one line, before it changes anything.
TEST_F(SettingsSaveFailureTest, FolderInPlaceOfTheFileEndsTheAction) {
  ASSERT_EQ(::mkdir((box.folder() + "Quorvane.ini").c_str(), 0755), 0);
  const test::RunResult r = box.Run({"-config", "dnsint", "-value", "3"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_EQ(r.errorText(), "[Main] Cannot read " + box.folder() + "Quorvane.ini: Is a directory\n")
      << r.output;
  struct stat st {};
  ASSERT_EQ(::stat((box.folder() + "Quorvane.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(box.Exists("Quorvane.ini.tmp"));
}

}  // namespace
}  // namespace qv
