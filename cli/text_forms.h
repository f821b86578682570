// Text forms shared by the command line and the settings file: trimming,
// letter case, and the test for texts that cannot be stored.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Removes leading and trailing characters up to and including the blank
// (every control character and the space).
std::string TrimText(std::string_view text);

// Letter-case folding for names, hosts and option words. ASCII letters only,
// so that the command line, the conflict checks and the settings reader all
// agree on which names are "the same".
std::string LowerText(std::string_view text);
std::string UpperText(std::string_view text);
bool SameTextIgnoringCase(std::string_view a, std::string_view b);

// "1" or "0".
inline const char* BoolText(bool value) { return value ? "1" : "0"; }

// True when the text holds a control character (below the blank, or DEL).
// Such a text would not survive a round trip through the line-based settings file.
bool HasControlCharacter(std::string_view text);

}  // namespace qv
