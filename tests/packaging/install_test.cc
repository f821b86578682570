// Installation as packagers and `make install DESTDIR=...` do it, and the
// installed program run from there.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cli_fixture.h"
#include "tests/support/core_process.h"
#include "tests/support/http_origin.h"
#include "tests/support/net_fixture.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const std::string kPrefix = QV_INSTALL_PREFIX;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One `cmake --install` of the build tree into a fresh staging root, shared
// by the suite (installing is the slow part).
class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    staging_ = new TempFolder();
    ScopedEnv destdir("DESTDIR", staging_->path());
    ChildProcess install(QV_CMAKE_COMMAND, {"--install", QV_BUILD_DIR});
    install_output_ = new std::string(install.ReadToEnd(std::chrono::seconds(120)));
    install_exit_ = install.Wait(std::chrono::seconds(10)).value_or(-1);
  }
  static void TearDownTestSuite() {
    delete staging_;
    delete install_output_;
    staging_ = nullptr;
    install_output_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(install_exit_, 0) << *install_output_; }

  // Path of an installed file below the staging root.
  static std::string Installed(const std::string& relative) {
    return staging_->path() + kPrefix + "/" + relative;
  }

  static TempFolder* staging_;
  static std::string* install_output_;
  static int install_exit_;
};

TempFolder* InstallTest::staging_ = nullptr;
std::string* InstallTest::install_output_ = nullptr;
int InstallTest::install_exit_ = -1;

