// SOCKS 4, 4a and 5 request readers, driven through a real loopback
// connection into a running TIdSocksServer. First input byte: bit 0 selects
// the server that asks for a user name and password ("user" / "pass"),
// bit 1 feeds the request to the server one byte per read, bit 2 refuses
// every CONNECT instead of sending it to a loopback echo peer. The rest is
// what the client sends. BIND is always refused, so nothing listens beyond
// loopback; CONNECT targets are rewritten to the echo peer, so nothing
// leaves it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "proxy/socks_server.h"

namespace {

std::atomic<bool> g_byte_reads{false};
std::atomic<bool> g_refuse_connect{false};

struct Servers {
  qv::fuzz::LoopbackPeer echo{qv::fuzz::LoopbackPeer::Mode::Echo};
  std::unique_ptr<qv::TIdSocksServer> plain = Make(false);
  std::unique_ptr<qv::TIdSocksServer> login = Make(true);

  std::unique_ptr<qv::TIdSocksServer> Make(bool needs_login) {
    auto s = std::make_unique<qv::TIdSocksServer>();
    s->bindings.push_back({"127.0.0.1", 0, qv::net::IPVersion::V4});
    s->NeedsAuthentication = needs_login;
    s->BufferSize = 4096;
    s->OnPrepare = [](qv::net::ServerContext& ctx) {
      if (g_byte_reads.load()) ctx.connection().SetRecvChunk(1);
    };
    s->OnAuthenticate = [](qv::TIdSocksServerContext& ctx, bool& ok) {
      ok = ctx.Username() == "user" && (ctx.SocksVersion() == 4 || ctx.Password() == "pass");
    };
    const uint16_t echo_port = echo.port();
    s->OnBeforeSocksConnect = [echo_port](qv::TIdSocksServerContext&, std::string& host,
                                          uint16_t& port, bool& allowed) {
      if (g_refuse_connect.load()) {
        allowed = false;
        return;
      }
      host = "127.0.0.1";
      port = echo_port;
    };
    s->OnBeforeSocksBind = [](qv::TIdSocksServerContext&, std::string&, uint16_t&,
                              bool& allowed) { allowed = false; };
    s->Activate();
    return s;
  }
};

qv::fuzz::WorkerSettle g_settle;

Servers& Get() {
  static Servers* servers = new Servers();  // lives as long as the process
  return *servers;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::fuzz::SilenceStdout();
  Get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return -1;
  Servers& s = Get();
  const uint8_t flags = data[0];
  g_byte_reads = (flags & 2) != 0;
  g_refuse_connect = (flags & 4) != 0;
  const uint16_t port = (flags & 1) ? s.login->BoundPort() : s.plain->BoundPort();
  qv::fuzz::Exchange(port, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  g_settle.Wait([&s] { return s.plain->ContextCount() == 0 && s.login->ContextCount() == 0; });
  return 0;
}
