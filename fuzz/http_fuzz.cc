// HTTP proxy request line and header block reader, driven through a real
// loopback connection into a running TIdHTTPProxyServer, plus the URL and
// version helpers on the raw input. First input byte: bit 0 feeds the
// request one byte per read, bit 1 selects the server that holds whole
// documents for OnHTTPDocument. The rest is the client's bytes, in which
// "@ORIGIN@" stands for this process's loopback origin; after a line
// "@@ANSWER@@" come the bytes the origin answers with. Requests for any
// other target are refused in OnHTTPBeforeCommand, so nothing leaves
// loopback.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "proxy/http_proxy_server.h"

namespace {

using qv::TIdHTTPProxyServer;

std::atomic<bool> g_byte_reads{false};

constexpr std::string_view kAnswerMark = "\n@@ANSWER@@\n";
constexpr std::string_view kOriginMark = "@ORIGIN@";

struct Servers {
  qv::fuzz::LoopbackPeer origin{qv::fuzz::LoopbackPeer::Mode::Origin};
  std::unique_ptr<TIdHTTPProxyServer> streaming = Make(false);
  std::unique_ptr<TIdHTTPProxyServer> documents = Make(true);

  std::unique_ptr<TIdHTTPProxyServer> Make(bool whole_documents) {
    auto s = std::make_unique<TIdHTTPProxyServer>();
    s->bindings.push_back({"127.0.0.1", 0, qv::net::IPVersion::V4});
    s->OnPrepare = [](qv::net::ServerContext& ctx) {
      if (g_byte_reads.load()) ctx.connection().SetRecvChunk(1);
    };
    const uint16_t origin_port = origin.port();
    s->OnHTTPBeforeCommand = [origin_port](qv::TIdHTTPProxyServerContext& ctx) {
      const TIdHTTPProxyServer::Target t = ctx.Command() == "CONNECT"
                                               ? TIdHTTPProxyServer::ParseConnectTarget(ctx.Target())
                                               : TIdHTTPProxyServer::ParseRequestURL(ctx.Target());
      if (t.host != "127.0.0.1" || t.port != origin_port) ctx.connection().Disconnect();
    };
    if (whole_documents) {
      s->DefaultTransferMode = qv::TIdHTTPProxyTransferMode::tmFullDocument;
      s->OnHTTPDocument = [](qv::TIdHTTPProxyServerContext&, std::string& body) {
        body += "!";  // a changed length must be announced anew
      };
    } else {
      s->DefaultTransferMode = qv::TIdHTTPProxyTransferMode::tmStreaming;
    }
    s->Activate();
    return s;
  }
};

qv::fuzz::WorkerSettle g_settle;

Servers& Get() {
  static Servers* servers = new Servers();  // lives as long as the process
  return *servers;
}

std::string ReplaceAll(std::string_view text, std::string_view from, const std::string& to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size())
    out.append(text.substr(pos, hit - pos)).append(to);
  out.append(text.substr(pos));
  return out;
}

// The pure helpers, on the whole text.
void Helpers(std::string_view text) {
  try {
    TIdHTTPProxyServer::ParseRequestURL(text);
  } catch (const qv::EIdHTTPProxyServerError&) {
  }
  TIdHTTPProxyServer::ParseConnectTarget(text);
  TIdHTTPProxyServer::IsHTTP11OrLater(text);
  qv::TIdHeaderList headers;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    headers.Add(std::string(text.substr(start, end - start)));
    start = end + 1;
  }
  headers.Value("Content-Length");
  headers.Values("Connection");
  try {
    TIdHTTPProxyServer::ClientWantsClose(headers, {"http://x/", std::string(text.substr(0, 9))});
  } catch (const qv::EIdHTTPProxyServerError&) {
  }
  headers.SetValue("Connection", "close");
  headers.Remove("Proxy-Authorization");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::fuzz::SilenceStdout();
  Get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return -1;
  Servers& s = Get();
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  Helpers(rest);

  std::string_view request = rest;
  std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
  if (const size_t mark = rest.find(kAnswerMark); mark != std::string_view::npos) {
    request = rest.substr(0, mark);
    answer = std::string(rest.substr(mark + kAnswerMark.size()));
  }
  s.origin.SetAnswer(answer);
  g_byte_reads = (flags & 1) != 0;
  const uint16_t port = (flags & 2) ? s.documents->BoundPort() : s.streaming->BoundPort();
  const std::string origin = "127.0.0.1:" + std::to_string(s.origin.port());
  qv::fuzz::Exchange(port, ReplaceAll(request, kOriginMark, origin));
  g_settle.Wait([&s] { return s.streaming->ContextCount() == 0 && s.documents->ContextCount() == 0; });
  return 0;
}
