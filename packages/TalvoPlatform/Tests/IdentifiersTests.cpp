/*
 * Tests making and recognising UUIDs, SHA-256 digests in hex, and percent encoding for URLs. The
 * recognisers are stricter than a length check, and the tests feed them near misses that differ in
 * one respect.
 */
#include <gtest/gtest.h>

#include <set>

#include "TalvoPlatform/Identifiers.h"

namespace talvo::platform {
namespace {

TEST(IdentifiersTest, UuidsAreUpperCaseAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string uuid = makeUuid();
    EXPECT_TRUE(isUuid(uuid)) << uuid;
    EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos) << uuid;
    // Eight digits, a dash, four digits and a dash fill positions 0 to 13, so position 14 holds
    // the version digit.
    EXPECT_EQ(uuid[14], '4') << "random UUIDs are version 4";
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(IdentifiersTest, RecognisesUuids) {
  EXPECT_TRUE(isUuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
  // Lower case is accepted on reading, although makeUuid() only writes upper case.
  EXPECT_TRUE(isUuid("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
  // Some of these have the right length of 36 and fail on one character alone: a G, an underscore
  // in place of a dash, or braces at the ends.
  for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                          "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                          "E621E1F8-C36C-495A-93FC_0C247A3E6E5F", "{621E1F8-C36C-495A-93FC-0C247A3E6E5}"}) {
    EXPECT_FALSE(isUuid(bad)) << bad;
  }
}

TEST(IdentifiersTest, Sha256KnownDigests) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex(std::string("a\0b", 3)), sha256Hex(std::string("a\0b", 3)));
  // Would be equal if hashing stopped at the zero byte, so the input's full length has to count.
  EXPECT_NE(sha256Hex(std::string("a\0b", 3)), sha256Hex("a"));
  EXPECT_TRUE(isSha256Hex(sha256Hex("anything")));
}

TEST(IdentifiersTest, Sha256HexIsExactly64LowerCaseDigits) {
  const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(isSha256Hex(good));
  EXPECT_FALSE(isSha256Hex(good.substr(1)));
  EXPECT_FALSE(isSha256Hex(good + "0"));
  EXPECT_FALSE(isSha256Hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  // Three characters replaced by three keep the length at 64, so only the character check can
  // refuse this path-like text.
  EXPECT_FALSE(isSha256Hex("../" + good.substr(3)));
  EXPECT_FALSE(isSha256Hex(""));
}

TEST(IdentifiersTest, PercentEncoding) {
  struct Case {
    std::string input;
    std::string segment;
    std::string query;
  };
  // Encoding works byte by byte: the two UTF-8 bytes of é become %C3%A9, and a zero byte becomes
  // %00. The path and query forms differ only for a segment that is exactly "." or "..".
  const Case cases[] = {
      {"a/b c", "a%2Fb%20c", "a%2Fb%20c"},
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"?#%&=+", "%3F%23%25%26%3D%2B", "%3F%23%25%26%3D%2B"},
      {"caf\xC3\xA9", "caf%C3%A9", "caf%C3%A9"},
      {std::string("a\0b", 3), "a%00b", "a%00b"},
      // A dot segment would be removed by URL normalisation and climb out of the path.
      {"..", "%2E%2E", ".."},
      {".", "%2E", "."},
      {"...", "...", "..."},
      {"a..b", "a..b", "a..b"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentEncodePathSegment(c.input), c.segment) << c.input;
    EXPECT_EQ(percentEncodeQueryValue(c.input), c.query) << c.input;
  }
}

}  // namespace
}  // namespace talvo::platform
