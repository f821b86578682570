// Settings file reader and writer.
#include "core/settings_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "access/access_restriction.h"
#include "base/file_replace.h"
#include "base/globals.h"
#include "base/log.h"
#include "base/password_hash.h"
#include "base/text.h"
#include "core/item_kinds.h"
#include "core/item_operations.h"
#include "core/metrics_server.h"
#include "core/registries.h"
#include "core/runtime.h"
#include "mapper/port_mapper.h"
#include "platform/unique_fd.h"
#include "proxy/proxy_server.h"
#include "resolver/domain_resolver.h"

namespace qv {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr const char* kGlobalSection = "Quorvane";

using Entries = std::vector<std::pair<std::string, std::string>>;

// ---- Files ----

[[noreturn]] void ThrowFileError(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// The whole file, or nothing when it does not exist.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    ThrowFileError("Cannot open", path);
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowFileError("Cannot read", path);
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

std::string SettingsPath() { return WorkingFolder + kSettingsFileName; }

// ---- The lock of a change ----

void WakeFromLockWait(int) {}

// flock(LOCK_EX) that gives up after seconds: a timer aimed at this thread
// interrupts the wait. Returns 0, ETIMEDOUT, or the error of flock.
int LockWithin(int fd, int seconds) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  if (errno != EWOULDBLOCK) return errno;
  // No SA_RESTART: the signal must end the wait, not resume it.
  struct sigaction wake {}, oldAction {};
  wake.sa_handler = WakeFromLockWait;
  sigemptyset(&wake.sa_mask);
  ::sigaction(SIGALRM, &wake, &oldAction);
  sigset_t alarm, oldMask;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &alarm, &oldMask);
  sigevent event {};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGALRM;
  event._sigev_un._tid = ::gettid();
  timer_t timer {};
  const bool timed = ::timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
  if (timed) {
    itimerspec due {};
    due.it_value.tv_sec = seconds;
    ::timer_settime(timer, 0, &due, nullptr);
  }
  int result = 0;
  while (::flock(fd, LOCK_EX) != 0) {
    result = errno;
    if (result != EINTR) break;
    // Another signal: wait on unless the timer has run out.
    itimerspec left {};
    if (timed && ::timer_gettime(timer, &left) == 0 && left.it_value.tv_sec == 0 &&
        left.it_value.tv_nsec == 0) {
      result = ETIMEDOUT;
      break;
    }
    result = 0;
  }
  // The signal is aimed at this thread and not blocked here, so one the
  // timer raised has been handled by now.
  if (timed) ::timer_delete(timer);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGALRM, &oldAction, nullptr);
  return result;
}

[[noreturn]] void LockFailed(const std::string& why) {
  LogMainFailure("Settings not changed: " + why);
  throw ESettingsNotSaved(why);
}

// The lock file, made for the owner of the settings file: a root command
// must not lock out the user the gateway runs as.
int OpenLockFile(const std::string& path) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::open(path.c_str(), kFlags);
    if (fd >= 0 || errno != ENOENT) return fd;
    const int made = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (made < 0 && errno == EEXIST) continue;  // made by another command meanwhile
    struct stat settings {};
    if (made >= 0 && ::stat(SettingsPath().c_str(), &settings) == 0 &&
        settings.st_uid != ::geteuid()) {
      // Only root may give a file away; anyone else keeps it.
      (void)::fchown(made, settings.st_uid, settings.st_gid);
    }
    return made;
  }
  return -1;
}


// ---- Reading ----

// A text of the file quoted in a note: one line, and not a whole megabyte.
std::string NoteText(std::string_view text) {
  constexpr size_t kMost = 200;
  return text.size() <= kMost ? OneLine(text) : OneLine(text.substr(0, kMost)) + "...";
}

// A global setting that is missing or unreadable keeps its current value.
void ReadFlag(const SettingsSection& s, const char* key, bool& setting) {
  if (const std::string* v = s.Find(key)) {
    if (auto number = ParseInt32(*v)) setting = *number != 0;
  }
}

