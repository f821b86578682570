// Prometheus metrics: the text rendering and the listener that serves it.
#include "core/metrics_server.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/globals.h"
#include "base/log.h"
#include "base/text.h"
#include "mapper/port_mapper.h"
#include "net/tcp_server.h"
#include "proxy/proxy_server.h"
#include "resolver/domain_resolver.h"

namespace qv {

namespace {

// A scrape request is one small header block; anything larger or slower is
// not a scraper.
constexpr size_t kMaxRequestBytes = 8192;
// Covers the whole header block, not each read, so a client that sends single bytes slowly gains
// no extra time.
constexpr std::chrono::seconds kRequestTime{5};
// Scrapers are few; more at once only hold threads.
constexpr int kMaxConnections = 8;

// One metric family: # HELP and # TYPE, then its samples.
class Family {
 public:
  // Writes the two header lines at once, so a family without samples still shows up. Samples go to
  // the end of the same text: finish one family before building the next on it, or samples land
  // under the wrong header. The name is kept as a pointer and must outlive the object.
  Family(std::string& out, const char* name, const char* type, const char* help)
      : out_(out), name_(name) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // labels: already rendered "a=\"x\",b=\"y\"" (may be empty).
  void Sample(const std::string& labels, int64_t value) {
    out_ += name_;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += ' ';
    out_ += std::to_string(value);
    out_ += '\n';
  }

