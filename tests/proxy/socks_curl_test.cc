// A real client end to end: curl through the SOCKS component (SOCKS 4, 4a, 5
// and 5 with names, with and without a login) to an HTTP server of the
// test's own on 127.0.0.1.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/socks_fixture.h"

extern char** environ;

namespace qv {
namespace {

using namespace qv::test::socks;
using net::IPVersion;

struct CurlResult {
  int exit_code = -1;
  std::string body;
};

// Runs curl with args (and no configuration file or proxy variables of the
// environment), collecting its standard output. curl's own --max-time bounds
// the run; the read is bounded as well.
CurlResult RunCurl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"curl", "-q", "--silent", "--max-time", "20", "--noproxy", ""};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/local/bin:/usr/bin:/bin";
  char* envp[] = {path.data(), nullptr};

  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid;
  const int err = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  CurlResult r;
  if (err != 0) {
    ::close(out[0]);
    return r;
  }
  char buf[4096];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.body.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

struct CurlCase {
  const char* name;
  std::string flag;    // how curl is told the proxy
  std::string host;    // target host in the URL
  std::string login;   // -U value; empty: none
  bool needs_login;    // the server asks for a login
  bool served;
};

const std::string kBody = "served through SOCKS\n";

TEST(SocksCurl, FetchesThroughEveryVersion) {
  LoopbackServer http("127.0.0.1", HttpResponder(kBody));
  const CurlCase kCases[] = {
      {"--socks4", "--socks4", "127.0.0.1", "", false, true},
      {"--socks4a", "--socks4a", "localhost", "", false, true},
      {"--socks5", "--socks5", "127.0.0.1", "", false, true},
      {"--socks5-hostname", "--socks5-hostname", "localhost", "", false, true},
      {"-x socks5h://", "-x", "localhost", "", false, true},
      {"--socks5 with -U", "--socks5", "127.0.0.1", "alice:secret", true, true},
      {"--socks5-hostname with -U", "--socks5-hostname", "localhost", "alice:secret", true, true},
      {"--socks4 with -U (user id)", "--socks4", "127.0.0.1", "alice:", true, true},
      {"--socks4a with -U (user id)", "--socks4a", "localhost", "alice:", true, true},
      {"--socks5 with a wrong password", "--socks5", "127.0.0.1", "alice:wrong", true, false},
      {"--socks5 without -U where a login is asked", "--socks5", "127.0.0.1", "", true, false},
      {"--socks4 with a wrong user id", "--socks4", "127.0.0.1", "bob:", true, false},
  };
  for (const CurlCase& c : kCases) {
    SCOPED_TRACE(c.name);
    SocksServerUnderTest s;
    s.server.NeedsAuthentication = c.needs_login;
    s.server.OnAuthenticate = [](TIdSocksServerContext& ctx, bool& ok) {
      // SOCKS 4 carries a user id only.
      ok = ctx.Username() == "alice" && (ctx.SocksVersion() == 4 || ctx.Password() == "secret");
    };
    std::optional<std::string> seen_host;
    s.server.OnBeforeSocksConnect = [&seen_host](TIdSocksServerContext&, std::string& host, uint16_t&,
                                                 bool&) { seen_host = host; };
    s.Start();

    const std::string proxy = "127.0.0.1:" + std::to_string(s.port(IPVersion::V4));
    std::vector<std::string> args;
    if (c.flag == "-x") {
      args = {"-x", "socks5h://" + proxy};
    } else {
      args = {c.flag, proxy};
    }
    if (!c.login.empty()) {
      args.push_back("-U");
      args.push_back(c.login);
    }
    args.push_back("http://" + c.host + ":" + std::to_string(http.port()) + "/");

    const CurlResult r = RunCurl(args);
    // The worker's end (recorded under the recorder's lock) also makes its
    // event's writes visible here.
    EXPECT_TRUE(s.NextError().has_value());
    if (c.served) {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.body, kBody);
      // Names go to the proxy unresolved with 4a and 5-hostname.
      EXPECT_EQ(seen_host.value_or("<none>"), c.host);
    } else {
      EXPECT_NE(r.exit_code, 0);
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(seen_host.has_value());
    }
  }
}

}  // namespace
}  // namespace qv