// Lines about refused values go to `notes`: the caller logs them once the
// log settings are no longer held for the change.
void LoadGlobals(const SettingsSection& s, std::vector<std::string>& notes) {
  if (const std::string* v = s.Find("Time")) LogTimeFormat = *v;
  ReadFlag(s, "Log", LogToFile);
  ReadFlag(s, "Error", LogExceptions);
  ReadFlag(s, "HTTPS", LogHttpsRequests);
  ReadFlag(s, "Update", UpdateCheckEnabled);
  ReadFlag(s, "Stats", TitleStatsEnabled);
  if (const std::string* v = s.Find("DNS")) DnsServer = *v;
  if (const std::string* v = s.Find("DNSInt")) {
    if (auto number = ParseInt32(*v)) DnsIntervalMinutes = *number;
  }
  // A refused value falls back as below; the note names it, since the next
  // save writes the fallback over what was typed.
  auto refused = [&](const char* key, const std::string& value, const std::string& rule,
                     int32_t used) {
    notes.push_back("Invalid value in settings: " + std::string(key) + "=" + OneLine(value) +
                    " (" + rule + "; " + std::to_string(used) + " is used)");
  };
  const std::string seconds =
      "a whole number of seconds from 0 to " + std::to_string(kMaxTimeoutSeconds);
  if (const std::string* v = s.Find("Sessions")) {
    if (auto number = ParseInt32(*v)) {
      SessionLog.store(*number != 0);
    } else {
      refused("Sessions", *v, "1 or 0", SessionLog.load() ? 1 : 0);
    }
  }
  if (const std::string* v = s.Find("Metrics")) {
    const std::string text = TrimText(*v);
    if (text.empty() || ParseMetricsAddress(text)) {
      MetricsAddress = text;
    } else {
      notes.push_back("Invalid metrics address in settings: " + OneLine(text));
    }
  }
  // A broken value must not leave clients unbounded: it reads as the default.
  if (const std::string* v = s.Find("Handshake")) {
    const std::optional<int32_t> value = ParseTimeoutSeconds(*v);
    HandshakeSeconds = value.value_or(kDefaultHandshakeSeconds);
    if (!value) refused("Handshake", *v, seconds, kDefaultHandshakeSeconds);
  }
  if (const std::string* v = s.Find("Idle")) {
    // Out of range or not a number: the default, as for a missing key.
    const std::optional<int32_t> value = ParseTimeoutSeconds(*v);
    IdleSeconds = value.value_or(0);
    if (!value) refused("Idle", *v, seconds, 0);
  }
}

// The keys the reader takes from a section of each kind (and from the
// global section: no kind).
bool IsKnownKey(const KindTraits* kind, const std::string& key) {
  static const std::vector<const char*> kGlobal = {"Time",   "Log",     "Error",     "HTTPS",
                                                   "Update", "Stats",   "DNS",       "DNSInt",
                                                   "Handshake", "Idle", "Sessions",  "Metrics"};
  static const std::vector<const char*> kServing = {"Queue", "Limit", "Buffer", "Wait", "Secure",
                                                    "Enable"};
  static const std::vector<const char*> kProxy = {"Host", "Port", "User", "Pass",
                                                  "Five", "Four", "HTTP"};
  static const std::vector<const char*> kMapper = {"OwnHost", "OwnPort", "MapHost", "Domain",
                                                   "MapPort", "TCP",     "UDP"};
  static const std::vector<const char*> kDomain = {"Wait", "Four", "Enable"};
  static const std::vector<const char*> kAccess = {"OwnHost", "OwnPort", "RemHost", "RemPort",
                                                   "Allow",   "Enable",  "Target"};
  const auto in = [&](const std::vector<const char*>& keys) {
    return std::any_of(keys.begin(), keys.end(),
                       [&](const char* k) { return SameTextIgnoringCase(key, k); });
  };
  if (kind == nullptr) return in(kGlobal);
  if (SameTextIgnoringCase(key, "Type")) return true;
  switch (kind->kind) {
    case ItemKind::Proxy: return in(kProxy) || in(kServing);
    case ItemKind::Mapper: return in(kMapper) || in(kServing);
    case ItemKind::Domain: return in(kDomain);
    case ItemKind::Access: return in(kAccess);
  }
  return false;
}