TEST_F(InstallTest, PutsEveryFileBelowTheStagingRoot) {
  struct Case {
    const char* path;
    bool executable;
  };
  const Case kCases[] = {
      {"bin/quorvane", true},
      {"share/man/man1/quorvane.1.gz", false},
      {"lib/systemd/system/quorvane.service", false},
      {"share/quorvane/Quorvane.ini", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    ASSERT_EQ(stat(Installed(c.path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ((st.st_mode & S_IXUSR) != 0, c.executable);
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << "writable by everyone";
  }
  // Nothing lands outside the prefix (a unit in /etc, a file in /var).
  for (const auto& entry : fs::recursive_directory_iterator(staging_->path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(entry.path().string().rfind(staging_->path() + kPrefix + "/", 0), 0u) << entry.path();
  }
  const std::string man = Slurp(Installed("share/man/man1/quorvane.1.gz"));
  ASSERT_GE(man.size(), 2u);
  EXPECT_EQ(man.substr(0, 2), "\x1f\x8b") << "man page not gzip-compressed";
}

TEST_F(InstallTest, UnitRunsTheInstalledBinaryHardened) {
  const std::string unit = Slurp(Installed("lib/systemd/system/quorvane.service"));
  const std::string kLines[] = {
      "Type=notify",
      "ExecStart=" + kPrefix + "/bin/quorvane -start",
      "ExecReload=/bin/kill -HUP $MAINPID",
      "User=quorvane",
      "StateDirectory=quorvane",
      "WorkingDirectory=/var/lib/quorvane",
      "AmbientCapabilities=CAP_NET_BIND_SERVICE",
      "NoNewPrivileges=yes",
      "ProtectSystem=strict",
      "ProtectHome=yes",
      "PrivateTmp=yes",
      "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
      "WantedBy=multi-user.target",
  };
  for (const std::string& line : kLines) {
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << "missing: " << line;
  }
}

// systemd's own check, on a copy that names the staged binary (the unit
// names it where it will be after a real installation).
TEST_F(InstallTest, SystemdAcceptsTheUnit) {
  const char* kAnalyze = "/usr/bin/systemd-analyze";
  if (access(kAnalyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  TempFolder copy;
  const std::string unit = Slurp(Installed("lib/systemd/system/quorvane.service"));
  const std::string path = copy.path() + "/quorvane.service";
  std::ofstream(path) << Replace(unit, "ExecStart=" + kPrefix + "/bin/quorvane",
                                 "ExecStart=" + Installed("bin/quorvane"));
  // A value it cannot parse is only a warning on standard error, with exit
  // code 0: any message at all fails the test.
  ChildProcess verify("/bin/sh",
                      {"-c", std::string(kAnalyze) + " verify --man=no '" + path + "' 2>&1"});
  const std::string messages = verify.ReadToEnd(std::chrono::seconds(60));
  EXPECT_EQ(verify.Wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(messages, "");
}

// The installed program, started from the staging root on the installed
// example settings (ports moved to free ones), serves SOCKS 5 and HTTP.
TEST_F(InstallTest, InstalledProgramServesTheExampleSettings) {
  const uint16_t socks = FreePort();
  const uint16_t http = FreePort();
  ASSERT_NE(socks, 0);
  ASSERT_NE(http, 0);
  std::string settings = Slurp(Installed("share/quorvane/Quorvane.ini"));
  ASSERT_NE(settings.find("Port=1080"), std::string::npos);
  ASSERT_NE(settings.find("Port=8080"), std::string::npos);
  EXPECT_NE(settings.find("Update=0"), std::string::npos) << "example calls out";
  settings = Replace(settings, "Port=1080", "Port=" + std::to_string(socks));
  settings = Replace(settings, "Port=8080", "Port=" + std::to_string(http));
  TempFolder work;
  std::ofstream(work.path() + "/Quorvane.ini", std::ios::binary) << settings;

  HttpOrigin origin("127.0.0.1", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  ChildProcess gateway(Installed("bin/quorvane"), {"-start"}, work.path());
  std::string log;
  for (int i = 0; i < 20 && log.find("[http] Started") == std::string::npos; ++i) {
    const auto line = gateway.ReadLine(std::chrono::seconds(10));
    ASSERT_TRUE(line) << log;
    log += *line;
  }
  ASSERT_NE(log.find("[socks] Started"), std::string::npos) << log;
  ASSERT_NE(log.find("[http] Started"), std::string::npos) << log;

  {
    HttpPeer client = HttpPeer::Connect("127.0.0.1", socks);
    ASSERT_GE(client.fd(), 0);
    ASSERT_TRUE(client.Send(std::string("\x05\x01\x00", 3)));
    EXPECT_EQ(client.ReadExact(2), std::string("\x05\x00", 2));
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    request += static_cast<char>(origin.port() >> 8);
    request += static_cast<char>(origin.port() & 0xff);
    ASSERT_TRUE(client.Send(request));
    const std::string reply = client.ReadExact(10);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply[1], 0) << "SOCKS 5 reply code";
    ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_NE(client.ReadAll().find("hello"), std::string::npos);
  }
  {
    HttpPeer client = HttpPeer::Connect("127.0.0.1", http);
    ASSERT_GE(client.fd(), 0);
    ASSERT_TRUE(client.Send("GET http://127.0.0.1:" + std::to_string(origin.port()) +
                            "/ HTTP/1.0\r\n\r\n"));
    EXPECT_NE(client.ReadAll().find("hello"), std::string::npos);
  }

  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(std::chrono::seconds(30)), 0);
}

// Words of the program's own output: every switch of its help, every
// -config variable, and every key of a settings file holding one item of
// each kind. The man page and the README must name each of them.
class DocumentationTest : public CliTest {
 protected:
  std::set<std::string> Switches() {
    std::set<std::string> found;
    static const std::regex kSwitch(R"(^-{1,2}([a-z][a-z0-9]*))");
    std::istringstream in(Run({"-help"}));
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, kSwitch)) found.insert(m[1]);
    }
    return found;
  }
  std::set<std::string> ConfigVariables() {
    std::set<std::string> found;
    static const std::regex kVariable(R"(^([a-z]+) = )");
    std::istringstream in(Run({"-config"}));
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, kVariable)) found.insert(m[1]);
    }
    return found;
  }
  std::set<std::string> SettingsKeys() {
    UseSettings({});
    Run({"-new", "proxy", "-name", "p", "-host", "127.0.0.1", "-port", "1", "-prot", "socks"});
    Run({"-new", "mapper", "-name", "m", "-host", "127.0.0.1", "-port", "2", "-remhost",
         "127.0.0.1", "-remport", "3", "-prot", "both"});
    Run({"-new", "domain", "-name", "example.org", "-prot", "ipv4"});
    Run({"-new", "access", "-name", "a", "-host", "0.0.0.0", "-port", "0", "-remhost", "127.0.0.1",
         "-remport", "0"});
    // Keys written only when they differ from their defaults.
    Run({"-config", "sessions", "-value", "1"});
    Run({"-config", "metrics", "-value", "127.0.0.1:9464"});
    std::set<std::string> found;
    static const std::regex kKey(R"(^([A-Za-z]+)=)");
    std::istringstream in(box.Settings());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, kKey)) found.insert(m[1]);
    }
    return found;
  }
};

