// The top-level report line.
#include "platform/top_level.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Checks the text of the report line and that the handler passes on its body's result.
TEST(TopLevelReport, Format) {
  struct Case {
    const char* type;
    const char* message;
    const char* trace;
    const char* expected;
  };
  // CR is dropped and LF becomes a space, so "x\ny\rz" gives "x yz". The trace keeps its line
  // breaks, and an empty one leaves out the "Stack trace" part.
  const Case kCases[] = {
      {"std::runtime_error", "a\r\nb", "", "[std::runtime_error] Exception: a b"},
      {"E", "x\ny\rz", "f1\r\nf2", "[E] Exception: x yz | Stack trace:\r\nf1\r\nf2"},
      {"std::bad_alloc", "", "", "[std::bad_alloc] Exception: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(FormatTopLevelReport(c.type, c.message, c.trace), c.expected);
  }
}

TEST(TopLevelReport, BodyResultIsReturned) {
  EXPECT_EQ(RunWithTopLevelHandler([] { return 0; }), 0);
  EXPECT_EQ(RunWithTopLevelHandler([] { return 7; }), 7);
}

}  // namespace
}  // namespace qv
