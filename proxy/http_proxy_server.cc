// The HTTP proxy component: request relay (GET, POST, HEAD) and CONNECT tunnel
// on top of a small line-command loop.
#include "proxy/http_proxy_server.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "base/globals.h"
#include "base/text.h"
#include "net/tcp_client.h"

namespace qv {

namespace {

constexpr size_t kMoveChunk = 1024 * 1024;  // keeps every reported count in 32 bits
constexpr size_t kCoalesceLimit = 65536;    // body bytes sent along with a head
// How long and how much of a closing client's remaining request is read and
// dropped so that the last answer is not lost to a reset.
constexpr int kLingerMs = 2000;
constexpr size_t kLingerBytes = 1024 * 1024;
// The same for a refusal over the connection limit, on the accepting thread.
constexpr int kOverLimitLingerMs = 100;
constexpr const char* kNoHost = "No host in request target";

// The idle time-out of tunnels and of requests waiting for their answer;
// 0: none.
int IdleMs() { return IdleSeconds.load() * 1000; }

// Name of a header line; nullopt for continuation lines and lines without ':'.
std::optional<std::string_view> HeaderName(std::string_view line) {
  if (line.empty() || line.front() == ' ' || line.front() == '\t') return std::nullopt;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return TrimBlanks(line.substr(0, colon));
}

std::string_view HeaderValue(std::string_view line) {
  return TrimBlanks(line.substr(line.find(':') + 1));
}

// Whole decimal number, nothing else; nullopt otherwise.
template <typename Int>
std::optional<Int> ParseDecimal(std::string_view text) {
  Int value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// "Content-Length" of a message: -1 when absent or not a whole number >= 0.
// Two lines with different values make the length unknowable, so invalid.
int64_t ContentLength(const TIdHeaderList& headers, bool& present) {
  const std::vector<std::string> values = headers.Values("Content-Length");
  present = !values.empty();
  if (!present) return -1;
  const std::optional<int64_t> size = ParseDecimal<int64_t>(values.front());
  if (!size || *size < 0) return -1;
  for (const std::string& v : values)
    if (v != values.front()) return -1;
  return *size;
}

std::vector<std::string> SplitBlanks(std::string_view text) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    const size_t end = std::min(text.find(' ', i), text.size());
    parts.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return parts;
}

uint16_t PortOr(std::string_view text, uint16_t fallback) {
  const std::optional<int32_t> port = ParseDecimal<int32_t>(text);
  if (!port || *port < 0 || *port > 65535) return fallback;
  return static_cast<uint16_t>(*port);
}

struct HostPort {
  std::string host;
  std::optional<std::string> port;  // text after the colon, when there is one
};

// "host", "host:port", "[v6]" or "[v6]:port".
HostPort SplitHostPort(std::string_view text) {
  HostPort hp;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close != std::string_view::npos) {
      hp.host = std::string(text.substr(1, close - 1));
      const std::string_view rest = text.substr(close + 1);
      if (!rest.empty() && rest.front() == ':') hp.port = std::string(rest.substr(1));
      return hp;
    }
  }
  const size_t colon = text.find(':');
  hp.host = std::string(text.substr(0, colon));
  if (colon != std::string_view::npos) hp.port = std::string(text.substr(colon + 1));
  return hp;
}

const std::string& Param(const std::vector<std::string>& params, size_t i) {
  if (i >= params.size()) throw EIdHTTPProxyServerError("Request line too short");
  return params[i];
}

// The number of a status line ("HTTP/1.1 200 OK" gives 200), 0 if none.
int StatusCode(std::string_view line) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return 0;
  return ParseDecimal<int32_t>(line.substr(blank + 1, 3)).value_or(0);
}

// True when the request line or a header line could be read one way by us
// and another by the next hop, which could smuggle a second request past a
// check, so the request is refused: a CR that ends no line (some take it
// for a line end), a NUL, a line without a colon, a line folded onto the one
// before it (some read " Transfer-Encoding: chunked" as a field of its own),
// or blanks between a name and its colon ("Host : x").
bool HasMisreadableLine(const std::vector<std::string>& params, const TIdHeaderList& headers) {
  auto strayBytes = [](std::string_view text) {
    return text.find('\r') != std::string_view::npos || text.find('\0') != std::string_view::npos;
  };
  for (const std::string& param : params)
    if (strayBytes(param)) return true;
  for (const std::string& line : headers.Lines()) {
    if (strayBytes(line)) return true;
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') return true;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return true;
    if (colon > 0 && (line[colon - 1] == ' ' || line[colon - 1] == '\t')) return true;
  }
  return false;
}