TEST_F(DocumentationTest, ManPageAndReadmeNameEverySwitchVariableAndKey) {
  const std::string man = Slurp(std::string(QV_SOURCE_DIR) + "/packaging/quorvane.1");
  const std::string readme = Slurp(std::string(QV_SOURCE_DIR) + "/README.md");
  ASSERT_FALSE(man.empty());
  ASSERT_FALSE(readme.empty());
  const std::set<std::string> switches = Switches();
  EXPECT_GE(switches.size(), 20u);
  for (const std::string& s : switches) {
    EXPECT_NE(man.find("\\-" + s), std::string::npos) << "man page lacks switch -" << s;
  }
  const std::set<std::string> variables = ConfigVariables();
  EXPECT_GE(variables.size(), 8u);
  const std::set<std::string> keys = SettingsKeys();
  EXPECT_GE(keys.size(), 30u);
  // A -config variable is its settings key in lower case.
  for (const std::string& v : variables) {
    bool named = false;
    for (const std::string& k : keys) {
      std::string lower = k;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      named = named || lower == v;
    }
    EXPECT_TRUE(named) << "-config variable " << v << " has no settings key";
  }
  for (const std::string& k : keys) {
    const std::regex word("(^|[^A-Za-z])" + k + "([^A-Za-z]|$)");
    EXPECT_TRUE(std::regex_search(man, word)) << "man page lacks key " << k;
    EXPECT_NE(readme.find("`" + k + "`"), std::string::npos) << "README lacks key " << k;
  }
}

// Value of key in section of an INI text as the shipped files write it (one
// "Key=Value" per line); nullopt when absent.
std::optional<std::string> IniValue(const std::string& text, const std::string& section,
                                    const std::string& key) {
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("\xef\xbb\xbf", 0) == 0) line.erase(0, 3);
    if (!line.empty() && line.front() == '[') {
      inside = line == "[" + section + "]";
    } else if (inside && line.rfind(key + "=", 0) == 0) {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

// What the README promises of `make run` and of the package's settings:
// SOCKS 4/4a/5 on 127.0.0.1:1080 and HTTP on 127.0.0.1:8080, no login,
// loopback only, no update check.
TEST(ShippedSettingsTest, LoopbackProxiesWithoutLoginOrUpdateCheck) {
  struct Expect {
    const char* section;
    const char* key;
    const char* value;
  };
  const Expect kExpected[] = {
      {"Quorvane", "Update", "0"}, {"socks", "Type", "Proxy"},    {"socks", "Host", "127.0.0.1"},
      {"socks", "Port", "1080"},   {"socks", "Five", "1"},        {"socks", "Four", "1"},
      {"socks", "HTTP", "0"},      {"socks", "User", ""},         {"socks", "Enable", "1"},
      {"http", "Type", "Proxy"},   {"http", "Host", "127.0.0.1"}, {"http", "Port", "8080"},
      {"http", "HTTP", "1"},       {"http", "User", ""},          {"http", "Enable", "1"},
  };
  for (const char* file : {"config/Quorvane.ini", "packaging/Quorvane.ini"}) {
    SCOPED_TRACE(file);
    const std::string text = Slurp(std::string(QV_SOURCE_DIR) + "/" + file);
    ASSERT_FALSE(text.empty());
    for (const Expect& e : kExpected) {
      EXPECT_EQ(IniValue(text, e.section, e.key), std::string(e.value))
          << "[" << e.section << "] " << e.key;
    }
    // No other item that could listen beyond loopback.
    static const std::regex kHost(R"((^|\n)(Own)?Host=([^\r\n]*))");
    for (std::sregex_iterator it(text.begin(), text.end(), kHost), end; it != end; ++it) {
      EXPECT_EQ((*it)[3].str(), "127.0.0.1");
    }
  }
  const std::string package = Slurp(std::string(QV_SOURCE_DIR) + "/packaging/Quorvane.ini");
  EXPECT_EQ(IniValue(package, "Quorvane", "Sessions"), std::string("1"));
}

}  // namespace
}  // namespace qv::test