// Keys of a loaded section that the reader takes nothing from (a typo such
// as "Limt", or a key of another kind) have no effect; each is noted, and
// kept as "key=value" lines for the section's next save, with its comments,
// since the admin wrote them. Repeats are slips, noted by the parser.
std::string UnknownKeys(const SettingsSection& section, const KindTraits* kind) {
  std::string kept;
  std::vector<std::string> seen;
  for (const auto& entry : section.entries) {
    const std::string& key = entry.first;
    if (IsKnownKey(kind, key)) continue;
    if (std::any_of(seen.begin(), seen.end(),
                    [&](const std::string& k) { return SameTextIgnoringCase(k, key); })) {
      continue;
    }
    seen.push_back(key);
    LogMainError("Settings key not known in [" + section.name + "]: " + NoteText(key) +
                 " (kept; it has no effect)");
    kept += key + "=" + entry.second + "\r\n";
  }
  return kept;
}

// Hands one item section to the add operation of its kind. Returns why the
// section was not loaded, or an empty text once it was; the operations log
// their own refusals first.
std::string LoadItem(const std::string& name, const SettingsSection& s, const KindTraits& kind) {
  auto has = [&](const char* key) { return s.Find(key) != nullptr; };
  auto text = [&](const char* key) {
    const std::string* v = s.Find(key);
    return v ? *v : std::string();
  };
  auto missing = [&](std::initializer_list<const char*> keys) {
    std::string absent;
    for (const char* key : keys) {
      if (!has(key)) absent += (absent.empty() ? "" : ", ") + std::string(key);
    }
    return absent.empty() ? absent : "missing " + absent;
  };
  auto serving = [&] {
    return ServingValues{.secure = text("Secure"),
                         .enable = text("Enable"),
                         .queue = text("Queue"),
                         .limit = text("Limit"),
                         .buffer = text("Buffer"),
                         .wait = text("Wait")};
  };
  const std::string refused = "refused by the check above";
  // A value that is no number or no 1/0 loads as the field's default, as it
  // always has; the note names it, since the next save writes the default.
  std::vector<std::string> notes;
  auto check = [&](std::initializer_list<const char*> numbers,
                   std::initializer_list<const char*> flags) {
    auto note = [&](const char* key, const std::string& value, const char* rule) {
      notes.push_back("Invalid value in settings: [" + name + "] " + key + "=" + OneLine(value) +
                      " (" + rule + "; the default is used)");
    };
    // An empty value is the default as a missing key is: nothing to note.
    for (const char* key : numbers) {
      const std::string* v = s.Find(key);
      if (v && !v->empty() && !ParseInt32(*v)) note(key, *v, "a whole number");
    }
    for (const char* key : flags) {
      const std::string* v = s.Find(key);
      if (v && !v->empty() && !ParseBool(*v)) note(key, *v, "1 or 0");
    }
  };
  switch (kind.kind) {
    case ItemKind::Proxy: {
      if (std::string why = missing({"Host", "Port"}); !why.empty()) return why;
      ProxyServerValues v;
      v.name = name;
      v.host = LowerText(text("Host"));
      v.port = text("Port");
      if (!ValidateProxyServer(v.name, v.host, v.port)) return refused;
      v.user = text("User");
      v.pass = text("Pass");
      // As typed commands: half a login would run an open proxy.
      if (std::string why = ProxyLoginFault(v.user, v.pass); !why.empty()) return why;
      v.isFive = text("Five");
      v.isFour = text("Four");
      v.isHTTP = text("HTTP");
      v.serving = serving();
      check({"Queue", "Limit", "Buffer", "Wait", "Secure"}, {"Five", "Four", "HTTP", "Enable"});
      if (AddProxyServer(v) < 0) return refused;
      break;
    }
    case ItemKind::Mapper: {
      if (std::string why = missing({"OwnHost", "OwnPort", "MapPort"}); !why.empty()) return why;
      if (!has("MapHost") && !has("Domain")) return "missing MapHost or Domain";
      PortMapperValues v;
      v.name = name;
      v.ownHost = LowerText(text("OwnHost"));
      v.ownPort = text("OwnPort");
      v.remHost = has("MapHost") ? text("MapHost") : text("Domain");
      v.remPort = text("MapPort");
      if (!ValidatePortMapper(v.name, v.ownHost, v.ownPort, v.remHost, v.remPort)) return refused;
      v.isTCP = text("TCP");
      v.isUDP = text("UDP");
      v.serving = serving();
      check({"Queue", "Limit", "Buffer", "Wait", "Secure"}, {"TCP", "UDP", "Enable"});
      if (AddPortMapper(v) < 0) return refused;
      break;
    }
    case ItemKind::Domain: {
      DomainResolverValues v;
      v.name = LowerText(name);
      if (!ValidateDomainResolver(v.name)) return refused;
      v.isFour = text("Four");
      v.enable = text("Enable");
      v.wait = text("Wait");
      check({"Wait"}, {"Four", "Enable"});
      if (AddDomainResolver(v) < 0) return refused;
      break;
    }
    case ItemKind::Access: {
      if (std::string why = missing({"OwnHost", "OwnPort", "RemHost", "RemPort"}); !why.empty()) {
        return why;
      }
      AccessRestrictionValues v;
      v.name = name;
      v.ownHost = LowerText(text("OwnHost"));
      v.ownPort = text("OwnPort");
      v.remHost = LowerText(text("RemHost"));
      v.remPort = text("RemPort");
      if (!ValidateAccessRestriction(v.name, v.ownHost, v.ownPort, v.remHost, v.remPort)) {
        return refused;
      }
      v.enable = text("Enable");
      v.allow = text("Allow");
      v.isTarget = text("Target");
      check({}, {"Enable", "Allow", "Target"});
      if (NewAccessRestriction(v) < 0) return refused;
      break;
    }
  }
  // Only for an item that loaded: a skipped section is written back as it is.
  for (const std::string& note : notes) LogMainError(note);
  return {};
}