// The last transfer coding named by the "Transfer-Encoding" lines, lower-cased
// ("gzip, chunked" gives "chunked").
std::string FinalTransferCoding(const TIdHeaderList& headers) {
  const std::vector<std::string> values = headers.Values("Transfer-Encoding");
  std::string_view last = values.empty() ? std::string_view() : std::string_view(values.back());
  if (const size_t comma = last.rfind(','); comma != std::string_view::npos)
    last.remove_prefix(comma + 1);
  std::string coding(TrimBlanks(last));
  for (char& ch : coding)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return coding;
}

// A 1xx answer other than 101 (which switches protocols): the final answer
// to the same request follows it.
bool IsInterim(int status) { return status >= 100 && status < 200 && status != 101; }

// An error answer that ends the request. Such an answer has no length, so the
// client reads it until the connection closes.
void WriteErrorStatus(net::ServerContext& ctx, std::string_view status) {
  net::Connection& client = ctx.connection();
  ctx.session.SetStatus(StatusCode(status));
  client.WriteLn(status);
  client.WriteLn("");
}

// A complete answer for a request the proxy cannot carry out: status, a
// one-line plain-text body saying why, and its length, so that clients show
// the reason instead of an empty reply.
std::string ErrorAnswer(std::string_view status, std::string_view reason) {
  std::string body(reason);
  // Error texts may quote the request; keep the body one printable line.
  for (char& ch : body)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = ' ';
  body += "\r\n";
  return std::string(status) +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Sends an ErrorAnswer and closes. The client may be gone already; the error
// that brought us here is the one to report, not a failed write.
void AnswerAndClose(net::Connection& client, std::string_view status, std::string_view reason) {
  try {
    client.Write(ErrorAnswer(status, reason));
    // A request body may still be coming: read and drop it for a moment so
    // that the answer is not lost to a reset.
    client.DisconnectLingering(kLingerMs, kLingerBytes);
  } catch (const std::exception&) {
  }
}

// A request that names no host to go to (an empty host, a path alone, a
// scheme the proxy does not know): a complete 400 that clients show, then the
// error ends the connection.
[[noreturn]] void RefuseBadTarget(net::ServerContext& ctx, const char* error) {
  ctx.session.SetStatus(400);
  AnswerAndClose(ctx.connection(), "HTTP/1.0 400 Bad Request",
                 "The request names no host to go to.");
  throw EIdHTTPProxyServerError(error);
}

}  // namespace

// ---------------------------------------------------------------------------
// TIdHeaderList

bool TIdHeaderList::Has(std::string_view name) const {
  return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
    const auto n = HeaderName(line);
    return n && SameTextIgnoringCase(*n, name);
  });
}

std::string TIdHeaderList::Value(std::string_view name) const {
  for (const std::string& line : lines_)
    if (const auto n = HeaderName(line); n && SameTextIgnoringCase(*n, name))
      return std::string(HeaderValue(line));
  return {};
}

std::vector<std::string> TIdHeaderList::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const std::string& line : lines_)
    if (const auto n = HeaderName(line); n && SameTextIgnoringCase(*n, name))
      values.emplace_back(HeaderValue(line));
  return values;
}

void TIdHeaderList::SetValue(std::string_view name, std::string_view value) {
  std::string line = std::string(name) + ": " + std::string(value);
  bool replaced = false;
  std::vector<std::string> kept;
  kept.reserve(lines_.size() + 1);
  for (std::string& l : lines_) {
    const auto n = HeaderName(l);
    if (n && SameTextIgnoringCase(*n, name)) {
      if (!replaced) kept.push_back(line);
      replaced = true;
    } else {
      kept.push_back(std::move(l));
    }
  }
  if (!replaced) kept.push_back(std::move(line));
  lines_ = std::move(kept);
}

