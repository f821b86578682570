// The settings file reader: the input is the whole "Quorvane.ini". It is
// split by the text parser, then read for real into the global settings and
// the registries; what was read must survive a write and a second read
// unchanged.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "base/password_hash.h"
#include "base/text.h"
#include "core/settings_file.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_support.h"

namespace {

void WriteFile(const std::string& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// ComposeSettingsText after ReadSettings of text; false when the writer
// refuses what was read.
bool ReadAndCompose(std::string_view text, std::string& composed) {
  qv::fuzz::FreshState();
  WriteFile(qv::fuzz::Folder() + qv::kSettingsFileName, text);
  try {
    qv::ReadSettings();
  } catch (const qv::ESettingsNotRead&) {
    return false;  // UTF-16: refused whole
  }
  try {
    composed = qv::ComposeSettingsText();
  } catch (const std::invalid_argument&) {
    return false;  // a value the file format cannot hold: never written
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::fuzz::SilenceStdout();
  qv::fuzz::Folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const qv::SettingsSection& section : qv::ParseSettingsText(text)) {
    for (const auto& [key, value] : section.entries)
      if (section.Find(key) == nullptr) __builtin_trap();
  }

  // A plain proxy password is hashed when the file is composed, and the
  // hash is slow on purpose (seconds under the sanitizers): leave those
  // files to the text parser above.
  for (const qv::SettingsSection& section : qv::ParseSettingsText(text)) {
    const std::string* pass = section.Find("Pass");
    if (pass != nullptr && !pass->empty() && !qv::IsPasswordHash(*pass)) return 0;
  }

  std::string first, second;
  if (ReadAndCompose(text, first)) {
    if (!ReadAndCompose(first, second) || first != second) __builtin_trap();
  }
  qv::fuzz::FreshState();
  return 0;
}
