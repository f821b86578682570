// The table of the four item kinds.
#include "core/item_kinds.h"

namespace qv {

namespace {

// Keeps the wording and flags of the item kinds and finds a row by enum value, command-line word
// or section type. Rows must stay in ItemKind order, because TraitsOf uses the enum value as the
// index. Results point into this static table, so they stay valid and must not be freed.
constexpr KindTraits kKinds[] = {
    {ItemKind::Proxy, "proxy", "Proxy", "Proxy server", "proxy server", "[*] Proxy servers:",
     true, false},
    {ItemKind::Mapper, "mapper", "Mapper", "Port mapper", "port mapper", "[*] Port mappers:",
     true, false},
    {ItemKind::Domain, "domain", "Domain", "Domain resolver", "domain resolver",
     "[*] Domain resolvers:", false, true},
    {ItemKind::Access, "access", "Access", "Access restriction", "access restriction",
     "[*] Access restrictions:", false, false},
};

}  // namespace

const KindTraits& TraitsOf(ItemKind kind) { return kKinds[static_cast<int>(kind)]; }

// No folding happens here: "Proxy" gives null, though KindOfSectionType accepts it.
const KindTraits* KindOfWord(const std::string& word) {
  for (const KindTraits& kind : kKinds) {
    if (word == kind.word) return &kind;
  }
  return nullptr;
}

const KindTraits* KindOfSectionType(const std::string& type) {
  for (const KindTraits& kind : kKinds) {
    if (type == kind.sectionType) return &kind;
  }
  return nullptr;
}

std::string NotFoundText(const KindTraits& kind) {
  return std::string("Requested ") + kind.noun + " not found: ";
}

}  // namespace qv