void TIdHeaderList::Remove(std::string_view name) {
  std::erase_if(lines_, [&](const std::string& line) {
    const auto n = HeaderName(line);
    return n && SameTextIgnoringCase(*n, name);
  });
}

void TIdHeaderList::RemoveBlanksBeforeColons() {
  for (std::string& line : lines_) {
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t end = colon;
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    if (end < colon) line.erase(end, colon - end);
  }
}

// ---------------------------------------------------------------------------
// TIdHTTPProxyServerContext

TIdHTTPProxyServerContext::TIdHTTPProxyServerContext(net::TcpServer& server,
                                                     std::unique_ptr<net::Connection> c)
    : net::ServerContext(server, std::move(c)) {}

TIdHTTPProxyServerContext::~TIdHTTPProxyServerContext() = default;

void TIdHTTPProxyServerContext::Interrupt() {
  outbound_guard_.Interrupt();
  net::ServerContext::Interrupt();
}

void TIdHTTPProxyServerContext::SetOutboundClient(std::unique_ptr<net::Connection> c) {
  // The guard lets go of the old connection before it is freed.
  outbound_guard_.Watch(c.get());
  FOutboundClient = std::move(c);
}

// Installs the outbound connection for one handler and frees it on every way
// out of it.
class TIdHTTPProxyServer::OutboundScope {
 public:
  OutboundScope(TIdHTTPProxyServerContext& ctx, std::unique_ptr<net::Connection> c) : ctx_(ctx) {
    ctx_.SetOutboundClient(std::move(c));
  }
  ~OutboundScope() {
    if (!kept_) ctx_.SetOutboundClient(nullptr);
  }
  OutboundScope(const OutboundScope&) = delete;
  OutboundScope& operator=(const OutboundScope&) = delete;
  // The connection stays with the context past this scope (a tunnel's
  // end lets go of it).
  void Keep() { kept_ = true; }

 private:
  TIdHTTPProxyServerContext& ctx_;
  bool kept_ = false;
};

// ---------------------------------------------------------------------------
// TIdHTTPProxyServer

TIdHTTPProxyServer::TIdHTTPProxyServer()
    : FCommandHandlers{{"GET", &TIdHTTPProxyServer::CommandGETandPOST},
                       {"POST", &TIdHTTPProxyServer::CommandGETandPOST},
                       {"HEAD", &TIdHTTPProxyServer::CommandGETandPOST},
                       {"CONNECT", &TIdHTTPProxyServer::CommandCONNECT}} {}

TIdHTTPProxyServer::~TIdHTTPProxyServer() {
  // Workers call back into this object: stop them before the members go.
  Deactivate();
}

std::unique_ptr<net::ServerContext> TIdHTTPProxyServer::MakeContext(
    std::unique_ptr<net::Connection> c) {
  return std::make_unique<TIdHTTPProxyServerContext>(*this, std::move(c));
}

void TIdHTTPProxyServer::RefuseOverLimit(net::Connection& c) {
  try {
    c.Write(ErrorAnswer("HTTP/1.0 503 Service Unavailable", "Too many connections. Try again later."));
    // This runs on the accepting thread: drop what the client has sent only
    // briefly, so that the answer is not reset away and accepting goes on.
    c.DisconnectLingering(kOverLimitLingerMs, kLingerBytes);
  } catch (const std::exception&) {
    // The client has gone already; it is being closed either way.
  }
}

