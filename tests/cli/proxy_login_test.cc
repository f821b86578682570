// A proxy server's login: never a user without a password, and a way to
// remove the login.
#include <gtest/gtest.h>

#include "tests/support/cli_fixture.h"

namespace qv {
namespace {

using test::CliTest;
using test::kSettingsLoaded;

// Builds a complete -new command with the login switches at the very end. Nothing follows them, so
// a trailing "-pass" really has no value, as one of the refused cases needs.
std::vector<std::string> NewWeb(std::initializer_list<const char*> login) {
  std::vector<std::string> args = {"-new", "proxy", "-name", "web", "-host", "127.0.0.1",
                                   "-port", "1080", "-prot", "socks5"};
  args.insert(args.end(), login.begin(), login.end());
  return args;
}

// Begins with a space because it is appended directly to a message. The noPassword and userAlone
// texts share it.
constexpr const char* kHint =
    " (a value that begins with \"-\" or \"/\" must be joined to its switch, as in "
    "-pass:/Xy9-secret)";

class ProxyLoginTest : public CliTest {};

TEST_F(ProxyLoginTest, RefusesALoginWithoutBothHalves) {
  // Two starting states for -edit: [old] has a full login and [open] has none. Changing only the
  // user of [open] therefore leaves a user without a password.
  UseSettings({"[old]", "Type=Proxy", "Host=127.0.0.1", "Port=1081", "User=bob", "Pass=secret",
               "", "[open]", "Type=Proxy", "Host=127.0.0.1", "Port=1082"});
  // Taken before the first refused command and compared after the last, so a single refusal that
  // still wrote to the file fails the test.
  const std::string before = box.Settings();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Expected when -pass is given but no value was taken for it. The next message is for a command
  // without -pass where no password is stored either.
  const std::string noPassword = std::string("[Main] No password taken for -pass") + kHint;
  const std::string userAlone = std::string("[Main] A user needs a password: give -pass with -user") +
                                kHint + ", or remove the login with -noauth";
  const Case cases[] = {
      // The password began with "/" or "-" and so was read as a switch.
      {NewWeb({"-user", "alice", "-pass", "/Xy9-secret"}), noPassword},
      {NewWeb({"-user", "alice", "-pass", "-secret"}), noPassword},
      {NewWeb({"-user", "alice", "-pass"}), noPassword},
      {NewWeb({"-user", "alice"}), userAlone},
      {NewWeb({"-pass", "secret"}), "[Main] A password needs a user: give -user with -pass"},
      {NewWeb({"-user", "-alice", "-pass", "x"}),
       "[Main] No user name taken for -user (a value that begins with \"-\" or \"/\" must be "
       "joined to its switch, as in -user:-bob)"},
      // -edit would otherwise keep the stored password under a new user.
      // ("/new" would not do here: it is the switch -new.)
      {{"-edit", "proxy", "-name", "old", "-user", "carol", "-pass", "/Xy9"}, noPassword},
      {{"-edit", "proxy", "-name", "open", "-user", "carol"}, userAlone},
      {{"-edit", "proxy", "-name", "old", "-noauth", "-user", "x"},
       "[Main] -noauth removes the user and the password: it cannot be given with -user or "
       "-pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The whole output is compared, so a refusal prints one message and nothing else after the
    // settings line.
    EXPECT_EQ(Fail(c.args), std::string(kSettingsLoaded) + c.message + "\n");
  }
  EXPECT_EQ(box.Settings(), before);
}

TEST_F(ProxyLoginTest, AJoinedValueIsTakenAndNoauthRemovesTheLogin) {
  UseSettings({});
  // The same password that is refused as a separate argument is accepted once a colon joins it to
  // the switch. The row shows it only as asterisks.
  EXPECT_NE(Run(NewWeb({"-user", "alice", "-pass:/Xy9-secret"}))
                .find("web | 127.0.0.1:1080 | SOCKS5 | Plain | U: alice | P: ******** |"),
            std::string::npos);
  std::string file = box.Settings();
  // Three checks work together here: a Pass line follows the user, it is not empty, and the typed
  // text is nowhere in the file. Dropping one would let a lost or a readable password through.
  EXPECT_NE(file.find("\r\nUser=alice\r\nPass="), std::string::npos) << file;
  EXPECT_EQ(file.find("\r\nPass=\r\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("Xy9-secret"), std::string::npos) << "password written in the clear";

  // The switches have two dashes here and one elsewhere, so this also covers that both spellings
  // are accepted.
  EXPECT_NE(Run({"--edit", "proxy", "--name", "web", "--noauth"})
                .find("web | 127.0.0.1:1080 | SOCKS5 | Plain | U:  | P:  |"),
            std::string::npos);
  // The string is a copy from before the edit and must be read again.
  file = box.Settings();
  // Removing the login empties both keys but keeps their lines in the file.
  EXPECT_NE(file.find("\r\nUser=\r\nPass=\r\n"), std::string::npos) << file;
  // Without a login to remove, -noauth changes nothing else.
  EXPECT_NE(Run({"-edit", "proxy", "-name", "web", "-noauth", "-limit", "3"})
                .find("U:  | P:  | Q: 15 | L: 3 |"),
            std::string::npos);
}

}  // namespace
}  // namespace qv