// What a save writes besides the items: the comment lines found above each
// loaded section (keyed by kind and item name), and the sections that did not
// load, verbatim, in file order. Main thread; replaced by every load.
std::map<std::string, std::string> g_comments;
std::vector<std::string> g_kept;
// Lines before the first section (and its comments): they stay first.
std::string g_preamble;
// The comment lines inside each loaded section, keyed as g_comments: they
// follow its header.
std::map<std::string, std::string> g_inner;
// Comment lines after the last section: they stay last.
std::string g_trailer;

std::string CommentKey(std::string_view kind, const std::string& name) {
  return std::string(kind) + "\n" + name;
}

// ---- Writing ----

std::string Decimal(int32_t value) { return std::to_string(value); }

// The file never holds a password in the clear: a plain one (typed, or from
// an older file) is hashed with a fresh salt; a hash is kept as it is.
std::string StoredPassword(const std::string& pass) {
  if (pass.empty() || IsPasswordHash(pass)) return pass;
  return MakePasswordHash(pass);
}

// A listening item's section: its addresses (and login), then the serving
// settings around the kind's own switches.
Entries ListeningEntries(Entries addresses, net::ServingItem& item, const Entries& switches) {
  Entries e = std::move(addresses);
  e.insert(e.end(), {{"Queue", Decimal(item.Queue().Get())},
                     {"Limit", Decimal(item.Limit().Get())},
                     {"Buffer", Decimal(item.Buffer().Get())},
                     {"Wait", Decimal(item.Wait().Get())}});
  e.insert(e.end(), switches.begin(), switches.end());
  e.insert(e.end(), {{"Secure", Decimal(item.Secure().Get())},
                     {"Enable", BoolText(item.IsEnable().Get())}});
  return e;
}

Entries EntriesOf(TProxyServer& p, bool hashPassword = true) {
  return ListeningEntries(
      {{"Type", TraitsOf(ItemKind::Proxy).sectionType},
       {"Host", p.Host().Get()},
       {"Port", Decimal(p.Port().Get())},
       {"User", p.User().Get()},
       {"Pass", hashPassword ? StoredPassword(p.Pass().Get()) : p.Pass().Get()}},
      p,
      {{"Five", BoolText(p.IsFive().Get())},
       {"Four", BoolText(p.IsFour().Get())},
       {"HTTP", BoolText(p.IsHTTP().Get())}});
}