std::unique_ptr<net::Connection> TIdHTTPProxyServer::ConnectTarget(TIdHTTPProxyServerContext& ctx,
                                                                   const std::string& host,
                                                                   uint16_t port) {
  net::Connection& client = ctx.connection();
  if (host.empty()) throw EIdHTTPProxyServerError(kNoHost);
  ctx.session.SetTarget(host, port);
  net::AddressCheck check;
  if (OnCheckTarget) {
    check = [this, &ctx](const net::Endpoint& a) { return OnCheckTarget(ctx, a.ip(), a.port()); };
  }
  try {
    // Either family: IPv6 literals and names with only IPv6 addresses work
    // too. Watching the client lets a deactivation end a connect to a
    // silent server.
    std::unique_ptr<net::Connection> c =
        net::ConnectTcp(host, port, std::nullopt, ConnectTimeoutMs, &client, check);
    net::CountAsUp(*c, ctx.session);
    ctx.session.StartRelay(false);
    return c;
  } catch (const net::TargetDenied&) {
    ctx.session.SetStatus(403);
    ctx.session.SetEnd(net::SessionEnd::kDenied);
    AnswerAndClose(client, "HTTP/1.0 403 Forbidden", "The proxy does not allow this target.");
    throw;
  } catch (const net::NotConnected&) {
    throw;  // the client is gone or the server stops: no one to answer
  } catch (const net::NetError& e) {
    ctx.session.SetEnd(net::SessionEnd::kRefused);
    ctx.session.SetStatus(e.err() == ETIMEDOUT ? 504 : 502);
    if (e.err() == ETIMEDOUT) {
      AnswerAndClose(client, "HTTP/1.0 504 Gateway Timeout",
                     std::string("The target did not answer in time: ") + e.what());
    } else {
      AnswerAndClose(client, "HTTP/1.0 502 Bad Gateway",
                     std::string("The target cannot be reached: ") + e.what());
    }
    throw;
  }
}

// One request line: dispatch by the first word, without regard to case.
bool TIdHTTPProxyServer::DoExecute(net::ServerContext& base) {
  auto& ctx = static_cast<TIdHTTPProxyServerContext&>(base);
  net::Connection& client = ctx.connection();
  // The first head is bounded from accept (the item arms the deadline); each
  // later one from the end of the answer before it. Blank lines and lines
  // that are not requests do not re-arm it: only an answered request does.
  if (!client.HasDeadline()) client.SetDeadlineAfter(HandshakeSeconds.load());
  const bool buffered = client.InputSize() > 0;
  const uint64_t received = client.BytesReceived();
  try {
    return ExecuteRequest(ctx);
  } catch (const net::HandshakeTimedOut&) {
    // A client that started a head is told why it is cut; a silent one is
    // just closed.
    if (buffered || client.BytesReceived() != received) {
      // A later head of a kept-alive connection is a request of its own:
      // its 408 gets a session line and counts as a handshake time-out.
      if (!ctx.session.pending()) ctx.session.StartRequest({}, {});
      ctx.session.SetStatus(408);
      try {
        client.WriteLn("HTTP/1.0 408 Request Timeout");
        client.WriteLn("");
        client.DisconnectLingering(kLingerMs, kLingerBytes);
      } catch (const std::exception&) {
        // Gone already: it is being closed either way.
      }
    }
    throw;
  }
}

bool TIdHTTPProxyServer::ExecuteRequest(TIdHTTPProxyServerContext& ctx) {
  net::Connection& client = ctx.connection();
  const std::string line = client.ReadLn();
  if (line.empty()) return true;

  const size_t blank = line.find(' ');
  const std::string_view word = std::string_view(line).substr(0, blank);
  const auto handler = std::find_if(FCommandHandlers.begin(), FCommandHandlers.end(),
                                    [&](const CommandHandler& h) { return SameTextIgnoringCase(word, h.word); });
  RequestLine cmd;
  if (blank != std::string::npos) cmd.params = SplitBlanks(std::string_view(line).substr(blank + 1));
  ctx.session.StartRequest(word, cmd.params.empty() ? std::string_view() : cmd.params[0]);
  if (handler == FCommandHandlers.end()) {
    ctx.session.SetStatus(400);
    client.WriteLn("400 " + line);
    ctx.session.Finish();
    // The deadline runs on: a client sending such lines now and then must
    // not hold its connection (and a slot of the limit) for ever.
    return true;
  }

  cmd.word = handler->word;
  (this->*handler->run)(ctx, cmd);
  // A tunnel on the event loops: its end finishes the connection.
  if (ctx.tunnel_pending()) return false;
  ctx.session.Finish();
  if (cmd.disconnect) {
    // An answer given before the whole request was read must reach the
    // client: no reset for the bytes still coming.
    if (cmd.answeredEarly)
      client.DisconnectLingering(kLingerMs, kLingerBytes);
    else
      client.Disconnect();
    return false;
  }
  return true;
}

