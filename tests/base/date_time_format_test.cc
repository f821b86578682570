// The date-time pattern language of the log time-stamp.
#include <locale.h>
#include <time.h>

#include <gtest/gtest.h>

#include "base/date_time_format.h"
#include "base/log.h"
#include "base/user_locale.h"

namespace qv {
namespace {

using std::chrono::system_clock;

// A local date-time, whatever the time zone of the test run.
system_clock::time_point At(int y, int mo, int d, int h, int mi, int s, int ms) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return system_clock::from_time_t(mktime(&t)) + std::chrono::milliseconds(ms);
}

bool HasLocale(const char* name) {
  locale_t l = newlocale(LC_TIME_MASK, name, static_cast<locale_t>(nullptr));
  if (l) freelocale(l);
  return l != nullptr;
}

struct Case {
  const char* pattern;
  const char* expected;
};

void ExpectAll(system_clock::time_point when, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(FormatDateTime(c.pattern, when), c.expected);
  }
}

class DateTimeFormatTest : public ::testing::Test {
 protected:
  void SetUp() override { LoadUserLocale("C"); }
  void TearDown() override { LoadUserLocale("C"); }
};

// Tuesday, 4 March 2025, 09:05:07.042.
const system_clock::time_point kMorning = At(2025, 3, 4, 9, 5, 7, 42);

TEST_F(DateTimeFormatTest, EachPattern) {
  ExpectAll(kMorning, {
                          {"yy-mm-dd hh:nn:ss", "25-03-04 09:05:07"},
                          {"YY-MM-DD HH:NN:SS", "25-03-04 09:05:07"},
                          {"y", "25"},
                          {"yy", "25"},
                          {"yyy", "2025"},
                          {"yyyy", "2025"},
                          {"m", "3"},
                          {"mm", "03"},
                          {"mmm", "Mar"},
                          {"mmmm", "March"},
                          {"mmmmm", "March"},
                          {"d", "4"},
                          {"dd", "04"},
                          {"ddd", "Tue"},
                          {"dddd", "Tuesday"},
                          {"ddddd", "03/04/25"},
                          {"dddddd", "Tuesday, March 4 2025"},
                          {"h", "9"},
                          {"hh", "09"},
                          {"hhh", "09"},
                          {"n", "5"},
                          {"nn", "05"},
                          {"s", "7"},
                          {"ss", "07"},
                          {"z", "42"},
                          {"zz", "42"},
                          {"zzz", "042"},
                          {"zzzz", "042"},
                          {"t", "09:05"},
                          {"tt", "09:05:07"},
                          {"c", "03/04/25 09:05:07"},
                          {"hh:nn:ss.zzz", "09:05:07.042"},
                      });
}

TEST_F(DateTimeFormatTest, MinutesAfterAnHourPattern) {
  ExpectAll(kMorning, {
                          {"hh:mm", "09:05"},
                          {"h mm", "9 05"},
                          {"hh:mm:ss mm", "09:05:07 03"},  // the last letter pattern was s
                          {"hh\"x\"mm", "09x05"},           // quoted text is no pattern
                          {"mm hh", "03 09"},
                      });
}

TEST_F(DateTimeFormatTest, ShortMillisecondsAndNoLeadingZeros) {
  ExpectAll(At(2025, 11, 24, 13, 45, 59, 7), {
                                                  {"z", "7"},
                                                  {"zz", "07"},
                                                  {"zzz", "007"},
                                                  {"m/d h:n:s", "11/24 13:45:59"},
                                              });
}

TEST_F(DateTimeFormatTest, AmPmMarkersAndTwelveHourClock) {
  const auto evening = At(2025, 3, 4, 21, 5, 0, 0);
  const auto midnight = At(2025, 3, 4, 0, 30, 0, 0);
  const auto noon = At(2025, 3, 4, 12, 0, 0, 0);
  ExpectAll(evening, {
                         {"hh:nn am/pm", "09:05 pm"},
                         {"h AM/PM", "9 PM"},
                         {"h Am/pM", "9 pM"},
                         {"h a/p", "9 p"},
                         {"h A/P", "9 P"},
                         {"h ampm", "9 PM"},
                         {"hh", "21"},
                         {"hh 'am/pm'", "21 am/pm"},  // quoted: no marker
                         {"hh hh am/pm", "21 09 pm"},  // each hour looks up to the next
                         {"am", "a3"},                 // no marker: "a" copied, "m" a month
                         {"a", "a"},
                     });
  ExpectAll(kMorning, {{"h am/pm", "9 am"}, {"h a/p", "9 a"}, {"h ampm", "9 AM"}});
  ExpectAll(midnight, {{"h:nn am/pm", "12:30 am"}, {"hh:nn", "00:30"}});
  ExpectAll(noon, {{"h am/pm", "12 pm"}});
}

