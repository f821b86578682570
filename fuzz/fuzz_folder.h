// A private working folder for the fuzz targets that read and write the
// settings and log files, emptied before every input.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/globals.h"
#include "base/log.h"
#include "core/registries.h"

namespace qv::fuzz {

inline const std::string& Folder() {
  static const std::string folder = [] {
    // Memory-backed when available: the settings writer syncs every save.
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string path = base + "/qv-fuzz-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) std::abort();
    return path + "/";
  }();
  return folder;
}

// Back to a fresh process's state, with no files in the folder.
inline void FreshState() {
  CloseLogFile();
  ClearRegistries();
  ResetGlobalSettings();
  UpdateCheckEnabled = false;
  WorkingFolder = Folder();
  for (const char* name : {kSettingsFileName, kLogFileName})
    ::unlink((Folder() + name).c_str());
}

}  // namespace qv::fuzz