// One relayed request, from the client's header lines to the end of the
// server's response, over a fresh outbound connection.
void TIdHTTPProxyServer::CommandGETandPOST(TIdHTTPProxyServerContext& ctx, RequestLine& cmd) {
  net::Connection& client = ctx.connection();
  ctx.FCommand = cmd.word;
  ctx.FTarget = Param(cmd.params, 0);
  Target url;
  try {
    url = ParseRequestURL(ctx.FTarget);
  } catch (const EIdHTTPProxyServerError& e) {
    RefuseBadTarget(ctx, e.what());  // "Unknown Protocol": a path alone, for one
  }
  if (url.host.empty()) RefuseBadTarget(ctx, kNoHost);
  ctx.FDocument = url.document;

  ReadHeaders(client, ctx.FHeaders);
  ctx.FTransferMode = DefaultTransferMode;
  ctx.FTransferSource = TIdHTTPProxyTransferSource::tsClient;
  if (OnHTTPBeforeCommand) OnHTTPBeforeCommand(ctx);
  // The owner refused the request and closed the client: contact no one.
  if (!client.Connected()) return;
  // The head is complete: from here on the body and the answer take what
  // they take.
  client.ClearDeadline();

  cmd.disconnect = ClientWantsClose(ctx.FHeaders, cmd.params);

  if (HasMisreadableLine(cmd.params, ctx.FHeaders)) {
    WriteErrorStatus(ctx, "HTTP/1.0 400 Bad Request");
    cmd.disconnect = true;
    cmd.answeredEarly = true;
    return;
  }
  bool present = false;
  int64_t size = ContentLength(ctx.FHeaders, present);
  if (ctx.FHeaders.Has("Transfer-Encoding")) {
    // A chunked body cannot go on to an HTTP/1.0 server: not implemented.
    // Framing that cannot be trusted is a bad request: a Content-Length
    // beside it (the classic smuggling pair), a last coding other than
    // chunked (no way to find the body's end), or an HTTP/1.0 sender.
    const bool framed = !present && FinalTransferCoding(ctx.FHeaders) == "chunked" &&
                        cmd.params.size() > 1 && IsHTTP11OrLater(cmd.params[1]);
    WriteErrorStatus(ctx, framed ? "HTTP/1.0 501 Not Implemented" : "HTTP/1.0 400 Bad Request");
    cmd.disconnect = true;
    cmd.answeredEarly = true;
    return;
  }
  if (present && size < 0) {
    // The body's end is unknown, so nothing after it can be read as a request.
    WriteErrorStatus(ctx, "HTTP/1.0 400 Bad Request");
    cmd.disconnect = true;
    cmd.answeredEarly = true;
    return;
  }

  OutboundScope scope(ctx, ConnectTarget(ctx, url.host, url.port));
  net::Connection& server = *ctx.FOutboundClient;
  // A server that goes quiet, or a side that stops reading, for the idle
  // time ends the request.
  const int idle_ms = IdleMs();
  server.SetReceiveTimeout(idle_ms);
  server.SetWriteTimeout(idle_ms);
  struct ClientWriteBound {
    net::Connection& c;
    ~ClientWriteBound() { c.SetWriteTimeout(0); }
  } bound{client};
  client.SetWriteTimeout(idle_ms);

  ctx.FHeaders.SetValue("Connection", "close");
  ctx.FHeaders.Remove("Proxy-Authorization");
  // A client that waits for "100 Continue" before its body would wait in
  // vain: the origin gets HTTP/1.0, which has no such answer, and ignores
  // the expectation. Now that the origin is reached, the proxy answers it.
  if (size > 0 && cmd.params.size() > 1 && IsHTTP11OrLater(cmd.params[1]) &&
      SameTextIgnoringCase(ctx.FHeaders.Value("Expect"), "100-continue")) {
    ctx.FHeaders.Remove("Expect");
    client.Write("HTTP/1.1 100 Continue\r\n\r\n");
  }
  Transfer(ctx, client, server, size, size > 0,
           ctx.FCommand + " " + ctx.FDocument + " HTTP/1.0");

  // Interim answers (100 Continue, 103 Early Hints) may come before the
  // final one; together they stay within the bounds of one head.
  HeadBudget budget;
  int status = 0;
  try {
    status = ReadResponseHead(ctx, server, budget);
    for (int interim = 0; IsInterim(status); ++interim) {
      if (interim == kMaxInterimAnswers) throw EIdHTTPProxyServerError("Too many interim responses");
      // HTTP/1.0 knows no interim answers: its clients would take one for
      // the final answer.
      if (cmd.params.size() > 1 && IsHTTP11OrLater(cmd.params[1])) {
        Transfer(ctx, server, client, 0, false, {});
      }
      status = ReadResponseHead(ctx, server, budget);
    }
  } catch (const net::NotConnected&) {
    throw;  // the client is gone or the server stops: no one to answer
  } catch (const std::exception& e) {
    // No final answer has reached the client: it is told why instead of
    // being left with an empty reply.
    const auto* error = dynamic_cast<const net::NetError*>(&e);
    const bool timedOut = error != nullptr && error->err() == ETIMEDOUT;
    ctx.session.SetStatus(timedOut ? 504 : 502);
    AnswerAndClose(client, timedOut ? "HTTP/1.0 504 Gateway Timeout" : "HTTP/1.0 502 Bad Gateway",
                   std::string("The target sent no valid answer: ") + e.what());
    throw;
  }
  ctx.FTransferMode = DefaultTransferMode;
  ctx.FTransferSource = TIdHTTPProxyTransferSource::tsServer;
  if (OnHTTPResponse) OnHTTPResponse(ctx);

  // Transfer-Encoding wins over Content-Length: the body is not cut at the
  // length, the length does not go on beside the coding (the client would
  // frame the response one way and we another), and the body then ends
  // where the server closes.
  if (ctx.FHeaders.Has("Transfer-Encoding")) ctx.FHeaders.Remove("Content-Length");
  size = ContentLength(ctx.FHeaders, present);
  if (present && size < 0) {
    WriteErrorStatus(ctx, "HTTP/1.0 502 Bad Gateway");
    cmd.disconnect = true;
    return;
  }
  // Answers to HEAD, and 204 and 304 answers, never have a body, whatever
  // their length says: they end with their head and keep the connection.
  // A 101 does not end the exchange: what follows goes on until the close.
  const bool withBody = ctx.FCommand != "HEAD" && status != 204 && status != 304;
  // A body that ends where the server closes can only end that way towards
  // the client too.
  if (withBody && !present) cmd.disconnect = true;
  const char* decision = cmd.disconnect ? "close" : "keep-alive";
  ctx.FHeaders.SetValue("Proxy-Connection", decision);
  // The server's Connection field speaks of its connection to us, which we
  // always ask it to close. Passed on, it would contradict Proxy-Connection
  // and make clients drop a connection we keep: our decision replaces it.
  if (ctx.FHeaders.Has("Connection")) ctx.FHeaders.SetValue("Connection", decision);
  Transfer(ctx, server, client, size, withBody, {});
}

