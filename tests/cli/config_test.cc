// -config: the variable listing, each variable's parsing and confirmation.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/cli_fixture.h"

namespace qv {
namespace {

using test::CliTest;
using test::kSettingsLoaded;
using test::kSettingsSaved;

// Runs -config as a user would and compares both the printed text and the settings file left
// behind. Listing builds the complete expected listing; its parameters are the variables the
// listing test varies, and the others stand at their defaults. Accepted values are checked twice,
// in the "old > new" confirmation and as a line of the saved file. The refusal tests copy the file
// beforehand and require the same bytes afterwards.
std::string Listing(const std::string& time, const char* log, const char* update,
                    const std::string& dns, const std::string& dnsint) {
  return "[*] Configuration variables:\n\n"
         "time = " + time + " - Log time format\n"
         "log = " + log + " - Write log to file\n"
         "error = 0 - Log connection exceptions\n"
         "https = 0 - Log HTTPS proxy requests\n"
         "update = " + update + " - Check for updates\n"
         "stats = 1 - Show statistics in window title\n"
         "dns = " + dns + " - DNS lookup server IP or zero for random\n"
         "dnsint = " + dnsint + " - Interval in minutes or zero to disable\n"
         "sessions = 0 - Log one line per ended session\n"
         "metrics = 0 - Metrics HOST:PORT ([IPv6]:PORT) or zero to disable\n"
         "handshake = 30 - Seconds a client has to complete its request or zero for no limit\n"
         "idle = 0 - Idle tunnel time-out in seconds or zero to disable\n\n";
}

class ConfigTest : public CliTest {};

TEST_F(ConfigTest, ListingShowsDefaultsAndStoredValues) {
  // Without a settings file: the built-in defaults.
  EXPECT_EQ(Run({"-config"}), Listing("yy-mm-dd hh:nn:ss", "0", "1", "0.0.0.0", "5"));
  // Listing only reads: it must not write the defaults out to a new file.
  EXPECT_FALSE(box.Exists("Quorvane.ini"));

  // Time is left out, so its default has to show beside the stored values. DNSInt=$10 is
  // hexadecimal and is listed as 16.
  box.WriteSettings({"[Quorvane]", "Update=0", "DNS=127.0.0.53", "DNSInt=$10", "Log=0"});
  const std::string stored = kSettingsLoaded + Listing("yy-mm-dd hh:nn:ss", "0", "0",
                                                       "127.0.0.53", "16");
  EXPECT_EQ(Run({"-config"}), stored);
  // A variable without -value lists too.
  EXPECT_EQ(Run({"-config", "dns"}), stored);
}

TEST_F(ConfigTest, EachVariableParsesConfirmsAndSaves) {
  struct Case {
    std::vector<std::string> args;
    const char* confirmation;
    const char* savedLine;  // the line the saved file must hold
  };
  // Not every odd value is refused. Text that is no boolean still goes through: "yes" leaves log
  // at 0 and "maybe" leaves update at 1, while "x" turns dnsint into 0 and not its default of 5.
  // Values are stored in plain form, so "TRUE" is saved as 1, "0x10" as 16 and " 86400 " without
  // its blanks.
  const Case cases[] = {
      {{"-config", "log", "-value", "1"}, "log = 0 > 1", "Log=1"},
      {{"-config", "log", "-value", "yes"}, "log = 0 > 0", "Log=0"},
      {{"-config", "error", "-value", "TRUE"}, "error = 0 > 1", "Error=1"},
      {{"-config", "https", "-value:-1"}, "https = 0 > 1", "HTTPS=1"},
      {{"-config", "update", "-value", "maybe"}, "update = 0 > 1", "Update=1"},
      {{"-config", "update", "-value", "0"}, "update = 0 > 0", "Update=0"},
      {{"-config", "stats", "-value", "false"}, "stats = 1 > 0", "Stats=0"},
      {{"-config", "stats", "-value", "x"}, "stats = 1 > 1", "Stats=1"},
      {{"-config", "dns", "-value", "127.0.0.53"}, "dns = 0.0.0.0 > 127.0.0.53",
       "DNS=127.0.0.53"},
      {{"-config", "DNS", "-value", "::1"}, "dns = 0.0.0.0 > ::1", "DNS=::1"},
      {{"-config", "dnsint", "-value", "x"}, "dnsint = 5 > 0", "DNSInt=0"},
      {{"-config", "dnsint", "-value", "0x10"}, "dnsint = 5 > 16", "DNSInt=16"},
      {{"-config:dnsint", "-value:-3"}, "dnsint = 5 > -3", "DNSInt=-3"},
      {{"-config", "sessions", "-value", "1"}, "sessions = 0 > 1", "Sessions=1"},
      {{"-config", "metrics", "-value", "127.0.0.1:9464"}, "metrics = 0 > 127.0.0.1:9464",
       "Metrics=127.0.0.1:9464"},
      {{"-config", "metrics", "-value", "[::1]:9464"}, "metrics = 0 > [::1]:9464",
       "Metrics=[::1]:9464"},
      {{"-config", "handshake", "-value", "0"}, "handshake = 30 > 0", "Handshake=0"},
      {{"-config", "Handshake", "-value", "86400"}, "handshake = 30 > 86400", "Handshake=86400"},
      {{"-config", "handshake", "-value", "5"}, "handshake = 30 > 5", "Handshake=5"},
      {{"-config", "idle", "-value", "300"}, "idle = 0 > 300", "Idle=300"},
      {{"-config", "IDLE", "-value", " 86400 "}, "idle = 0 > 86400", "Idle=86400"},
      {{"-config:idle", "-value:0"}, "idle = 0 > 0", "Idle=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.confirmation);
    // Each row starts from fresh settings, so the old value in the confirmation is the default.
    // Without this the second log row would print "1 > 0", after the first had stored 1.
    UseSettings({});
    EXPECT_EQ(Run(c.args), kSettingsLoaded + std::string("[Main] Configuration updated: ") +
                               c.confirmation + "\n" + kSettingsSaved);
    // The line breaks on both sides make this a match of one whole line: "Idle=0" would not be
    // found inside "Idle=05". They also pin the CR LF line ends of the file.
    EXPECT_NE(box.Settings().find(std::string("\r\n") + c.savedLine + "\r\n"), std::string::npos)
        << box.Settings();
  }
}

TEST_F(ConfigTest, RefusalsChangeNothing) {
  UseSettings({});
  const std::string before = box.Settings();
  EXPECT_EQ(Fail({"-config", "dns", "-value", "dns.example"}),
            kSettingsLoaded + std::string("[Main] Invalid IP address specified: dns.example\n"));
  // "abc" consists of hex digits only, which is enough for the loose shape rule of IsIPv6Text. The
  // command has to be stricter than that and refuse it.
  EXPECT_EQ(Fail({"-config", "dns", "-value", "abc"}),
            kSettingsLoaded + std::string("[Main] Invalid IP address specified: abc\n"));
  // The metrics address must be a numeric IP, so even a common host name such as localhost is
  // turned down.
  EXPECT_EQ(Fail({"-config", "metrics", "-value", "localhost:9464"}),
            kSettingsLoaded +
                std::string("[Main] Invalid metrics address: localhost:9464 (expected IP:PORT "
                            "or [IPv6]:PORT)\n"));
  // "Foo" comes back as "foo" because the variable name is lower-cased before the lookup. That is
  // also why "DNS" and "IDLE" work in the test above.
  EXPECT_EQ(Fail({"-config", "Foo", "-value", "1"}),
            kSettingsLoaded + std::string("[Main] Unknown configuration variable: foo\n"));
  EXPECT_EQ(box.Settings(), before);
}

TEST_F(ConfigTest, HandshakeOutsideWholeSecondsIsRefused) {
  UseSettings({});
  const std::string before = box.Settings();
  // 86401 is one second past the upper limit of a day. "0x10" is refused here although dnsint
  // accepts it, and "99999999999" does not fit 32 bits.
  for (const char* typed : {"-1", "86401", "x", "1.5", "0x10", "99999999999"}) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(Fail({"-config", "handshake", std::string("-value:") + typed}),
              kSettingsLoaded + std::string("[Main] Invalid value for -value: handshake must be "
                                            "a whole number from 0 to 86400\n"));
  }
  EXPECT_EQ(box.Settings(), before);
}

TEST_F(ConfigTest, IdleTimeOutOutsideOneDayIsRefused) {
  UseSettings({});
  const std::string before = box.Settings();
  // Both hexadecimal spellings, a fraction and a unit suffix are tried, since only plain decimal
  // seconds count. The message repeats the text as typed, so each row expects its own wording.
  for (const char* typed : {"86401", "-1", "0x10", "$10", "1.5", "30s", "abc", "99999999999"}) {
    SCOPED_TRACE(typed);
    // The joined form, since "-1" on its own would read as a switch.
    EXPECT_EQ(Fail({"-config", "idle", std::string("-value:") + typed}),
              kSettingsLoaded + std::string("[Main] Invalid idle time-out: ") + typed +
                  " (a whole number of seconds from 0 to 86400)\n");
    // Compared within the loop, so the trace names the very input that changed the file.
    EXPECT_EQ(box.Settings(), before);
  }
}

TEST_F(ConfigTest, TimeShowsASampleInTheNewFormat) {
  UseSettings({});
  const std::string out = Run({"-config", "time", "-value", "hh"});
  // The confirmation line itself still carries the old format's stamp.
  EXPECT_TRUE(std::regex_match(out, std::regex("\\[Main\\] Settings loaded\n"
                                               "\\[Main\\] Configuration updated: time = "
                                               "yy-mm-dd hh:nn:ss > hh = [0-9]{2}\n"
                                               "\\[Main\\] Settings saved\n")))
      << out;
  // The file keeps the format itself, not the sample shown in the confirmation.
  EXPECT_NE(box.Settings().find("\r\nTime=hh\r\n"), std::string::npos);
}

TEST_F(ConfigTest, TimeFormatWithALineBreakIsRefused) {
  UseSettings({});
  const std::string before = box.Settings();
  // Settings are stored one to a line, so a format saved with this break would end after "hh" and
  // leave "nn" as a stray line of its own.
  EXPECT_EQ(Fail({"-config", "time", "-value", "hh\nnn"}),
            kSettingsLoaded +
                std::string("[Main] Invalid value for -value: control characters are not allowed\n"));
  EXPECT_EQ(box.Settings(), before);
}

}  // namespace
}  // namespace qv
