// Acceptance rules of the address, port, number and size helpers.
#include "base/text.h"

#include <locale.h>

#include <gtest/gtest.h>

#include "base/user_locale.h"

namespace qv {
namespace {

// Tables of input texts with their expected results drive the address, port, integer, boolean and
// byte size helpers. Each loop puts the input in a trace, so a failing row names itself, and one
// expected column often serves several functions at once. The size tests also depend on state
// outside their tables: LoadUserLocale sets the decimal separator, and the fixture puts "C" back
// after each of its tests.
TEST(AddressTexts, ShapeRules) {
  struct Case {
    const char* text;
    bool v4, v6, any;
  };
  const Case kCases[] = {
      {"1.2.3.4", true, false, false},
      {"256.256.256.256", true, false, false},  // values are not tested
      {"999.1.1.1", true, false, false},
      {"0.0.0.0", true, false, true},
      {"00.0.0.0", true, false, false},
      {"1.2.3", false, false, false},
      {"01.2.3.4.5", false, false, false},
      {"1.2.3.4 ", false, false, false},
      {" 1.2.3.4", false, false, false},
      {"1234.1.1.1", false, false, false},
      {"1..2.3", false, false, false},
      {"1.2.3.", false, false, false},
      {"a.b.c.d", false, false, false},
      {"", false, false, false},
      {"::", false, true, true},
      {"::1", false, true, false},
      {"fe80::1", false, true, false},
      {"FE80::ABCD", false, true, false},
      {"2001:db8::8a2e:370:7334", false, true, false},
      {"12", false, true, false},  // any hex text passes
      {"cafe", false, true, false},
      {":", false, false, false},  // too short
      {"::0", false, true, false},
      {"0:0:0:0:0:0:0:0", false, true, false},
      {"::ffff:1.2.3.4", false, false, false},
      {"fe80::1%eth0", false, false, false},
      {"example.com", false, false, false},
      {"0000:0000:0000:0000:0000:0000:0000:0001", false, true, false},   // 39
      {"0000:0000:0000:0000:0000:0000:0000:00001", false, false, false},  // 40
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsIPv4Text(c.text), c.v4);
    EXPECT_EQ(IsIPv6Text(c.text), c.v6);
    // No row is both v4 and v6, so the combined check needs no column of its own.
    EXPECT_EQ(IsIPText(c.text), c.v4 || c.v6);
    EXPECT_EQ(IsAnyAddress(c.text), c.any);
  }
}

TEST(Ports, RangeAndZero) {
  struct Case {
    const char* text;
    // The two columns differ only for "0". The hex forms count as numbers here too: "$50" and
    // "0x50" are both port 80.
    bool without_zero, with_zero;
  };
  const Case kCases[] = {
      {"0", false, true},     {"1", true, true},       {"80", true, true},
      {"65535", true, true},  {"65536", false, false}, {"-1", false, false},
      {"80a", false, false},  {"", false, false},      {"$50", true, true},
      {"0x50", true, true},   {" 80", false, false},   {"99999999999", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsValidPort(c.text, false), c.without_zero);
    EXPECT_EQ(IsValidPort(c.text, true), c.with_zero);
  }
}

TEST(IntegerText, Forms) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  };
  const Case kCases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"$ff", 255},
      {"$FF", 255},
      {"0x1F", 31},
      {"0X1f", 31},
      {"x10", 16},
      {"X10", 16},
      {"-$10", -16},
      {"$7FFFFFFF", 2147483647},
      {"$80000000", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"12a", std::nullopt},
      {"$fg", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseInt32(c.text), c.value);
    // -99 is the value of no row, so getting it back can only mean that the text was refused.
    EXPECT_EQ(StrToIntDef(c.text, -99), c.value.value_or(-99));
    // The command line takes the decimal forms only.
    const bool prefixed = std::string_view(c.text).find_first_of("$xX") != std::string_view::npos;
    // "-$10" is -16 to ParseInt32 but nothing here, while "+42" and "007" give 42 and 7 in both.
    EXPECT_EQ(ParseDecimalInt32(c.text), prefixed ? std::nullopt : c.value);
  }
}