// Header lines up to the empty line, bounded in count and bytes.
void TIdHTTPProxyServer::ReadHeaders(net::Connection& from, TIdHeaderList& into) {
  HeadBudget budget;
  ReadHeaders(from, into, budget);
}

// The same, with the bounds shared by several blocks that make up one head.
void TIdHTTPProxyServer::ReadHeaders(net::Connection& from, TIdHeaderList& into,
                                     HeadBudget& budget) {
  into.Clear();
  for (;;) {
    std::string line = from.ReadLn();
    if (line.empty()) return;
    budget.bytes += line.size() + 2;
    if (budget.lines >= kMaxHeaderLines || budget.bytes > kMaxHeaderBytes)
      throw EIdHTTPProxyServerError("Header block too large");
    ++budget.lines;
    into.Add(std::move(line));
  }
}

// One header block of the server's answer, status line first, ready to go
// on; its status code (0 when there is none) is the session's for now.
int TIdHTTPProxyServer::ReadResponseHead(TIdHTTPProxyServerContext& ctx, net::Connection& server,
                                         HeadBudget& budget) {
  ReadHeaders(server, ctx.FHeaders, budget);
  const int status = ctx.FHeaders.Count() > 0 ? StatusCode(ctx.FHeaders.Lines().front()) : 0;
  ctx.session.SetStatus(status);
  // We read "Name : value" as that field; a client further on might not.
  // A proxy passes such a response on without the blank (RFC 9112, 5.1).
  ctx.FHeaders.RemoveBlanksBeforeColons();
  return status;
}