Entries EntriesOf(TPortMapper& m) {
  // A domain, when there is one, is what the mapper forwards to; MapHost then
  // only holds its last resolved address.
  const std::string domain = m.Domain().Get();
  return ListeningEntries(
      {{"Type", TraitsOf(ItemKind::Mapper).sectionType},
       {"OwnHost", m.OwnHost().Get()},
       {"OwnPort", Decimal(m.OwnPort().Get())},
       domain.empty() ? std::pair<std::string, std::string>{"MapHost", m.MapHost().Get()}
                      : std::pair<std::string, std::string>{"Domain", domain},
       {"MapPort", Decimal(m.MapPort().Get())}},
      m,
      {{"TCP", BoolText(m.IsTCP().Get())}, {"UDP", BoolText(m.IsUDP().Get())}});
}

Entries EntriesOf(TDomainResolver& r) {
  return {{"Type", TraitsOf(ItemKind::Domain).sectionType},
          {"Wait", Decimal(r.Wait().Get())},
          {"Four", BoolText(r.IsFour().Get())},
          {"Enable", BoolText(r.IsEnable().Get())}};
}

Entries EntriesOf(TAccessRestriction& a) {
  return {{"Type", TraitsOf(ItemKind::Access).sectionType},
          {"OwnHost", a.OwnHost().Get()},
          {"OwnPort", Decimal(a.OwnPort().Get())},
          {"RemHost", a.RemHost().Get()},
          {"RemPort", Decimal(a.RemPort().Get())},
          {"Allow", BoolText(a.IsAllow().Get())},
          {"Enable", BoolText(a.IsEnable().Get())},
          {"Target", BoolText(a.IsTarget().Get())}};
}

Entries GlobalEntries() {
  Entries entries = {{"Time", LogTimeFormat},
          {"Log", BoolText(LogToFile)},
          {"Error", BoolText(LogExceptions)},
          {"HTTPS", BoolText(LogHttpsRequests)},
          {"Update", BoolText(UpdateCheckEnabled)},
          {"Stats", BoolText(TitleStatsEnabled)},
          {"DNS", DnsServer},
          {"DNSInt", Decimal(DnsIntervalMinutes)},
          {"Handshake", Decimal(HandshakeSeconds.load())},
          {"Idle", Decimal(IdleSeconds.load())}};
  // Written only when used, so a file that never had them saves as before.
  if (SessionLog.load()) entries.emplace_back("Sessions", "1");
  if (!MetricsAddress.empty()) entries.emplace_back("Metrics", MetricsAddress);
  return entries;
}

bool BreaksLine(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Without its line feed a last line would run into the next section.
bool EndsLine(std::string_view text) {
  return !text.empty() && (text.back() == '\n' || text.back() == '\r');
}

// A section's inner lines with more lines after them.
std::string InnerWith(std::string inner, const std::string& lines) {
  if (lines.empty()) return inner;
  if (!inner.empty() && !EndsLine(inner)) inner += "\r\n";
  return inner + lines;
}

// inner: comment lines the section held, written right after its header.
void AppendSection(std::string& out, const std::string& name, const Entries& entries,
                   std::string_view inner = {}) {
  // The command line refuses such texts; this keeps anything else from
  // turning one value into two lines.
  if (BreaksLine(name)) {
    throw std::invalid_argument("Settings not saved: a section name holds a line break");
  }
  out += "[" + name + "]\r\n";
  out += inner;
  if (!inner.empty() && !EndsLine(inner)) out += "\r\n";
  for (const auto& [key, value] : entries) {
    if (BreaksLine(value)) {
      throw std::invalid_argument("Settings not saved: the value of " + key + " in [" + name +
                                  "] holds a line break");
    }
    out += key + "=" + value + "\r\n";
  }
  out += "\r\n";
}

std::string_view Found(const std::map<std::string, std::string>& texts, const std::string& key) {
  const auto found = texts.find(key);
  return found == texts.end() ? std::string_view() : std::string_view(found->second);
}

// A loaded section with the comments found above and inside it.
void AppendCommented(std::string& out, std::string_view kind, const std::string& name,
                     const Entries& entries) {
  const std::string key = CommentKey(kind, name);
  out += Found(g_comments, key);
  AppendSection(out, name, entries, Found(g_inner, key));
}

template <class T>
void AppendItems(std::string& out, std::string_view kind, const Registry<T>& items) {
  for (const auto& item : items) {
    AppendCommented(out, kind, item->Name().Get(), EntriesOf(*item));
  }
}

template <class T>
std::string CompareText(T& item) {
  std::string out;
  AppendSection(out, item.Name().Get(), EntriesOf(item));
  return out;
}

}  // namespace

