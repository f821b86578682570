// Settings file reader and writer.
#include "core/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "access/access_restriction.h"
#include "base/globals.h"
#include "base/log.h"
#include "base/password_hash.h"
#include "base/text.h"
#include "core/item_operations.h"
#include "core/registries.h"
#include "mapper/port_mapper.h"
#include "proxy/proxy_server.h"
#include "resolver/domain_resolver.h"

namespace qv {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr const char* kGlobalSection = "Quorvane";

using Entries = std::vector<std::pair<std::string, std::string>>;

// ---- Files ----

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close (delayed write error) is seen.
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

[[noreturn]] void ThrowFileError(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// The whole file, or nothing when it does not exist.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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

void WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowFileError("Cannot write", path);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes a complete new file beside path and renames it over path, so that
// readers see either the old contents or the new ones, never a part.
void ReplaceFile(const std::string& path, std::string_view bytes) {
  const std::string temp = path + ".tmp";
  struct stat old {};
  const bool hadOld = ::stat(path.c_str(), &old) == 0;
  // A leftover from an interrupted save holds nothing of value.
  ::unlink(temp.c_str());
  FileDescriptor file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (file.get() < 0) ThrowFileError("Cannot create", temp);
  try {
    // The replacement keeps the permissions the user gave the old file.
    if (hadOld && ::fchmod(file.get(), old.st_mode & 07777) != 0) {
      ThrowFileError("Cannot set the permissions of", temp);
    }
    WriteAll(file.get(), bytes, temp);
    if (::fsync(file.get()) != 0) ThrowFileError("Cannot write", temp);
    if (file.Close() != 0) ThrowFileError("Cannot write", temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) ThrowFileError("Cannot replace", path);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // Make the rename itself durable; a folder that cannot be synced (some file
  // systems refuse) still holds a complete file.
  const std::string folder = WorkingFolder.empty() ? "." : WorkingFolder;
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

std::string SettingsPath() { return WorkingFolder + kSettingsFileName; }

// ---- Reading ----

std::string_view TrimEnd(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

std::string_view TrimStart(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  return s;
}

// A global setting that is missing or unreadable keeps its current value.
void ReadFlag(const SettingsSection& s, const char* key, bool& setting) {
  if (const std::string* v = s.Find(key)) {
    if (auto number = ParseInt32(*v)) setting = *number != 0;
  }
}

void LoadGlobals(const SettingsSection& s) {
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
  if (const std::string* v = s.Find("Idle")) {
    // Out of range or not a number: the default, as for a missing key.
    IdleSeconds = ParseTimeoutSeconds(*v).value_or(0);
  }
}

// Hands one item section to the add operation of its kind. Sections with a
// required key missing are skipped without a message; the operations log
// their own refusals.
void LoadItem(const std::string& name, const SettingsSection& s, const std::string& type) {
  auto has = [&](const char* key) { return s.Find(key) != nullptr; };
  auto text = [&](const char* key) {
    const std::string* v = s.Find(key);
    return v ? *v : std::string();
  };
  if (type == "Proxy") {
    if (!has("Host") || !has("Port")) return;
    const std::string host = LowerText(text("Host"));
    if (!ValidateProxyServer(name, host, text("Port"))) return;
    AddProxyServer(name, host, text("Port"), text("Five"), text("Four"), text("HTTP"),
                   text("User"), text("Pass"), text("Secure"), text("Enable"), text("Queue"),
                   text("Limit"), text("Buffer"), text("Wait"));
  } else if (type == "Mapper") {
    if (!has("OwnHost") || !has("OwnPort") || !has("MapPort")) return;
    if (!has("MapHost") && !has("Domain")) return;
    const std::string ownHost = LowerText(text("OwnHost"));
    const std::string remote = has("MapHost") ? text("MapHost") : text("Domain");
    if (!ValidatePortMapper(name, ownHost, text("OwnPort"), remote, text("MapPort"))) return;
    AddPortMapper(name, ownHost, text("OwnPort"), remote, text("MapPort"), text("TCP"),
                  text("UDP"), text("Secure"), text("Enable"), text("Queue"), text("Limit"),
                  text("Buffer"), text("Wait"));
  } else if (type == "Domain") {
    const std::string domain = LowerText(name);
    if (!ValidateDomainResolver(domain)) return;
    AddDomainResolver(domain, text("Four"), text("Enable"), text("Wait"));
  } else if (type == "Access") {
    if (!has("OwnHost") || !has("OwnPort") || !has("RemHost") || !has("RemPort")) return;
    const std::string ownHost = LowerText(text("OwnHost"));
    if (!ValidateAccessRestriction(name, ownHost, text("OwnPort"), text("RemHost"),
                                   text("RemPort"))) {
      return;
    }
    NewAccessRestriction(name, ownHost, text("OwnPort"), LowerText(text("RemHost")),
                         text("RemPort"), text("Enable"), text("Allow"));
  } else {
    LogMainError("Unknown settings section type: " + type);
  }
}

// ---- Writing ----

std::string Decimal(int32_t value) { return std::to_string(value); }

// The file never holds a password in the clear: a plain one (typed, or from
// an older file) is hashed with a fresh salt; a hash is kept as it is.
std::string StoredPassword(const std::string& pass) {
  if (pass.empty() || IsPasswordHash(pass)) return pass;
  return MakePasswordHash(pass);
}

Entries EntriesOf(TProxyServer& p) {
  return {{"Type", "Proxy"},
          {"Host", p.Host().Get()},
          {"Port", Decimal(p.Port().Get())},
          {"User", p.User().Get()},
          {"Pass", StoredPassword(p.Pass().Get())},
          {"Queue", Decimal(p.Queue().Get())},
          {"Limit", Decimal(p.Limit().Get())},
          {"Buffer", Decimal(p.Buffer().Get())},
          {"Wait", Decimal(p.Wait().Get())},
          {"Five", BoolText(p.IsFive().Get())},
          {"Four", BoolText(p.IsFour().Get())},
          {"HTTP", BoolText(p.IsHTTP().Get())},
          {"Secure", Decimal(p.Secure().Get())},
          {"Enable", BoolText(p.IsEnable().Get())}};
}

Entries EntriesOf(TPortMapper& m) {
  // A domain, when there is one, is what the mapper forwards to; MapHost then
  // only holds its last resolved address.
  const std::string domain = m.Domain().Get();
  return {{"Type", "Mapper"},
          {"OwnHost", m.OwnHost().Get()},
          {"OwnPort", Decimal(m.OwnPort().Get())},
          domain.empty() ? std::pair<std::string, std::string>{"MapHost", m.MapHost().Get()}
                         : std::pair<std::string, std::string>{"Domain", domain},
          {"MapPort", Decimal(m.MapPort().Get())},
          {"Queue", Decimal(m.Queue().Get())},
          {"Limit", Decimal(m.Limit().Get())},
          {"Buffer", Decimal(m.Buffer().Get())},
          {"Wait", Decimal(m.Wait().Get())},
          {"TCP", BoolText(m.IsTCP().Get())},
          {"UDP", BoolText(m.IsUDP().Get())},
          {"Secure", Decimal(m.Secure().Get())},
          {"Enable", BoolText(m.IsEnable().Get())}};
}

Entries EntriesOf(TDomainResolver& r) {
  return {{"Type", "Domain"},
          {"Wait", Decimal(r.Wait().Get())},
          {"Four", BoolText(r.IsFour().Get())},
          {"Enable", BoolText(r.IsEnable().Get())}};
}

Entries EntriesOf(TAccessRestriction& a) {
  return {{"Type", "Access"},
          {"OwnHost", a.OwnHost().Get()},
          {"OwnPort", Decimal(a.OwnPort().Get())},
          {"RemHost", a.RemHost().Get()},
          {"RemPort", Decimal(a.RemPort().Get())},
          {"Allow", BoolText(a.IsAllow().Get())},
          {"Enable", BoolText(a.IsEnable().Get())}};
}

Entries GlobalEntries() {
  return {{"Time", LogTimeFormat},
          {"Log", BoolText(LogToFile)},
          {"Error", BoolText(LogExceptions)},
          {"HTTPS", BoolText(LogHttpsRequests)},
          {"Update", BoolText(UpdateCheckEnabled)},
          {"Stats", BoolText(TitleStatsEnabled)},
          {"DNS", DnsServer},
          {"DNSInt", Decimal(DnsIntervalMinutes)},
          {"Idle", Decimal(IdleSeconds.load())}};
}

bool BreaksLine(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

void AppendSection(std::string& out, const std::string& name, const Entries& entries) {
  // The command line refuses such texts; this keeps anything else from
  // turning one value into two lines.
  if (BreaksLine(name)) {
    throw std::invalid_argument("Settings not saved: a section name holds a line break");
  }
  out += "[" + name + "]\r\n";
  for (const auto& [key, value] : entries) {
    if (BreaksLine(value)) {
      throw std::invalid_argument("Settings not saved: the value of " + key + " in [" + name +
                                  "] holds a line break");
    }
    out += key + "=" + value + "\r\n";
  }
  out += "\r\n";
}

template <class T>
void AppendItems(std::string& out, const Registry<T>& items) {
  for (const auto& item : items) AppendSection(out, item->Name().Get(), EntriesOf(*item));
}

}  // namespace

const std::string* SettingsSection::Find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (SameTextIgnoringCase(k, key)) return &v;
  }
  return nullptr;
}

std::vector<SettingsSection> ParseSettingsText(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  std::vector<SettingsSection> sections;
  SettingsSection* current = nullptr;  // null: lines are ignored
  while (!text.empty()) {
    const size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
      text.remove_prefix(end + (crlf ? 2 : 1));
    }
    line = TrimStart(TrimEnd(line));
    if (line.empty() || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      const std::string name = TrimText(line.substr(1, line.size() - 2));
      current = nullptr;
      bool repeated = false;
      for (const SettingsSection& s : sections) repeated = repeated || SameTextIgnoringCase(s.name, name);
      if (!repeated) current = &sections.emplace_back(SettingsSection{name, {}});
      continue;
    }
    const size_t equals = line.find('=');
    if (!current || equals == std::string_view::npos) continue;
    current->entries.emplace_back(std::string(TrimEnd(line.substr(0, equals))),
                                  std::string(TrimStart(line.substr(equals + 1))));
  }
  return sections;
}

void ReadSettings() {
  const std::optional<std::string> bytes = ReadWholeFile(SettingsPath());
  if (!bytes) return;
  for (const SettingsSection& section : ParseSettingsText(*bytes)) {
    if (section.name.empty()) continue;
    // The global section's name is matched exactly: "[quorvane]" is an
    // ordinary section without a type.
    if (section.name == kGlobalSection) {
      LoadGlobals(section);
      continue;
    }
    const std::string* type = section.Find("Type");
    if (type) LoadItem(section.name, section, *type);
  }
  LogMainError("Settings loaded");
}

std::string ComposeSettingsText() {
  std::string out(kByteOrderMark);
  AppendSection(out, kGlobalSection, GlobalEntries());
  AppendItems(out, ProxyServers);
  AppendItems(out, PortMappers);
  AppendItems(out, DomainResolvers);
  AppendItems(out, AccessRestrictions);
  return out;
}

void WriteSettings() {
  ReplaceFile(SettingsPath(), ComposeSettingsText());
  LogMainError("Settings saved");
}

}  // namespace qv
