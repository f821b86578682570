// The settings file "Quorvane.ini": global settings and every item.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// Reads WorkingFolder + "Quorvane.ini" into the global settings and appends
// the items it describes to the (empty) registries, through the same checks
// as typed commands. A missing file leaves everything at its defaults; a file
// that exists but cannot be read throws std::system_error.
void ReadSettings();

// Replaces WorkingFolder + "Quorvane.ini" with the current settings and
// registries. The new contents go to a file beside it first, which is synced
// and then renamed over the old one, so a crash or a full disk never leaves a
// truncated file. Proxy passwords are written as hash texts only. Throws on
// any write failure, and refuses (throws) to write a name or value holding a
// line break, which would read back as something else.
void WriteSettings();

// One section of a settings text: its header name and its "key=value"
// entries in file order.
struct SettingsSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;

  // The value of the first entry whose key matches regardless of letter
  // case, or nullptr.
  const std::string* Find(std::string_view key) const;
};

// The reader's rules: optional UTF-8 byte-order mark; CR LF, LF or CR line
// ends; lines trimmed; ";" comments; section names trimmed and matched
// regardless of letter case, a repeated section being ignored; keys before
// the first "=", trailing blanks removed, values with leading blanks removed;
// lines before the first section and lines without "=" ignored.
std::vector<SettingsSection> ParseSettingsText(std::string_view text);

// The whole file as WriteSettings writes it: byte-order mark, CR LF lines,
// every section followed by an empty line.
std::string ComposeSettingsText();

}  // namespace qv