const std::string* SettingsSection::Find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (SameTextIgnoringCase(k, key)) return &v;
  }
  return nullptr;
}

std::vector<SettingsSection> ParseSettingsText(std::string_view text,
                                               std::vector<SettingsSection>* repeats,
                                               std::string* preamble, std::string* trailer) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  std::vector<SettingsSection> sections;
  std::vector<SettingsSection> repeated;
  // Every section in file order, (is a repeat, index), with where its
  // comments and its header begin; its verbatim text runs to the next one.
  struct Place {
    bool repeat;
    size_t index;
    size_t begin;
    size_t header;
  };
  std::vector<Place> places;
  // The names so far, lower-cased: a repeat is found in one look-up, however
  // many sections the file holds.
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> keys;  // of the current section, lower-cased
  SettingsSection* current = nullptr;  // null: lines are ignored
  size_t comments = std::string_view::npos;  // start of the comment lines just read
  size_t commentsEnd = 0;                    // and the end of the last of them
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const size_t end = text.find_first_of("\r\n", pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (end == std::string_view::npos) {
      pos = text.size();
    } else {
      const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
      pos = end + (crlf ? 2 : 1);
    }
    line = TrimLeft(TrimRight(line));
    if (!line.empty() && line.front() == ';') {
      if (comments == std::string_view::npos) comments = start;
      commentsEnd = pos;
      continue;
    }
    // Blank lines inside a comment block belong to it.
    if (line.empty()) continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      const std::string name = TrimText(line.substr(1, line.size() - 2));
      const bool repeat = !seen.insert(LowerText(name)).second;
      const size_t begin = comments == std::string_view::npos ? start : comments;
      std::vector<SettingsSection>& list = repeat ? repeated : sections;
      list.push_back(SettingsSection{name, {}, {}, {}, places.size(), {}, {}});
      places.push_back(Place{repeat, list.size() - 1, begin, start});
      current = repeat ? nullptr : &sections.back();
      comments = std::string_view::npos;
      keys.clear();
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      // Nothing to take from it, but a save keeps it where it stands, as it
      // keeps a comment line; it reads back as the same slip. Where no
      // section takes lines (a repeated one) it is placed as a comment too,
      // so that a second save places it the same way.
      if (current) current->slips.push_back(SettingsSlip{false, std::string(line)});
      if (comments == std::string_view::npos) comments = start;
      commentsEnd = pos;
      continue;
    }
    // Comments followed by more of the section belong inside it.
    if (current && comments != std::string_view::npos) {
      current->inner += text.substr(comments, commentsEnd - comments);
    }
    comments = std::string_view::npos;
    if (!current) continue;
    std::string key(TrimRight(line.substr(0, equals)));
    if (!keys.insert(LowerText(key)).second) current->slips.push_back(SettingsSlip{true, key});
    current->entries.emplace_back(std::move(key), std::string(TrimLeft(line.substr(equals + 1))));
  }
  // Comments after the last section belong to the file's end, not to it.
  const size_t end = places.empty() || comments == std::string_view::npos ? text.size() : comments;
  if (trailer) *trailer = std::string(text.substr(end));
  for (size_t i = 0; i < places.size(); ++i) {
    const Place& p = places[i];
    SettingsSection& s = p.repeat ? repeated[p.index] : sections[p.index];
    const size_t next = i + 1 < places.size() ? places[i + 1].begin : end;
    s.text = std::string(text.substr(p.begin, next - p.begin));
    s.comments = std::string(text.substr(p.begin, p.header - p.begin));
  }
  if (repeats) *repeats = std::move(repeated);
  if (preamble) *preamble = std::string(text.substr(0, places.empty() ? text.size() : places[0].begin));
  return sections;
}

