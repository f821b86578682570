// Update check over HTTPS with libcurl, using libcurl's default certificate
// and host-name verification.
#include "core/update_check.h"

#include <curl/curl.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>

#include "base/globals.h"
#include "base/log.h"

namespace qv {

std::chrono::system_clock::time_point LastUpdateCheck{};

namespace {

constexpr std::array<int32_t, 4> kOwnVersion = {0, 0, 5, 1};
constexpr auto kCheckInterval = std::chrono::minutes(1440);

// Per request: connect 10 s, send 10 s, wait for the response 20 s. libcurl
// has no separate send and receive time-outs, so a stalled transfer (less
// than one byte per second for 20 s) is cut off, and the whole check, one
// redirect included, never blocks the main loop longer than two requests'
// worth of time-outs even against a server that trickles bytes.
constexpr long kConnectTimeoutMs = 10000;
constexpr long kStallSeconds = 20;
constexpr long kTotalTimeoutMs = 2 * (10000 + 10000 + 20000);

struct CurlEasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct BodySink {
  std::string body;
  bool tooLong = false;
};

// Appends a piece of the body; answering short makes libcurl abort, which is
// how an over-long (possibly endless) body ends the transfer.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (n > kMaxUpdateBody - sink->body.size()) {
    sink->tooLong = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

// libcurl's process-wide set-up, done once before the first handle.
bool CurlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// The response body of any status, or nullopt when the request failed.
std::optional<std::string> FetchBody(const UpdateSource& source) {
  if (!CurlReady()) return std::nullopt;
  std::unique_ptr<CURL, CurlEasyFree> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  std::unique_ptr<curl_slist, CurlSlistFree> headers(
      curl_slist_append(nullptr, "Accept: */*"));
  if (!headers) return std::nullopt;

  const std::string userAgent = std::string(kProgramName) + "/" + kProgramVersion;
  BodySink sink;
  CURL* c = curl.get();
  bool ok = curl_easy_setopt(c, CURLOPT_URL, source.url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str()) == CURLE_OK;
  // The version file lives on an https server; a redirect may not leave https.
  ok = ok && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_MAXREDIRS, 1L) == CURLE_OK;
  // No cookie engine: libcurl keeps and sends cookies only when one is set up.
  ok = ok && curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs) == CURLE_OK;
  // Signals belong to the program's own handling, not to the resolver.
  ok = ok && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
  if (ok && !source.caFile.empty()) {
    ok = curl_easy_setopt(c, CURLOPT_CAINFO, source.caFile.c_str()) == CURLE_OK;
  }
  if (!ok) return std::nullopt;

  // The status is not looked at: whatever body came back counts. A transfer
  // that failed part-way (time-out, too many redirects, over-long body)
  // counts as no answer.
  if (curl_easy_perform(c) != CURLE_OK || sink.tooLong) return std::nullopt;
  return std::move(sink.body);
}

// A server body that names a version higher than ours, without the one line
// break that may follow it; nullopt for anything else.
std::optional<std::string> NewerVersion(std::string body) {
  // A version file written by an editor ends with a line break; tolerate
  // exactly one (LF or CR LF). Anything else around the number fails the match.
  if (body.ends_with("\r\n")) {
    body.resize(body.size() - 2);
  } else if (body.ends_with('\n')) {
    body.pop_back();
  }
  if (body.size() < 7) return std::nullopt;
  if (body == kProgramVersion) return std::nullopt;
  std::smatch match;
  if (!std::regex_match(body, match, VersionPattern)) return std::nullopt;

  std::array<int32_t, 4> server{};
  for (size_t i = 0; i < server.size(); ++i) {
    const auto& group = match[static_cast<size_t>(kVerA) + i];
    const char* first = &*group.first;
    const char* last = first + group.length();
    const auto [end, err] = std::from_chars(first, last, server[i]);
    // A number beyond 32 bits is no version we could compare.
    if (err != std::errc() || end != last) return std::nullopt;
  }
  if (server <= kOwnVersion) return std::nullopt;
  return body;
}

}  // namespace

UpdateSource DefaultUpdateSource() { return UpdateSource{QV_UPDATE_URL, ""}; }

void CheckUpdate() { CheckUpdate(DefaultUpdateSource()); }

void CheckUpdate(const UpdateSource& source) {
  const auto now = std::chrono::system_clock::now();
  const auto elapsed = now > LastUpdateCheck ? now - LastUpdateCheck : LastUpdateCheck - now;
  if (std::chrono::duration_cast<std::chrono::minutes>(elapsed) < kCheckInterval) return;
  LastUpdateCheck = now;
  RunUpdateCheck(source);
}

void RunUpdateCheck() { RunUpdateCheck(DefaultUpdateSource()); }

void RunUpdateCheck(const UpdateSource& source) {
  const std::optional<std::string> body = FetchBody(source);
  if (!body) return;
  const std::optional<std::string> version = NewerVersion(*body);
  if (!version) return;
  LogEvent("[Main] New version " + *version +
           " is available, please contact developer for update request: " + QV_CONTACT);
}

}  // namespace qv
