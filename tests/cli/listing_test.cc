// -list: sections, kind and name filters, descriptions.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/support/cli_fixture.h"

namespace qv {
namespace {

using test::CliTest;
using test::ExpectedHelp;
using test::kSettingsLoaded;

// Row expected for [web]. That section sets no Queue, Limit, Wait or Buffer, so the row also pins
// what the program fills in for them: 15, 0, 5 and 64. With no login stored, U: and P: stay in the
// row with nothing after them.
const char* const kWeb =
    "web | 0.0.0.0:8080 | SOCKS5 | TLS 1.2 | U:  | P:  | Q: 15 | L: 0 | W: 5 | B: 64 | Enabled";
// The section stores Pass=do-not-show, so the row proves that a listing masks the password. Queue,
// Limit, Wait and Buffer are 1, 2, 3 and 4, which makes two swapped columns visible.
const char* const kEbay =
    "Ebay-out | 127.0.0.1:8081 | HTTPS | TLS 1.4 | U: amy | P: ******** | Q: 1 | L: 2 | W: 3 | "
    "B: 4 | Disabled";
const char* const kMapper =
    "fwd | 127.0.0.1:9000 | example.com:443 | TCP | Plain | Q: 15 | L: 0 | W: 5 | B: 64 | Enabled";
const char* const kResolver = "example.com | IPv6 | W: 2 | Disabled";
const char* const kRule = "deny-x | 0.0.0.0:0 | 127.0.0.9:0 | Deny | Enabled";

class ListingTest : public CliTest {
 protected:
  void SetUp() override {
    // The names matter to the filter tests: "eb" occurs in both web and Ebay-out, "out" only in
    // Ebay-out, and "x" only in example.com and deny-x. Renaming a section changes which rows
    // those tests expect.
    UseSettings({"[web]", "Type=Proxy", "Host=0.0.0.0", "Port=8080", "Five=1", "Four=0",
                 "Secure=3", "", "[Ebay-out]", "Type=Proxy", "Host=127.0.0.1", "Port=8081",
                 "HTTP=1", "Five=0", "Four=0", "User=amy", "Pass=do-not-show", "Queue=1",
                 "Limit=2", "Wait=3", "Buffer=4", "Secure=5", "Enable=0", "", "[fwd]",
                 "Type=Mapper", "OwnHost=127.0.0.1", "OwnPort=9000",
                 "Domain=example.com", "MapPort=443", "UDP=0", "Secure=-1", "", "[example.com]",
                 "Type=Domain", "Four=0", "Wait=2", "Enable=0", "", "[deny-x]", "Type=Access",
                 "OwnHost=0.0.0.0", "OwnPort=0", "RemHost=127.0.0.9", "RemPort=0", "Allow=0"});
  }
  std::string List(const std::vector<std::string>& args) {
    const std::string out = Run(args);
    // rfind with position 0 can match only at the start of the output, so this is a prefix test.
    // It is an EXPECT because the fatal ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(out.rfind(kSettingsLoaded, 0), 0u) << out;
    return out.substr(std::string(kSettingsLoaded).size());
  }
};

TEST_F(ListingTest, AllKinds) {
  // Rows keep the order of the settings file within a section, and one empty line closes a section
  // before the next heading.
  EXPECT_EQ(List({"-list"}), std::string("[*] Proxy servers:\n\n") + kWeb + "\n" + kEbay +
                                 "\n\n[*] Port mappers:\n\n" + kMapper +
                                 "\n\n[*] Domain resolvers:\n\n" + kResolver +
                                 "\n\n[*] Access restrictions:\n\n" + kRule + "\n\n");
}

TEST_F(ListingTest, KindAndNameFilters) {
  EXPECT_EQ(List({"-list", "PROXY"}),
            std::string("[*] Proxy servers:\n\n") + kWeb + "\n" + kEbay + "\n\n");
  // The filter ignores case and matches inside a name: "EB" finds w-eb as well as Ebay-out.
  EXPECT_EQ(List({"-list", "proxy", "-name", "EB"}),
            std::string("[*] Proxy servers:\n\n") + kWeb + "\n" + kEbay + "\n\n");
  EXPECT_EQ(List({"-list", "proxy", "-name", "out"}),
            std::string("[*] Proxy servers:\n\n") + kEbay + "\n\n");
  EXPECT_EQ(List({"-list", "proxy", "-name", "zz"}),
            "[*] Proxy servers:\n\nRequested proxy server not found: zz\n\n");
  // Without a kind the filter runs over the four sections separately, so a section with no match
  // prints its own "not found" line while the others still list their rows.
  EXPECT_EQ(List({"-list", "-name", "x"}),
            "[*] Proxy servers:\n\nRequested proxy server not found: x\n\n"
            "[*] Port mappers:\n\nRequested port mapper not found: x\n\n"
            "[*] Domain resolvers:\n\n" + std::string(kResolver) + "\n\n"
            "[*] Access restrictions:\n\n" + kRule + "\n\n");
  EXPECT_EQ(List({"-list", "mapper"}), std::string("[*] Port mappers:\n\n") + kMapper + "\n\n");
  EXPECT_EQ(List({"-list", "domain"}),
            std::string("[*] Domain resolvers:\n\n") + kResolver + "\n\n");
  EXPECT_EQ(List({"-list", "access", "-name", "DENY"}),
            std::string("[*] Access restrictions:\n\n") + kRule + "\n\n");
  // A kind is matched as a whole word, unlike a name: "proxies" is no kind and brings up the help.
  EXPECT_EQ(Usage({"-list", "proxies"}), kSettingsLoaded + ExpectedHelp());
}

TEST_F(ListingTest, EmptyRegistries) {
  UseSettings({});
  // An empty section still prints its heading. The three line breaks are the end of the heading,
  // the empty line below it and the empty line that closes the section.
  EXPECT_EQ(List({"-list"}),
            "[*] Proxy servers:\n\n\n[*] Port mappers:\n\n\n[*] Domain resolvers:\n\n\n"
            "[*] Access restrictions:\n\n\n");
}

// The name filter matches part of a name, in any letter case (above): the
// man page says so instead of promising the one item of that name.
TEST(ListingManPageTest, NameFilterIsDescribedAsWhatItDoes) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/packaging/quorvane.1", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string man((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened reads as empty, and the check for the absent phrase below
  // would then pass without having looked at anything.
  ASSERT_FALSE(man.empty());
  EXPECT_EQ(man.find("only the one named"), std::string::npos);
  // This compares the raw man page source, including its line breaks and the .B macro, so
  // rewrapping that paragraph breaks the test even if the wording stays.
  EXPECT_NE(man.find("whose name\ncontains the text of\n.B \\-name\n(letter case ignored"),
            std::string::npos);
}

}  // namespace
}  // namespace qv