std::optional<std::string> ReadSettingsBytes() {
  std::optional<std::string> bytes = ReadWholeFile(SettingsPath());
  // An editor's "Unicode" (UTF-16, either byte order) starts with its mark.
  if (bytes && (bytes->starts_with("\xFF\xFE") || bytes->starts_with("\xFE\xFF"))) {
    throw ESettingsNotRead(SettingsPath() + " is UTF-16 text; it must be UTF-8");
  }
  return bytes;
}

namespace {
// What ReadSettings found, to tell a change saved since then.
std::optional<std::string> g_bytes_read;
}  // namespace

bool SettingsChangedSinceRead() {
  try {
    return ReadSettingsBytes() != g_bytes_read;
  } catch (const std::exception&) {
    return true;  // unreadable now: whatever it holds is not what was read
  }
}

void ReadSettings() {
  const std::optional<std::string> bytes = ReadSettingsBytes();
  g_bytes_read = bytes;
  if (!bytes) {
    g_comments.clear();
    g_inner.clear();
    g_kept.clear();
    g_preamble.clear();
    g_trailer.clear();
    return;
  }
  (void)LoadSettingsText(*bytes, false);
}

std::vector<std::string> LoadSettingsText(std::string_view bytes, bool fresh) {
  g_comments.clear();
  g_inner.clear();
  g_kept.clear();
  std::vector<SettingsSection> repeats;
  const std::vector<SettingsSection> sections =
      ParseSettingsText(bytes, &repeats, &g_preamble, &g_trailer);
  // The global section's name is matched exactly: "[quorvane]" is an
  // ordinary section without a type.
  const auto global = std::find_if(sections.begin(), sections.end(),
                                   [](const SettingsSection& s) { return s.name == kGlobalSection; });
  // Log lines read these settings on other threads: they wait for the change.
  std::vector<std::string> notes;
  ChangeLogSettings([&] {
    if (fresh) ResetGlobalSettings();
    if (global != sections.end()) LoadGlobals(*global, notes);
  });
  for (const std::string& note : notes) LogMainError(note);
  std::vector<std::pair<size_t, const SettingsSection*>> kept;
  std::vector<std::string> skipped;
  auto skip = [&](const SettingsSection& section, const std::string& why) {
    LogMainError("Settings section skipped: [" + section.name + "] " + why);
    kept.emplace_back(section.order, &section);
    skipped.push_back(section.name);
  };
  const ConflictIndexScope adds;  // thousands of rules load in linear time
  for (const SettingsSection& section : sections) {
    for (const SettingsSlip& slip : section.slips) {
      LogMainError(slip.repeatedKey ? "Settings key repeated in [" + section.name +
                                          "]: " + NoteText(slip.text) + " (the first one counts)"
                                    : "Settings line not understood in [" + section.name +
                                          "]: " + NoteText(slip.text));
    }
    if (section.name == kGlobalSection) {
      g_comments[CommentKey(kGlobalSection, section.name)] = section.comments;
      g_inner[CommentKey(kGlobalSection, section.name)] =
          InnerWith(section.inner, UnknownKeys(section, nullptr));
      continue;
    }
    const std::string* type = section.Find("Type");
    if (section.name.empty()) {
      skip(section, "has no name");
    } else if (type == nullptr) {
      skip(section, "has no Type");
    } else if (const KindTraits* kind = KindOfSectionType(*type); kind == nullptr) {
      skip(section, "unknown Type: " + *type);
    } else if (std::string why = LoadItem(section.name, section, *kind); !why.empty()) {
      skip(section, why);
    } else {
      const std::string name = kind->nameIsDomain ? LowerText(section.name) : section.name;
      g_comments[CommentKey(*type, name)] = section.comments;
      g_inner[CommentKey(*type, name)] = InnerWith(section.inner, UnknownKeys(section, kind));
    }
  }
  for (const SettingsSection& section : repeats) skip(section, "repeats an earlier section");
  std::sort(kept.begin(), kept.end());
  for (const auto& [order, section] : kept) g_kept.push_back(section->text);
  LogMainError("Settings loaded");
  return skipped;
}

