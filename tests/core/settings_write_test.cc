// The settings writer: exact bytes, atomic replacement, texts that would
// break the line structure.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "access/access_restriction.h"
#include "base/file_replace.h"
#include "base/globals.h"
#include "core/registries.h"
#include "core/settings_file.h"
#include "proxy/proxy_server.h"
#include "tests/support/child_report.h"
#include "tests/support/cli_fixture.h"
#include "tests/support/net_fixture.h"

namespace qv {
namespace {

using test::CliTest;
using test::CrLfLines;

class SettingsWriteTest : public CliTest {};

TEST_F(SettingsWriteTest, EveryKindInOrderWithExactBytes) {
  // Sections of each kind are written grouped by kind, whatever the file's order.
  box.WriteSettings({"[r1]", "Type=Access", "OwnHost=::", "OwnPort=0", "RemHost=example.com",
                     "RemPort=22", "Allow=0", "", "[Quorvane]", "Update=0", "Time=hh:nn",
                     "Log=0", "HTTPS=1", "DNS=127.0.0.53", "DNSInt=0", "", "[example.com]",
                     "Type=Domain", "Four=0", "Enable=0", "Wait=9", "", "[fwd]", "Type=Mapper",
                     "OwnHost=127.0.0.1", "OwnPort=9000", "Domain=example.com", "MapPort=443",
                     "UDP=0", "Secure=3", "", "[direct]", "Type=Mapper", "OwnHost=127.0.0.1",
                     "OwnPort=9001", "MapHost=127.0.0.2", "MapPort=80", "Enable=0", "", "[web]",
                     "Type=Proxy", "Host=0.0.0.0", "Port=8080", "HTTP=1", "Five=0", "Four=0",
                     "Queue=1", "Limit=2", "Buffer=3", "Wait=4", "Secure=-1"});
  Run({"-config", "error", "-value", "1"});
  const std::string expected =
      "\xEF\xBB\xBF" +
      CrLfLines({"[Quorvane]", "Time=hh:nn", "Log=0", "Error=1", "HTTPS=1", "Update=0",
                 "Stats=1", "DNS=127.0.0.53", "DNSInt=0", "Handshake=30", "Idle=0", "",
                 "[web]", "Type=Proxy", "Host=0.0.0.0", "Port=8080", "User=", "Pass=", "Queue=1",
                 "Limit=2", "Buffer=3", "Wait=4", "Five=0", "Four=0", "HTTP=1", "Secure=-1",
                 "Enable=1", "",
                 "[fwd]", "Type=Mapper", "OwnHost=127.0.0.1", "OwnPort=9000",
                 "Domain=example.com", "MapPort=443", "Queue=15", "Limit=0", "Buffer=64",
                 "Wait=5", "TCP=1", "UDP=0", "Secure=3", "Enable=1", "",
                 "[direct]", "Type=Mapper", "OwnHost=127.0.0.1", "OwnPort=9001",
                 "MapHost=127.0.0.2", "MapPort=80", "Queue=15", "Limit=0", "Buffer=64", "Wait=5",
                 "TCP=1", "UDP=1", "Secure=0", "Enable=0", "",
                 "[example.com]", "Type=Domain", "Wait=9", "Four=0", "Enable=0", "",
                 "[r1]", "Type=Access", "OwnHost=::", "OwnPort=0", "RemHost=example.com",
                 "RemPort=22", "Allow=0", "Enable=1", "Target=0", ""});
  EXPECT_EQ(box.Settings(), expected);

  // Reading what was written and writing again gives the same bytes.
  Run({"-config", "error", "-value", "1"});
  EXPECT_EQ(box.Settings(), expected);
}

TEST_F(SettingsWriteTest, ReplacementIsAtomicAndKeepsPermissions) {
  UseSettings({});
  const std::string path = box.folder() + "Quorvane.ini";
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // What an interrupted save might have left behind.
  box.WriteFile("Quorvane.ini.tmp", "[half");
  Run({"-config", "dnsint", "-value", "3"});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(box.Exists("Quorvane.ini.tmp"));
  EXPECT_NE(box.Settings().find("\r\nDNSInt=3\r\n"), std::string::npos);
}

// Commands run at the same time in one folder take turns: each reads the
// file as the one before it left it, so every item that was reported added
// is in the file, and no temporary file is left behind.
TEST_F(SettingsWriteTest, ParallelCommandsLoseNoChange) {
  UseSettings({});
  constexpr int kCommands = 12;
  std::vector<std::unique_ptr<test::RunningProgram>> running;
  for (int i = 0; i < kCommands; ++i) {
    running.push_back(box.Start({"-new", "access", "-name", "r" + std::to_string(i), "-host",
                                 "0.0.0.0", "-port", std::to_string(100 + i), "-remhost",
                                 "1.2.3.4", "-remport", "0"}));
  }
  for (int i = 0; i < kCommands; ++i) {
    SCOPED_TRACE("r" + std::to_string(i));
    const test::RunResult r = running[static_cast<size_t>(i)]->Finish(std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.text().find(test::kSettingsSaved), std::string::npos) << r.output;
  }
  const std::string file = box.Settings();
  for (int i = 0; i < kCommands; ++i) {
    EXPECT_NE(file.find("\r\n[r" + std::to_string(i) + "]\r\n"), std::string::npos)
        << "r" << i << " lost:\n" << file;
  }
  for (const auto& entry : std::filesystem::directory_iterator(box.folder())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

// In-process: while another open file holds the lock, taking it gives up
// after the wait with a report, and succeeds once the holder lets go.
TEST(SettingsLockTest, WaitIsBoundedAndReported) {
  test::QuorvaneSandbox box;
  WorkingFolder = box.folder();
  {
    const SettingsLock first = LockSettings();
    struct stat st {};
    ASSERT_EQ(::lstat((box.folder() + "Quorvane.ini.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(LockSettings(1), ESettingsNotSaved);
    const std::string logged = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(logged.find("[Main] Settings not changed: another command has been changing them "
                          "for 1 seconds ("),
              std::string::npos)
        << logged;
  }
  EXPECT_NO_THROW(LockSettings(1));

  // The lock held, what a killed save left goes; other files stay.
  box.WriteFile("Quorvane.ini.0badf00d.tmp", "left");
  for (const char* kept : {"Quorvane.ini.keep.tmp", "Quorvane.ini.0badf00d1.tmp",
                           "Quorvane.ini.0BADF00D.tmp", "Other.ini.0badf00d.tmp"})
    box.WriteFile(kept, "kept");
  EXPECT_NO_THROW(LockSettings(1));
  EXPECT_FALSE(box.Exists("Quorvane.ini.0badf00d.tmp"));
  for (const char* kept : {"Quorvane.ini.keep.tmp", "Quorvane.ini.0badf00d1.tmp",
                           "Quorvane.ini.0BADF00D.tmp", "Other.ini.0badf00d.tmp"})
    EXPECT_TRUE(box.Exists(kept)) << kept;

  // A link in place of the lock file is refused, not followed.
  box.Remove("Quorvane.ini.lock");
  std::filesystem::create_symlink(box.folder() + "elsewhere", box.folder() + "Quorvane.ini.lock");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(LockSettings(1), ESettingsNotSaved);
  const std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(logged.find("[Main] Settings not changed: Cannot open " + box.folder() +
                        "Quorvane.ini.lock"),
            std::string::npos)
      << logged;
  EXPECT_FALSE(box.Exists("elsewhere"));
}

// What body returns, run in a child process as the user nobody.
std::string AsNobody(const std::function<std::string()>& body) {
  return test::ReportFromChild([&]() -> std::string {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      return "cannot become nobody";
    }
    return body();
  });
}

// "waited" when LockSettings(1) finds the lock taken, as it must be here.
std::string SecondLock() {
  try {
    const SettingsLock second = LockSettings(1);
    return "locked twice";
  } catch (const ESettingsNotSaved&) {
    return "waited";
  }
}

// A lock file its owner keeps to themself (another user made it first): a
// command that cannot open it still takes turns, with the commands that can
// and with its own kind, though a save replaces the settings file by rename.
TEST(SettingsLockTest, LockFileOfAnotherUserStillExcludes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::TempDir dir;
  WorkingFolder = dir.path();
  const std::string settings = dir.File("Quorvane.ini");
  test::WriteFileText(settings, CrLfLines({"[Quorvane]", "Update=0"}));
  ASSERT_EQ(::chown(settings.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(settings.c_str(), 0664), 0);
  // Root's lock file, 0600; everyone may make files in the folder.
  test::WriteFileText(dir.File("Quorvane.ini.lock"), "");
  ASSERT_EQ(::chmod(dir.File("Quorvane.ini.lock").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  {
    SCOPED_TRACE("the lock file's owner holds the lock");
    const SettingsLock held = LockSettings(1);
    EXPECT_EQ(AsNobody(SecondLock), "waited");
  }
  {
    SCOPED_TRACE("a command that saved by rename holds the lock");
    struct stat before {};
    ASSERT_EQ(::stat(settings.c_str(), &before), 0);
    EXPECT_EQ(AsNobody([&] {
                const SettingsLock held = LockSettings(1);
                ReplaceUserFile(settings, CrLfLines({"[Quorvane]", "Update=0", "Error=1"}), 0666);
                return SecondLock();
              }),
              "waited");
    struct stat st {};
    ASSERT_EQ(::stat(settings.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before.st_ino);  // replaced by rename indeed
  }
  WorkingFolder.clear();
}

TEST_F(SettingsWriteTest, NoFileIsCreatedByActionsThatChangeNothing) {
  Run({"-list"});
  Run({"-config"});
  Fail({"-edit", "proxy", "-name", "web"});
  EXPECT_FALSE(box.Exists("Quorvane.ini"));
  EXPECT_FALSE(box.Exists("Quorvane.log"));
}

// In-process: a text with a line break never reaches the file.
class ComposeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ClearRegistries();
    ResetGlobalSettings();
  }
};

TEST_F(ComposeTest, RefusesLineBreaksInNamesAndValues) {
  ResetGlobalSettings();
  auto proxy = std::make_unique<TProxyServer>();
  proxy->Name().Set("web");
  proxy->User().Set("bob\r\n[evil]");
  ProxyServers.push_back(std::move(proxy));
  EXPECT_THROW(ComposeSettingsText(), std::invalid_argument);

  ProxyServers[0]->User().Set("bob");
  auto rule = std::make_unique<TAccessRestriction>();
  rule->Name().Set("r\n1");
  AccessRestrictions.push_back(std::move(rule));
  EXPECT_THROW(ComposeSettingsText(), std::invalid_argument);

  AccessRestrictions.clear();
  LogTimeFormat = "hh\nnn";
  EXPECT_THROW(ComposeSettingsText(), std::invalid_argument);
  LogTimeFormat = "hh";
  EXPECT_NO_THROW(ComposeSettingsText());
}

}  // namespace
}  // namespace qv