// One message from source to destination: startLine (if any), Headers, an
// empty line, then a body of `size` bytes (-1: until the source closes).
// Bodies are streamed through a bounded buffer unless the owner wants whole
// documents (OnHTTPDocument assigned and full-document mode).
void TIdHTTPProxyServer::Transfer(TIdHTTPProxyServerContext& ctx, net::Connection& from,
                                  net::Connection& to, int64_t size, bool withBody,
                                  std::string_view startLine) {
  auto head = [&] {
    std::string out;
    if (!startLine.empty()) out.append(startLine).append("\r\n");
    for (const std::string& line : ctx.FHeaders.Lines()) out.append(line).append("\r\n");
    out.append("\r\n");
    return out;
  };
  if (!withBody) {
    to.Write(head());
    return;
  }

  // Waits until body bytes are buffered and returns how many of them belong
  // to this body (at most kMoveChunk); 0 once it is complete.
  int64_t left = size;
  const int idle_ms = IdleMs();
  auto ready = [&]() -> size_t {
    if (size >= 0 && left == 0) return 0;
    while (from.InputSize() == 0) {
      if (from.ReadFromSource(idle_ms > 0 ? idle_ms : -1) > 0) continue;
      if (from.PeerClosed()) {
        if (size < 0) return 0;  // the close ends a body of unknown length
        throw net::ConnectionClosedGracefully();
      }
      if (idle_ms > 0) throw net::NetError("Read timed out.", ETIMEDOUT);
    }
    size_t n = std::min(from.InputSize(), kMoveChunk);
    if (size >= 0) n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
    return n;
  };

  if (ctx.FTransferMode == TIdHTTPProxyTransferMode::tmFullDocument && OnHTTPDocument) {
    // Grows with what actually arrives, never with what a header announces.
    std::string document;
    std::string chunk;
    while (const size_t n = ready()) {
      from.TakeInput(chunk, n);
      document += chunk;
      left -= static_cast<int64_t>(n);
    }
    OnHTTPDocument(ctx, document);
    if (size >= 0 && static_cast<int64_t>(document.size()) != size)
      ctx.FHeaders.SetValue("Content-Length", std::to_string(document.size()));
    to.Write(head());
    to.Write(document);
    return;
  }

  // The head leaves together with the part of the body that is already here
  // (a small answer goes out in one write); the rest streams as it comes,
  // straight from the input buffer.
  std::string out = head();
  if (from.InputSize() > 0 && !(size >= 0 && left == 0)) {
    size_t n = std::min(from.InputSize(), kCoalesceLimit);
    if (size >= 0) n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
    std::string first;
    from.TakeInput(first, n);
    out += first;
    left -= static_cast<int64_t>(n);
  }
  to.Write(out);
  while (const size_t n = ready()) {
    from.PassInput(to, n);
    left -= static_cast<int64_t>(n);
  }
}

