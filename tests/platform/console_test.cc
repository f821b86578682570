// Terminal title sequence.
#include "platform/console.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Compares whole title sequences: ESC, BEL, CR and LF inside the text vanish, while the wrapping
// ESC and BEL stay.
TEST(TerminalTitle, SequenceWrapsTextAndDropsControlCharacters) {
  EXPECT_EQ(TerminalTitleSequence("Quorvane [ O: 0 ]"), "\033]0;Quorvane [ O: 0 ]\a");
  EXPECT_EQ(TerminalTitleSequence("a\033]0;b\ac\r\n"), "\033]0;a]0;bc\a");
  EXPECT_EQ(TerminalTitleSequence(""), "\033]0;\a");
}

}  // namespace
}  // namespace qv