TEST_F(DateTimeFormatTest, QuotedTextAndOtherCharacters) {
  ExpectAll(kMorning, {
                          {"'hh' hh", "hh 09"},
                          {"\"yy\"-yy", "yy-25"},
                          {"'it''s'", "its"},
                          {"\"a'b\"", "a'b"},
                          {"'open", "open"},
                          {"[yy] #x!", "[25] #x!"},
                          {"day dd", "4a25 04"},  // "a" without a marker is copied
                      });
}

TEST_F(DateTimeFormatTest, EmptyPatternIsShortDateAndLongTime) {
  EXPECT_EQ(FormatDateTime("", kMorning), "03/04/25 09:05:07");
  // Exactly midnight: the date alone.
  EXPECT_EQ(FormatDateTime("", At(2025, 3, 4, 0, 0, 0, 0)), "03/04/25");
  EXPECT_EQ(FormatDateTime("c", At(2025, 3, 4, 0, 0, 0, 500)), "03/04/25");
}

// A log stamps thousands of lines a second with one pattern, and the text
// of one is kept for the next: it must never stand in where anything that
// the pattern shows has changed.
TEST_F(DateTimeFormatTest, RepeatsWithinOneSecondShowWhatChanged) {
  using std::chrono::milliseconds;
  const system_clock::time_point later = kMorning + milliseconds(500);
  EXPECT_EQ(FormatDateTime("hh:nn:ss", kMorning), "09:05:07");
  EXPECT_EQ(FormatDateTime("hh:nn:ss", later), "09:05:07");
  EXPECT_EQ(FormatDateTime("hh:nn:ss", kMorning + milliseconds(1000)), "09:05:08");
  EXPECT_EQ(FormatDateTime("nn:ss", later), "05:07");
  EXPECT_EQ(FormatDateTime("ss.zzz", kMorning), "07.042");
  EXPECT_EQ(FormatDateTime("ss.zzz", later), "07.542");
  EXPECT_EQ(FormatDateTime("ss 'z'", later), "07 z");
  EXPECT_EQ(FormatDateTime("mmmm", kMorning), "March");
  if (!HasLocale("de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  LoadUserLocale("de_DE.UTF-8");
  EXPECT_EQ(FormatDateTime("mmmm", kMorning), "M\xC3\xA4rz");
}

TEST_F(DateTimeFormatTest, LocaleSeparatorsAndNames) {
  const char* name = HasLocale("de_DE.UTF-8") ? "de_DE.UTF-8" : nullptr;
  if (!name) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  LoadUserLocale(name);
  ExpectAll(kMorning, {
                          {"yy/mm/dd hh:nn", "25.03.04 09:05"},
                          {"mmmm", "M\xC3\xA4rz"},
                          {"dddd", "Dienstag"},
                          {"ddddd", "04.03.2025"},
                          {"dddddd", "Dienstag, 4 M\xC3\xA4rz 2025"},
                          {"tt", "09:05:07"},
                      });
}

TEST_F(DateTimeFormatTest, LocaleWithTwelveHourTimes) {
  if (!HasLocale("en_US.UTF-8")) GTEST_SKIP() << "en_US.UTF-8 is not installed";
  LoadUserLocale("en_US.UTF-8");
  ExpectAll(At(2025, 3, 4, 21, 5, 7, 0), {
                                               {"t", "09:05 PM"},
                                               {"tt", "09:05:07 PM"},
                                               {"ddddd", "03/04/2025"},
                                               {"h ampm", "9 PM"},
                                           });
}

}  // namespace
}  // namespace qv
