// The ordered list that owns the configured items of one kind, and its
// exact-name look-up. Each item folder keeps its own list; the lists change
// only on the main thread (see core/registries.h for when).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/text.h"

namespace qv {

template <typename T>
using Registry = std::vector<std::unique_ptr<T>>;

// Position of the first item whose Name equals name exactly, or -1.
template <typename T>
int FindByName(const Registry<T>& registry, const std::string& name) {
  for (size_t i = 0; i < registry.size(); ++i) {
    if (registry[i] && registry[i]->Name().Get() == name) return static_cast<int>(i);
  }
  return -1;
}

// The same without regard to ASCII letter case, as names clash.
template <typename T>
int FindByNameIgnoringCase(const Registry<T>& registry, const std::string& name) {
  for (size_t i = 0; i < registry.size(); ++i) {
    if (registry[i] && SameTextIgnoringCase(registry[i]->Name().Get(), name)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace qv
