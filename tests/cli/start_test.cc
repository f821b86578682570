// -start end to end: a SOCKS 5 client served through the started program,
// a listing while it runs, and an orderly stop on SIGINT.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "tests/support/cli_fixture.h"
#include "tests/support/net_fixture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::CliTest;
using test::FreePort;
using test::kSettingsLoaded;

// High byte first, the network order SOCKS 5 wants for ports: 1080 is 0x0438 and gives the bytes
// 04 38.
std::string PortBytes(uint16_t port) {
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

class StartTest : public CliTest {};

TEST_F(StartTest, ServesSocksAndStopsInOrderOnInterrupt) {
  // The port is chosen before the program starts, because both the settings file and the client
  // below have to name it.
  const uint16_t proxyPort = FreePort();
  test::TestListener target;
  UseSettings({"[socks]", "Type=Proxy", "Host=127.0.0.1", "Port=" + std::to_string(proxyPort),
               "Five=1", "Four=1", "", "[example.com]", "Type=Domain", "Enable=0"});

  auto program = box.Start({"-start"});
  const std::string ready = "[Main] Stop servers with following combination: Ctrl+C\n";
  ASSERT_TRUE(program->WaitForOutput(ready, 60s)) << program->output();

  // Read-only actions of the same executable work while it runs.
  const test::RunResult second = box.Run({"-list"});
  EXPECT_EQ(second.exit_code, 0);
  // The search ends at the colon, so this checks the item's name and host but not its port.
  EXPECT_NE(second.text().find("socks | 127.0.0.1:"), std::string::npos) << second.output;

  {
    test::TestClient client("127.0.0.1", proxyPort);
    // The greeting offers one method, 0, which is no authentication. The explicit length keeps the
    // trailing zero byte; built from the bare literal, the string would end before it.
    client.Send(std::string("\x05\x01\x00", 3));
    EXPECT_EQ(client.RecvExact(2), std::string("\x05\x00", 2));
    client.Send(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + PortBytes(target.port()));
    // An IPv4 reply is ten bytes long. Only the version and the success code are compared, but all
    // ten must be read or the rest would be taken for the start of "pong".
    EXPECT_EQ(client.RecvExact(10).substr(0, 2), std::string("\x05\x00", 2));
    auto server = target.Accept();
    client.Send("ping");
    EXPECT_EQ(server->RecvExact(4), "ping");
    server->Send("pong");
    EXPECT_EQ(client.RecvExact(4), "pong");
  }

  program->Signal(SIGINT);
  const test::RunResult end = program->Finish(60s);
  EXPECT_EQ(end.exit_code, 0) << end.output;
  const std::string text = end.text();
  // rfind with position 0 can match only at the start, so these lines must open the output in this
  // order with nothing between them. The disabled example.com resolver therefore logs nothing
  // here.
  EXPECT_EQ(text.rfind(kSettingsLoaded + std::string("[socks] Started\n") + ready, 0), 0u)
      << text;
  EXPECT_NE(text.find("[socks] Connected: "), std::string::npos) << text;
  const std::string stopped = "[socks] Stopped\n";
  // Without this check a shorter text would make the subtraction below wrap around and substr
  // throw.
  ASSERT_GE(text.size(), stopped.size());
  EXPECT_EQ(text.substr(text.size() - stopped.size()), stopped) << text;
}

// A rule whose remote host names no enabled domain resolver matches nobody:
// the start says so once per such enabled rule, and so does each reload.
TEST_F(StartTest, RulesThatNameNoResolverAreLoggedAtStartAndReload) {
  const std::string port = std::to_string(FreePort());
  // Each rule is one settings section, and its last, empty string separates it from the next.
  auto rule = [](const std::string& name, const std::string& host, const char* enable) {
    return std::vector<std::string>{"[" + name + "]", "Type=Access", "OwnHost=0.0.0.0",
                                    "OwnPort=0", "RemHost=" + host, "RemPort=0",
                                    std::string("Enable=") + enable, ""};
  };
  std::vector<std::string> lines = {"[socks]", "Type=Proxy", "Host=127.0.0.1", "Port=" + port,
                                    "Five=1", "", "[off.test]", "Type=Domain", "Enable=0", ""};
  // Only typo and off earn a note at the start: idle is itself disabled, and ip holds an address
  // range, which needs no resolver.
  for (const auto& r : {rule("typo", "localhost", "1"), rule("off", "off.test", "1"),
                        rule("idle", "nowhere.test", "0"), rule("ip", "10.0.0.0/8", "1")}) {
    lines.insert(lines.end(), r.begin(), r.end());
  }
  UseSettings(lines);
  const std::string missing =
      "[Main] Access restriction typo names no domain resolver: localhost; it matches nobody "
      "until one of that name exists\n";
  const std::string disabled =
      "[Main] Access restriction off names a disabled domain resolver: off.test; it matches "
      "nobody until that one is enabled\n";

  auto program = box.Start({"-start"});
  const std::string ready = "[Main] Stop servers with following combination: Ctrl+C\n";
  ASSERT_TRUE(program->WaitForOutput(ready, 60s)) << program->output();
  const std::string started = test::StripStamps(program->output());
  // Position 0 means the notes follow the settings line directly, in the order of the rules in the
  // file.
  EXPECT_EQ(started.find(kSettingsLoaded + missing + disabled), 0u) << started;

  // A saved change reloads the running gateway: the notes come again.
  const std::string idle =
      "[Main] Access restriction idle names no domain resolver: nowhere.test; it matches "
      "nobody until one of that name exists\n";
  // The edit succeeds although the rule it enables matches nobody; the note on the error stream is
  // only a warning.
  const test::RunResult enabled = box.Run({"-edit", "access", "-name", "idle", "-enable", "1"});
  EXPECT_EQ(enabled.exit_code, 0) << enabled.output << enabled.errors;
  EXPECT_EQ(enabled.errorText(), idle);
  ASSERT_TRUE(program->WaitForOutput("[Main] Settings reloaded: ", 60s)) << program->output();
  // This note is the last of the three expected below, so once it is there the other two have been
  // written as well.
  ASSERT_TRUE(program->WaitForOutput(idle, 60s)) << program->output();
  const std::string reloaded = test::StripStamps(program->output());
  const size_t after = reloaded.find("[Main] Settings reloaded: ");
  // The search begins at the reload line, so the notes logged at the start cannot satisfy it.
  EXPECT_NE(reloaded.find(missing + disabled + idle, after), std::string::npos) << reloaded;

  program->Signal(SIGINT);
  EXPECT_EQ(program->Finish(60s).exit_code, 0);
}

}  // namespace
}  // namespace qv
