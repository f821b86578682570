// The settings file "Quorvane.ini": global settings and every item.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class TProxyServer;
class TPortMapper;
class TDomainResolver;
class TAccessRestriction;

// A settings file that is there but not in UTF-8: UTF-16 text (it starts
// with a UTF-16 byte-order mark). Read as UTF-8 it would be garbage, and a
// save would mix the two encodings, so it is neither read nor saved.
// what(): the path and why, without a "[Main]" prefix.
class ESettingsNotRead : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads WorkingFolder + "Quorvane.ini" into the global settings and appends
// the items it describes to the (empty) registries, through the same checks
// as typed commands. A missing file leaves everything at its defaults; a file
// that exists but cannot be read throws std::system_error, a UTF-16 one
// ESettingsNotRead before anything is loaded.
void ReadSettings();

// Whether the settings file no longer holds what the last ReadSettings read
// (changed, removed, or created where there was none).
bool SettingsChangedSinceRead();

// The settings file's bytes; nothing when it does not exist. Throws
// std::system_error when it exists but cannot be read, ESettingsNotRead when
// it is UTF-16.
std::optional<std::string> ReadSettingsBytes();

// Loads a settings text as ReadSettings does. A section that does not load
// (no name, no or an unknown Type, a missing key, a value the checks refuse,
// a repeated name) is logged as "[Main] Settings section skipped: [name] " +
// why, and kept verbatim, with the comment lines above it, for the next save;
// the comment lines above a loaded section stay with its item. Each line of
// a section that the reader takes nothing from is noted: "[Main] Settings
// line not understood in [name]: " + line, or "[Main] Settings key repeated
// in [name]: " + key + " (the first one counts)". fresh: the
// global settings start from their defaults (a reload) instead of their
// current values. Returns the names of the skipped sections.
std::vector<std::string> LoadSettingsText(std::string_view bytes, bool fresh);

// One item's settings as a save writes them (a proxy's password as stored,
// not hashed anew): equal texts mean equal settings.
std::string ItemSettingsText(TProxyServer& item);
std::string ItemSettingsText(TPortMapper& item);
std::string ItemSettingsText(TDomainResolver& item);
std::string ItemSettingsText(TAccessRestriction& item);

// A save that left the file as it was; already logged as
// "[Main] Settings not saved: " + what(). The program ends with a non-zero code.
class ESettingsNotSaved : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The right to change the settings file, held from reading it to the end
// of the save, so that commands run at the same time take turns instead of
// saving over each other's changes. Released when destroyed. Not the lock of
// a running gateway: that one is held for the gateway's whole life.
class SettingsLock {
 public:
  SettingsLock() = default;
  SettingsLock(SettingsLock&& other) noexcept;
  SettingsLock& operator=(SettingsLock&&) = delete;
  ~SettingsLock();

 private:
  friend SettingsLock LockSettings(int waitSeconds);
  int folder_ = -1;  // the settings folder, when it could be opened and locked
  int file_ = -1;    // Quorvane.ini.lock, when it could be opened
};

// How long a command waits for another one's change before it gives up.
inline constexpr int kSettingsLockWaitSeconds = 10;

// Takes the lock: flock on the settings folder (WorkingFolder), which a save
// never replaces, where it can be opened, and then on WorkingFolder +
// "Quorvane.ini.lock" (made 0600, links refused) for commands that cannot
// list the folder. A lock file that cannot be opened or made (another
// user's, a folder that takes no new file) leaves the folder's lock alone.
// Waits for a holder up to waitSeconds; when the lock cannot be had, logs
// "[Main] Settings not changed: " + why with LogMainFailure and throws
// ESettingsNotSaved. Removes what killed saves left (RemoveLeftTemporaries)
// while it holds the folder's lock. Main thread: the wait is bounded by a
// timer signal (SIGALRM) directed at the calling thread.
SettingsLock LockSettings(int waitSeconds = kSettingsLockWaitSeconds);

// Replaces WorkingFolder + "Quorvane.ini" with the current settings and
// registries, through ReplaceUserFile: a link's target is replaced, owner and
// mode stay, a crash or a full disk never leaves a truncated file, and a file
// the user may not write is left alone (ESettingsNotSaved). Proxy passwords
// are written as hash texts only. Refuses (throws) to write a name or value
// holding a line break, which would read back as something else.
void WriteSettings();

// A line of a section that the reader takes nothing from: a line without
// "=" (a broken header such as "[web" among them), or a key that an earlier
// line of the section already gave (the first one counts).
struct SettingsSlip {
  bool repeatedKey = false;
  std::string text;  // the trimmed line, or the repeated key
};

// One section of a settings text: its header name and its "key=value"
// entries in file order.
struct SettingsSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;
  // The section as it stands in the file: the comment lines directly above
  // its header (blank lines among them included), the header and every line
  // up to the next section's comments.
  std::string text;
  // Only the lines before the header.
  std::string comments;
  // Position among all sections of the file, repeats included.
  size_t order = 0;
  // The comment lines between its header and its last line (blank lines
  // and lines without "=" among them included), in file order.
  std::string inner;
  // The lines it took nothing from, in file order. A repeated key's entry is
  // still in entries, after the first.
  std::vector<SettingsSlip> slips;

  // The value of the first entry whose key matches regardless of letter
  // case, or nullptr.
  const std::string* Find(std::string_view key) const;
};

// The reader's rules: optional UTF-8 byte-order mark; CR LF, LF or CR line
// ends; lines trimmed; ";" comments; section names trimmed and matched
// regardless of letter case, a repeated section being ignored; keys before
// the first "=", trailing blanks removed, values with leading blanks removed;
// lines before the first section and lines without "=" ignored. A line
// without "=" inside a section counts as a comment line for where it is
// kept, and it and a repeated key are noted in slips. A repeated section
// goes to repeats (when given) instead, without its entries; the lines
// before the first section's comments go to preamble (when given), the
// comment lines after the last section's last line to trailer (when given),
// and no section's text holds them.
std::vector<SettingsSection> ParseSettingsText(std::string_view text,
                                               std::vector<SettingsSection>* repeats = nullptr,
                                               std::string* preamble = nullptr,
                                               std::string* trailer = nullptr);

// The whole file as WriteSettings writes it: byte-order mark, CR LF lines,
// every section followed by an empty line (the comments found inside it
// right after its header), then the sections that did not load, as they
// were, then the comments found after the last section.
std::string ComposeSettingsText();

}  // namespace qv