 private:
  std::string& out_;
  const char* name_;
};

// The value is escaped here, the label name is written as it stands. Label("kind", "proxy") gives
// kind="proxy".
std::string Label(const char* name, std::string_view value) {
  return std::string(name) + "=\"" + MetricsLabelValue(value) + "\"";
}

// Holds a bare pointer into the item, so a row must not outlive the registry entry it came from.
// RenderItemMetrics drops its rows before it returns.
struct ItemRow {
  std::string labels;  // item and kind
  bool mapper = false;
  net::ItemCounters* counters = nullptr;
};

// Walks the registries, which have no lock, so this belongs on the main thread. Connections read
// the finished Snapshot text instead. Empty slots and disabled items give no row.
std::vector<ItemRow> ItemRows() {
  std::vector<ItemRow> rows;
  for (auto& p : ProxyServers) {
    if (!p || !p->IsEnable().Get()) continue;
    rows.push_back({Label("item", p->Name().Get()) + "," + Label("kind", "proxy"), false,
                    &p->Counters()});
  }
  for (auto& m : PortMappers) {
    if (!m || !m->IsEnable().Get()) continue;
    // The UDP relay keeps its own count of open sessions.
    m->Counters().udp_sessions_active.store(static_cast<int64_t>(m->UDPSessions()));
    rows.push_back({Label("item", m->Name().Get()) + "," + Label("kind", "mapper"), true,
                    &m->Counters()});
  }
  return rows;
}

// Relaxed order is enough because each counter is read on its own; the values on one page may stem
// from slightly different moments.
int64_t Load(const std::atomic<int64_t>& a) { return a.load(std::memory_order_relaxed); }

// Guards the Snapshot text, which the updating thread replaces while connections copy it. Take it
// around each use of Snapshot().
std::mutex& SnapshotMutex() {
  static std::mutex mu;
  return mu;
}
std::string& Snapshot() {
  static std::string text;
  return text;
}

// The fields of /proc/self/stat after the command name (which may hold
// blanks and parentheses): field 3 (state) is element 0.
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> fields;
  // The last parenthesis is the one that ends the command name: for "7 (a) b) S 1" the fields
  // start at "S".
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// Text that is no number or does not fit yields 0, so an odd stat field cannot end a scrape with
// an exception.
int64_t ToInt64(const std::string& text) {
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return 0;
  }
}

// The boot moment from the clocks rather than /proc/stat's btime: a service
// unit may hide /proc/stat (ProcSubset=pid), while the process's own stat
// stays readable. Taken once, so that scrapes do not see it wobble.
int64_t ProcessStartSeconds(int64_t start_ticks, int64_t ticks_per_second) {
  // The first call fixes the result and later arguments are ignored. Initialising a local static
  // is thread-safe, so connections may get here together. With a real time of 1000000, 4000
  // seconds since boot and 12000 ticks at 100 per second, the result is 996000 + 120 = 996120.
  static const int64_t start = [&] {
    timespec real{};
    timespec boot{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const double booted_at = static_cast<double>(real.tv_sec - boot.tv_sec) +
                             static_cast<double>(real.tv_nsec - boot.tv_nsec) / 1e9;
    const double after_boot =
        ticks_per_second > 0 ? static_cast<double>(start_ticks) / static_cast<double>(ticks_per_second) : 0;
    return static_cast<int64_t>(std::llround(booted_at + after_boot));
  }();
  return start;
}

// Serves the text to one connection and closes it.
class MetricsListener : public net::TcpServer {
 public:
  // Deactivates here and not in the base destructor: once this one has ended, a virtual call to
  // DoExecute would no longer reach this class.
  ~MetricsListener() override { Deactivate(); }

 protected:
  bool DoExecute(net::ServerContext& ctx) override;

 private:
  // The extra text consists of whole header lines, each with its own "\r\n", because it is pasted
  // in just before the Connection line.
  static void Answer(net::Connection& c, const char* status, const std::string& body,
                     const char* extra = "");
};

void MetricsListener::Answer(net::Connection& c, const char* status, const std::string& body,
                             const char* extra) {
  std::string out = std::string("HTTP/1.1 ") + status + "\r\n";
  out += "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra;
  out += "Connection: close\r\n\r\n";
  out += body;
  c.Write(out);
}

// Handles one request per connection: collects the header block, checks the request line, answers,
// disconnects and returns false on each path. It runs beside the main thread, so it touches
// neither the registries nor Listener(), just the locked snapshot and the process's own figures.
bool MetricsListener::DoExecute(net::ServerContext& ctx) {
  net::Connection& c = ctx.connection();
  const auto deadline = std::chrono::steady_clock::now() + kRequestTime;
  std::string head;
  std::string chunk;
  // The whole header block within the size and the time, however it arrives.
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    // Checked before reading more, which also keeps the subtraction in the TakeInput call below
    // from wrapping: there head holds at most 8192 bytes, so the result is at least 1.
    if (head.size() > kMaxRequestBytes) {
      Answer(c, "431 Request Header Fields Too Large", "Request too large.\n");
      c.DisconnectLingering(1000, 64 * 1024);
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // The cast cuts fractions off, so less than one millisecond counts as expired and the read
    // below never gets a wait of 0.
    if (left <= 0) {
      Answer(c, "408 Request Timeout", "Request not complete in time.\n");
      c.Disconnect();
      return false;
    }
    // Input that is already buffered is taken without waiting. A read that brings nothing while
    // the peer is still there goes round again, and the deadline check above ends the loop.
    if (c.InputSize() == 0 && c.ReadFromSource(static_cast<int>(left)) == 0) {
      if (c.PeerClosed()) {
        c.Disconnect();
        return false;
      }
      continue;
    }
    c.TakeInput(chunk, kMaxRequestBytes + 1 - head.size());
    head += chunk;
  }

  // Request line: METHOD SP TARGET SP VERSION.
  const std::string line = head.substr(0, head.find('\n'));
  // Splitting at white space also removes the '\r' that a CRLF line leaves at the end of the
  // version.
  std::istringstream parts(line);
  std::string method, target, version;
  parts >> method >> target >> version;
  std::string body;
  // The rfind from position 0 is a prefix test. A line without a version, such as "GET /metrics",
  // leaves it empty and gets 400.
  if (method.empty() || target.empty() || version.rfind("HTTP/", 0) != 0) {
    Answer(c, "400 Bad Request", "Bad request.\n");
  } else if (method != "GET") {
    // Methods are compared with regard to case, so "get" lands here too.
    Answer(c, "405 Method Not Allowed", "Only GET is served.\n", "Allow: GET\r\n");
  } else if (target.substr(0, target.find('?')) != "/metrics") {
    // A query is ignored: "/metrics?x=1" is served, while "/metrics/" is not found.
    Answer(c, "404 Not Found", "Metrics are at /metrics.\n");
  } else {
    {
      // Copies the text and releases the lock before writing, so a slow scraper cannot hold up
      // UpdateMetricsSnapshot.
      std::scoped_lock lock(SnapshotMutex());
      body = Snapshot();
    }
    // Process figures are read anew for each scrape; the item figures are as old as the last
    // snapshot.
    body += RenderProcessMetrics();
    Answer(c, "200 OK", body);
  }
  c.DisconnectLingering(1000, 64 * 1024);
  return false;
}

// Owns the running listener; null means that metrics are off. No lock covers this pointer or
// ListenerAddress, so starting, stopping, applying and updating belong on one thread.
std::unique_ptr<MetricsListener>& Listener() {
  static std::unique_ptr<MetricsListener> listener;
  return listener;
}

// The MetricsAddress text the listener was started on.
std::string& ListenerAddress() {
  static std::string address;
  return address;
}

}  // namespace

std::optional<MetricsEndpoint> ParseMetricsAddress(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // The size test comes before the look at the next character, so "[::1]" without a port is
    // refused and not read past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (!IsIPv6Text(host)) return std::nullopt;
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (!IsIPv4Text(host)) return std::nullopt;
  }
  in6_addr probe{};
  // The probe is large enough for both families and its content is not used. The copy into a
  // string supplies the terminating zero that inet_pton needs and a view lacks.
  if (inet_pton(host.find(':') == std::string_view::npos ? AF_INET : AF_INET6,
                std::string(host).c_str(), &probe) != 1) {
    return std::nullopt;
  }
  if (!IsValidPort(port)) return std::nullopt;
  // The narrowing to 16 bits below relies on the port check just made.
  const auto number = ParseInt32(port);
  if (!number) return std::nullopt;
  return MetricsEndpoint{std::string(host), static_cast<uint16_t>(*number)};
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of text, or 0.
size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // The text must not be empty, since its first byte is read unchecked; MetricsLabelValue calls
  // this just while text remains.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t n = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // the second byte's range, narrower after some leads
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The length is tested first, so a sequence cut off at the end of the text is not read beyond
  // it. ED A0 80, a surrogate, fails here because A0 is above 9F.
  if (text.size() < n || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

// Escapes backslash, quote and line feed and copies other well-formed sequences whole, so a name
// cannot end its label early or break the line.
std::string MetricsLabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const char ch = text.front();
    const size_t n = Utf8SequenceLength(text);
    if (n == 0) {
      // A scraper refuses the whole page over one such byte: U+FFFD instead.
      out += "\xEF\xBF\xBD";
      // Skips a single byte, so that reading resumes at the next one: C3 followed by "A" gives
      // U+FFFD and then "A".
      text.remove_prefix(1);
      continue;
    }
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

// The rows are collected once, so the item families list the same items in the same order.
// Families form the outer loop and rows the inner one, because the samples of a family must stay
// together.
std::string RenderItemMetrics() {
  const std::vector<ItemRow> rows = ItemRows();
  std::string out;
  using Field = std::atomic<int64_t> net::ItemCounters::*;
  struct Simple {
    const char* name;
    const char* type;
    const char* help;
    Field field;
  };
  // Counters with one sample per item need just an entry here; those with an additional label get
  // their own block below.
  static const Simple kSimple[] = {
      {"quorvane_connections_total", "counter", "Connections accepted.",
       &net::ItemCounters::connections_total},
      {"quorvane_connections_active", "gauge", "Connections open now.",
       &net::ItemCounters::connections_active},
      {"quorvane_denied_total", "counter", "Connections or requests refused by a rule.",
       &net::ItemCounters::denied},
      {"quorvane_auth_failures_total", "counter", "Failed logins.",
       &net::ItemCounters::auth_failures},
  };
  for (const Simple& s : kSimple) {
    Family f(out, s.name, s.type, s.help);
    for (const ItemRow& r : rows) f.Sample(r.labels, Load(r.counters->*s.field));
  }
  {
    Family f(out, "quorvane_timeouts_total", "counter",
             "Sessions ended by a time-out, by phase (handshake or idle).");
    for (const ItemRow& r : rows) {
      f.Sample(r.labels + ",phase=\"handshake\"", Load(r.counters->timeouts_handshake));
      f.Sample(r.labels + ",phase=\"idle\"", Load(r.counters->timeouts_idle));
    }
  }
  {
    Family f(out, "quorvane_bytes_total", "counter",
             "Bytes relayed, up (client to target) and down (target to client).");
    for (const ItemRow& r : rows) {
      f.Sample(r.labels + ",direction=\"up\"", Load(r.counters->bytes_up));
      f.Sample(r.labels + ",direction=\"down\"", Load(r.counters->bytes_down));
    }
  }
  {
    Family f(out, "quorvane_udp_sessions_active", "gauge", "UDP client sessions open now.");
    for (const ItemRow& r : rows) {
      // Proxy rows are left out, as ItemRows refreshes this count for mappers alone.
      if (r.mapper) f.Sample(r.labels, Load(r.counters->udp_sessions_active));
    }
  }
  {
    Family info(out, "quorvane_resolver_info", "gauge",
                "Domain resolver and its current address (empty when unresolved).");
    for (auto& d : DomainResolvers) {
      if (!d || !d->IsEnable().Get()) continue;
      // The value is a constant 1 and the labels carry the information, so a changed address
      // appears as a new series.
      info.Sample(Label("domain", d->Name().Get()) + "," + Label("address", d->Host().Get()), 1);
    }
  }
  {
    Family failures(out, "quorvane_resolver_failures_total", "counter",
                    "Resolutions that brought no address.");
    for (auto& d : DomainResolvers) {
      if (!d || !d->IsEnable().Get()) continue;
      failures.Sample(Label("domain", d->Name().Get()), d->Failures().Get());
    }
  }
  return out;
}

// Reads the process's own /proc entries and no item data, which lets connections call it without a
// lock.
std::string RenderProcessMetrics() {
  std::string out;
  const std::vector<std::string> stat = StatFields();
  // Fields 20 (threads), 22 (start in clock ticks after boot), 24 (RSS pages).
  auto field = [&](size_t n) { return stat.size() > n - 3 ? ToInt64(stat[n - 3]) : 0; };
  const int64_t page = sysconf(_SC_PAGESIZE);
  const int64_t ticks = sysconf(_SC_CLK_TCK);
  int64_t fds = 0;
  std::error_code ec;
  // The error code forms keep this from throwing. If the directory cannot be opened, the count
  // stays 0 and the gauge shows 0 instead of -1.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  // The temporary Family writes its header before Sample runs. The stat field counts pages: 2500
  // pages of 4096 bytes give 10240000.
  Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.")
      .Sample("", field(24) * page);
  // The iterator's own descriptor was among them.
  Family(out, "process_open_fds", "gauge", "Number of open file descriptors.")
      .Sample("", fds > 0 ? fds - 1 : 0);
  Family(out, "process_threads", "gauge", "Number of threads.").Sample("", field(20));
  Family(out, "process_start_time_seconds", "gauge",
         "Start time of the process since the epoch, in seconds.")
      .Sample("", ProcessStartSeconds(field(22), ticks));
  return out;
}

// Does nothing while metrics are off. The text is rendered before the lock is taken, and the swap
// keeps the locked time short; the old text is freed after the lock is released, because it was
// declared first.
void UpdateMetricsSnapshot() {
  if (!Listener()) return;
  std::string text = RenderItemMetrics();
  std::scoped_lock lock(SnapshotMutex());
  Snapshot().swap(text);
}

// True also means that there was nothing to do: no address is set, or a listener already runs,
// even on another address. Changing the address is the work of ApplyMetricsSetting.
bool StartMetrics() {
  if (MetricsAddress.empty() || Listener()) return true;
  const auto endpoint = ParseMetricsAddress(MetricsAddress);
  if (!endpoint) {
    LogMainError("Invalid metrics address: " + OneLine(MetricsAddress));
    return false;
  }
  auto listener = std::make_unique<MetricsListener>();
  net::Binding binding;
  binding.ip = endpoint->host;
  binding.port = endpoint->port;
  binding.family = IsIPv6Text(endpoint->host) ? net::IPVersion::V6 : net::IPVersion::V4;
  listener->bindings.push_back(binding);
  listener->max_connections = kMaxConnections;
  listener->terminate_wait_ms = 1000;
  try {
    listener->Activate();
  } catch (const std::exception& e) {
    LogMainError("Metrics listening failed: " + OneLine(e.what()));
    return false;
  }
  // Stored after Activate has succeeded, so a failure leaves Listener() null and a later call can
  // try again. It must precede UpdateMetricsSnapshot, which returns early without a listener.
  Listener() = std::move(listener);
  ListenerAddress() = MetricsAddress;
  UpdateMetricsSnapshot();
  LogMainError("Metrics at http://" + MetricsAddress + "/metrics");
  return true;
}

// The listener goes first, without the snapshot lock: a connection still answering may need that
// lock, and holding it here could stall the shutdown.
void StopMetrics() {
  Listener().reset();
  ListenerAddress().clear();
  std::scoped_lock lock(SnapshotMutex());
  Snapshot().clear();
}

void ApplyMetricsSetting() {
  // An unchanged address keeps the listener and its open connections.
  if (Listener() && ListenerAddress() == MetricsAddress) return;
  // Copied by value because StopMetrics clears the stored address.
  const std::string old = ListenerAddress();
  if (Listener()) {
    // Stopped first: the new address may be the same port on another host.
    StopMetrics();
    LogMainError("Metrics stopped at http://" + old + "/metrics");
  }
  // Also a listener that could not start before gets another chance.
  if (StartMetrics() || old.empty() || MetricsAddress.empty()) return;
  // A new address that cannot be served does not end the scrapes of the
  // old one; the next reload tries the new one again.
  const std::string wanted = MetricsAddress;
  // StartMetrics reads the global setting, so the old address is put there for one call.
  // Afterwards ListenerAddress holds the old text and MetricsAddress the wanted one, and this
  // difference makes the next call try again.
  MetricsAddress = old;
  StartMetrics();
  MetricsAddress = wanted;
}

// Gives 0 when no listener exists or it is not active; the null test has to come first.
uint16_t MetricsPort() { return Listener() && Listener()->active() ? Listener()->BoundPort() : 0; }

}  // namespace qv