// A two-way byte tunnel to host:port until either side closes.
void TIdHTTPProxyServer::CommandCONNECT(TIdHTTPProxyServerContext& ctx, RequestLine& cmd) {
  net::Connection& client = ctx.connection();
  ctx.FCommand = "CONNECT";
  ctx.FTarget = Param(cmd.params, 0);
  ctx.session.SetVia("connect");
  const Target target = ParseConnectTarget(ctx.FTarget);
  if (target.host.empty()) RefuseBadTarget(ctx, kNoHost);

  ReadHeaders(client, ctx.FHeaders);
  ctx.FTransferMode = DefaultTransferMode;
  ctx.FTransferSource = TIdHTTPProxyTransferSource::tsClient;
  if (OnHTTPBeforeCommand) OnHTTPBeforeCommand(ctx);
  if (!client.Connected()) return;
  client.ClearDeadline();  // the head is complete; the tunnel is no handshake
  if (HasMisreadableLine(cmd.params, ctx.FHeaders)) {
    WriteErrorStatus(ctx, "HTTP/1.0 400 Bad Request");
    cmd.answeredEarly = true;
    return;
  }

  OutboundScope scope(ctx, ConnectTarget(ctx, target.host, target.port));
  net::Connection& server = *ctx.FOutboundClient;

  client.Write(
      "HTTP/1.0 200 Connection established\r\n"
      "Proxy-Agent: Quorvane/0.0.5.0\r\n"
      "\r\n");
  ctx.session.SetStatus(200);
  ctx.session.StartRelay();
  // Bytes the client sent right behind its header lines go first; client
  // data is reported through OnInDataCount for the owner's counters.
  net::RelayOptions options;
  options.chunk = kMoveChunk;
  options.idle_ms = IdleMs();
  options.a_to_b.on_moved = [this](size_t n) {
    if (OnInDataCount) OnInDataCount(static_cast<int32_t>(n));
  };
  scope.Keep();
  RunTunnel(ctx, server, options);
}

std::exception_ptr TIdHTTPProxyServer::TunnelEnded(net::ServerContext& base, net::Connection&,
                                                   const net::RelayResult& result) {
  static_cast<TIdHTTPProxyServerContext&>(base).SetOutboundClient(nullptr);
  if (result.error) return result.error;
  if (result.end == net::RelayEnd::Idle) return net::IdleTimedOutError();
  // Like every other end of a client connection here: closed gracefully.
  return net::ClosedGracefullyError();
}

TIdHTTPProxyServer::Target TIdHTTPProxyServer::ParseRequestURL(std::string_view url) {
  const size_t sep = url.find("://");
  const std::string_view scheme = sep == std::string_view::npos ? "" : url.substr(0, sep);
  uint16_t defaultPort = 0;
  if (SameTextIgnoringCase(scheme, "http"))
    defaultPort = 80;
  else if (SameTextIgnoringCase(scheme, "https"))
    defaultPort = 443;
  else
    throw EIdHTTPProxyServerError("Unknown Protocol");

  // scheme "://" [user "@"] host [":" port] [path] ["?" query] ["#" fragment]
  const std::string_view rest = url.substr(sep + 3);
  const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view document = rest.substr(authorityEnd);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  document = document.substr(0, std::min(document.find('#'), document.size()));

  HostPort hp = SplitHostPort(authority);
  Target t;
  t.host = std::move(hp.host);
  t.port = hp.port ? PortOr(*hp.port, 80) : defaultPort;
  t.document = (document.empty() || document.front() != '/') ? "/" + std::string(document)
                                                              : std::string(document);
  return t;
}

TIdHTTPProxyServer::Target TIdHTTPProxyServer::ParseConnectTarget(std::string_view target) {
  HostPort hp = SplitHostPort(target);
  Target t;
  t.host = std::move(hp.host);
  t.port = hp.port ? PortOr(*hp.port, 443) : 443;
  return t;
}

bool TIdHTTPProxyServer::ClientWantsClose(const TIdHeaderList& headers,
                                          const std::vector<std::string>& params) {
  const std::string proxyConnection = headers.Value("Proxy-Connection");
  if (!proxyConnection.empty()) return SameTextIgnoringCase(proxyConnection, "close");
  const std::string connection = headers.Value("Connection");
  if (IsHTTP11OrLater(Param(params, 1))) return SameTextIgnoringCase(connection, "close");
  return !SameTextIgnoringCase(connection, "keep-alive");
}

bool TIdHTTPProxyServer::IsHTTP11OrLater(std::string_view version) {
  if (const size_t slash = version.find('/'); slash != std::string_view::npos)
    version.remove_prefix(slash + 1);
  const size_t dot = version.find('.');
  auto number = [](std::string_view text) { return ParseDecimal<int32_t>(text).value_or(-1); };
  const int32_t major = number(version.substr(0, dot));
  const int32_t minor = dot == std::string_view::npos ? -1 : number(version.substr(dot + 1));
  return major > 1 || (major == 1 && minor >= 1);
}

}  // namespace qv