std::string ItemSettingsText(TProxyServer& item) {
  std::string out;
  AppendSection(out, item.Name().Get(), EntriesOf(item, false));
  return out;
}
std::string ItemSettingsText(TPortMapper& item) { return CompareText(item); }
std::string ItemSettingsText(TDomainResolver& item) { return CompareText(item); }
std::string ItemSettingsText(TAccessRestriction& item) { return CompareText(item); }

std::string ComposeSettingsText() {
  std::string out(kByteOrderMark);
  out += g_preamble;
  if (!g_preamble.empty() && !EndsLine(g_preamble)) out += "\r\n";
  AppendCommented(out, kGlobalSection, kGlobalSection, GlobalEntries());
  ForEachKind([&](const KindTraits& kind, const auto& items) {
    AppendItems(out, kind.sectionType, items);
  });
  // Sections that did not load go back as they were, after the items.
  for (const std::string& text : g_kept) {
    out += text;
    if (!EndsLine(text)) out += "\r\n";
  }
  out += g_trailer;
  return out;
}

SettingsLock::SettingsLock(SettingsLock&& other) noexcept
    : folder_(other.folder_), file_(other.file_) {
  other.folder_ = -1;
  other.file_ = -1;
}

SettingsLock::~SettingsLock() {
  if (file_ >= 0) ::close(file_);
  if (folder_ >= 0) ::close(folder_);
}

SettingsLock LockSettings(int waitSeconds) {
  const std::string lockPath = SettingsPath() + ".lock";
  const std::string folder = WorkingFolder.empty() ? "." : WorkingFolder;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  SettingsLock lock;
  auto wait = [&](int fd, const std::string& path) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    const int err = LockWithin(fd, std::max<int>(1, static_cast<int>(left.count())));
    if (err == ETIMEDOUT) {
      LockFailed("another command has been changing them for " + std::to_string(waitSeconds) +
                 " seconds (" + path + ")");
    }
    return err;
  };
  // The folder stays whatever a save does to the files in it, and every
  // command that may list it can lock it: all take it first, so that one
  // that cannot open the lock file (made by another user) still takes turns.
  lock.folder_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock.folder_ >= 0 && wait(lock.folder_, folder) != 0) {
    // Some file systems lock no folder (NFS wants files open for writing):
    // the lock file alone decides there.
    ::close(lock.folder_);
    lock.folder_ = -1;
  }
  lock.file_ = OpenLockFile(lockPath);
  if (lock.file_ < 0) {
    // The folder's lock is enough for a command that can neither open the
    // lock file nor make it.
    if (lock.folder_ >= 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) return lock;
    LockFailed("Cannot open " + lockPath + ": " + std::strerror(errno));
  }
  if (const int err = wait(lock.file_, lockPath); err != 0) {
    LockFailed("Cannot lock " + lockPath + ": " + std::strerror(err));
  }
  // Every save runs under this lock: what a save left now, it was killed.
  // Only under the folder's lock, which every command that can see those
  // files (list the folder) takes.
  if (lock.folder_ >= 0) RemoveLeftTemporaries(SettingsPath());
  return lock;
}

void WriteSettings() {
  const std::string text = ComposeSettingsText();
  try {
    ReplaceUserFile(SettingsPath(), text, 0666);
  } catch (const EFileNotReplaced& e) {
    // The action's verdict: on standard error, like every other failure.
    LogMainFailure(std::string("Settings not saved: ") + e.what());
    throw ESettingsNotSaved(e.what());
  }
  LogMainError("Settings saved");
  // A gateway running in this folder takes the change live.
  AskRunningGatewayToReload();
}

}  // namespace qv