TEST(BooleanText, Forms) {
  struct Case {
    const char* text;
    // Numbers are true unless zero, even past 32 bits as in "99999999999". An empty value means
    // the text is neither a number nor one of the words true and false.
    std::optional<bool> value;
  };
  const Case kCases[] = {
      {"0", false},          {"1", true},          {"-1", true},          {"2", true},
      {"000", false},        {"$0", false},        {"99999999999", true}, {"true", true},
      {"TRUE", true},        {"True", true},       {"false", false},      {"FaLsE", false},
      {"", std::nullopt},    {"yes", std::nullopt}, {"on", std::nullopt}, {" true", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseBool(c.text), c.value);
    // Both defaults are tried: "yes" has to return whichever one is passed, while "0" has to stay
    // false under either.
    EXPECT_EQ(StrToBoolDef(c.text, true), c.value.value_or(true));
    EXPECT_EQ(StrToBoolDef(c.text, false), c.value.value_or(false));
  }
}

class ByteSizeTest : public ::testing::Test {
 protected:
  // TearDown also runs after a failed or skipped test body, so a comma locale cannot leak into the
  // next test.
  void TearDown() override { LoadUserLocale("C"); }
};

TEST_F(ByteSizeTest, UnitsRoundingAndPerSecond) {
  LoadUserLocale("C");
  struct Case {
    int64_t bytes;
    bool per_second;
    const char* text;
  };
  // The 64-bit type carries the products below. In a 32-bit int, K * K * K * 3 would already
  // overflow, being 3221225472 against a maximum of 2147483647.
  const int64_t K = 1024;
  const Case kCases[] = {
      {0, false, "0 B"},
      {0, true, "0 B/s"},
      {1, false, "1 B"},
      {1023, false, "1023 B"},
      {1024, false, "1024 B"},  // strictly greater moves up a unit
      {1025, false, "1 KB"},
      {1536, false, "1.5 KB"},
      {1536, true, "1.5 KB/s"},
      {1024 + 10, false, "1.01 KB"},
      {1024 + 5, false, "1 KB"},  // 1.0049 rounds to 1
      {2047, false, "2 KB"},      // 1.999 rounds up, no decimals left
      {K * K, false, "1024 KB"},
      {K * K + 1, false, "1 MB"},
      {12 * K * K, false, "12 MB"},
      {K * K * K * 3 / 2, false, "1.5 GB"},
      {K * K * K * K * 5, false, "5 TB"},
      {K * K * K * K * K * 7, false, "7 PB"},
      {INT64_MAX, false, "8 EB"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FormatByteSize(c.bytes, c.per_second), c.text);
  }
}

TEST_F(ByteSizeTest, CommaLocaleUsesItsDecimalSeparator) {
  const char* kNames[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE"};
  const char* found = nullptr;
  for (const char* name : kNames) {
    // This only probes whether the locale is installed, under the spellings different systems use.
    // The handle is freed at once because LoadUserLocale takes the name.
    if (locale_t l = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(nullptr))) {
      freelocale(l);
      found = name;
      break;
    }
  }
  // GTEST_SKIP returns from the test, so a null name never reaches LoadUserLocale.
  if (!found) GTEST_SKIP() << "no locale with a decimal comma is installed";
  LoadUserLocale(found);
  EXPECT_EQ(FormatByteSize(1536, false), "1,5 KB");
  EXPECT_EQ(FormatByteSize(1536, true), "1,5 KB/s");
  EXPECT_EQ(FormatByteSize(1024 + 10, false), "1,01 KB");
  // 2097153 bytes are a hair over 2 MB and round to a whole number, so no separator of either kind
  // may appear.
  EXPECT_EQ(FormatByteSize(2048 * 1024 + 1, false), "2 MB");
  // The process's own numeric form stays "C".
  EXPECT_EQ(std::to_string(1.5).substr(0, 3), "1.5");
}

}  // namespace
}  // namespace qv
