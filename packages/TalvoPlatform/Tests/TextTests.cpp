#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>
#include <utility>

#include "TalvoPlatform/Text.h"

namespace talvo::platform {
namespace {

// "e" followed by COMBINING ACUTE ACCENT.
const std::string kDecomposedE = "e\xCC\x81";
// MAN, ZWJ, WOMAN, ZWJ, GIRL: one family.
const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
// Regional indicators F R, then D E.
const std::string kFrance = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
const std::string kGermany = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";

TEST(TextTest, TrimStripsUnicodeWhiteSpace) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"  hello  ", "hello"},
      {"\t\n\r\v\fhi\n", "hi"},
      {"\xC2\xA0no-break\xC2\xA0", "no-break"},            // U+00A0
      {"\xE3\x80\x80ideographic\xE3\x80\x80", "ideographic"},  // U+3000
      {"\xE2\x80\xA8line\xE2\x80\xA9", "line"},              // U+2028, U+2029
      {"\xC2\x85next", "next"},                              // U+0085
      {"inner  space", "inner  space"},
      {"\xE2\x80\x8Bzero-width", "\xE2\x80\x8Bzero-width"},  // U+200B is not White_Space
      {"   ", ""},
      {"", ""},
      {" \xFF ", "\xFF"},  // invalid bytes stay as they are
  };
  for (const auto& c : cases) EXPECT_EQ(trimWhitespace(c.input), c.expected) << c.input;
}

TEST(TextTest, TrimAgreesWithICUOnEveryCodePoint) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (U_IS_SURROGATE(c)) continue;
    char bytes[U8_MAX_LENGTH];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, c);
    const std::string text = std::string(bytes, static_cast<std::size_t>(length)) + "x";
    ASSERT_EQ(trimWhitespace(text) == "x", u_isUWhiteSpace(c) != 0) << std::hex << "U+" << c;
  }
}

TEST(TextTest, CollapseJoinsPiecesWithSingleSpaces) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"  one \t two\n\nthree  ", "one two three"},
      {"\xC2\xA0" "a\xE2\x80\xA8" "b\xE3\x80\x80", "a b"},
      {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},  // U+200B is not White_Space
      {"a \xFF b", "a \xEF\xBF\xBD b"},
      {" \n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(collapseWhitespace(c.input), c.expected) << c.input;
}

TEST(TextTest, GraphemePrefixKeepsClustersWhole) {
  struct Case {
    std::string input;
    std::size_t n;
    std::string expected;
  };
  const Case cases[] = {
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"abc", 10, "abc"},
      {kDecomposedE + "x", 1, kDecomposedE},
      {kFamily + "!", 1, kFamily},
      {kFrance + kGermany, 1, kFrance},
      {"\r\nx", 1, "\r\n"},
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(graphemePrefix(c.input, c.n), c.expected) << c.input;
}

TEST(TextTest, GraphemePrefixWithinABoundOfBytesStaysWholeCodePoints) {
  const auto marks = [](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "\xCC\x81";  // U+0301, two bytes
    return text;
  };
  struct Case {
    std::string input;
    std::size_t n;
    std::size_t bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"abcdef", 10, 4, "abcd"},
      {"abc", 2, 100, "ab"},
      {kDecomposedE + kDecomposedE, 10, 5, kDecomposedE},
      {kFamily + "!", 10, kFamily.size(), kFamily},
      // One cluster over the bound: its whole code points within it.
      {kFamily + "!", 10, kFamily.size() - 1, kFamily.substr(0, 14)},
      {"a" + marks(100), 1, 11, "a" + marks(5)},
      {"a" + marks(100), 1, 12, "a" + marks(5)},
      {"echo a" + marks(40'000), 180, 1024, "echo "},
      {"abc", 3, 0, ""},
      {"", 3, 0, ""},
  };
  for (const auto& c : cases) {
    const std::string cut = graphemePrefix(c.input, c.n, c.bytes);
    EXPECT_EQ(cut, c.expected) << c.input.substr(0, 40) << " within " << c.bytes;
    EXPECT_TRUE(isValidUtf8(cut));
  }
}

TEST(TextTest, GraphemeAndScalarCounts) {
  struct Case {
    std::string input;
    std::size_t graphemes;
    std::size_t scalars;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {kDecomposedE, 1, 2},
      {kFamily, 1, 5},
      {kFrance + kGermany, 2, 4},
      {"\xC3\xA9t\xC3\xA9", 3, 3},
      {"a\xFF\xFE" "b", 4, 4},  // each bad byte is one replacement character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graphemeCount(c.input), c.graphemes) << c.input;
    EXPECT_EQ(scalarCount(c.input), c.scalars) << c.input;
  }
}

TEST(TextTest, ScalarPrefixCountsCodePoints) {
  EXPECT_EQ(scalarPrefix(kDecomposedE, 1), "e");
  EXPECT_EQ(scalarPrefix(kFamily, 1), "\xF0\x9F\x91\xA8");
  EXPECT_EQ(scalarPrefix("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
  EXPECT_EQ(scalarPrefix("abc", 5), "abc");
  // A truncated sequence is never split further.
  EXPECT_EQ(scalarPrefix("a\xE2\x82", 2), "a\xE2\x82");
}

TEST(TextTest, LowerCasesBeyondAscii) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"HeLLo", "hello"},
      {"\xC3\x84\xC3\x96\xC3\x9C Stra\xC3\x9F" "e", "\xC3\xA4\xC3\xB6\xC3\xBC stra\xC3\x9F" "e"},  // ÄÖÜ Straße
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ → σας (final sigma)
      {"\xC4\xB0", "i\xCC\x87"},                                // İ → i + combining dot (root locale)
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},  // МИР → мир
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toLower(c.input), c.expected) << c.input;
}

TEST(TextTest, UpperCasesBeyondAscii) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"heLLo_1", "HELLO_1"},
      {"stra\xC3\x9F" "e", "STRASSE"},                        // ß grows into two letters
      {"\xEF\xAC\x81", "FI"},                                   // the ligature ﬁ
      {"\xC3\xA4\xC3\xB6", "\xC3\x84\xC3\x96"},                 // äö
      {"\xD0\xBC\xD0\xB8\xD1\x80", "\xD0\x9C\xD0\x98\xD0\xA0"},  // мир → МИР
      {"a\xFF", "A\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toUpper(c.input), c.expected) << c.input;
}

TEST(TextTest, ValidatesUtf8) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("plain"));
  EXPECT_TRUE(isValidUtf8(kFamily));
  EXPECT_TRUE(isValidUtf8(std::string("a\0b", 3)));
  for (const char* bad : {"\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\x80"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
  }
}

TEST(TextTest, InvalidUtf8NeverCrashes) {
  const std::string garbage = "\xFF\xFE\xC3\xE2\x82\xF0\x9F\x91 \xED\xA0\x80";
  EXPECT_NO_THROW({
    (void)graphemePrefix(garbage, 3);
    (void)graphemeCount(garbage);
    (void)scalarPrefix(garbage, 3);
    (void)toLower(garbage);
    (void)trimWhitespace(garbage);
  });
  EXPECT_EQ(toLower("A\xFF"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace talvo::platform

namespace talvo::platform {
namespace {

TEST(TextTest, RepairReplacesEachInvalidSequence) {
  struct Case {
    std::string bytes;
    std::string repaired;
  };
  const Case cases[] = {
      {"plain żółw", "plain żółw"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},          // truncated sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repairUtf8(c.bytes), c.repaired);
    EXPECT_TRUE(isValidUtf8(repairUtf8(c.bytes)));
  }
}

TEST(TextTest, AsSentenceEndsTextWithOneStop) {
  const std::pair<std::string, std::string> cases[] = {
      {"Connection refused", "Connection refused."},
      {"Talvo returned HTTP 500.", "Talvo returned HTTP 500."},
      {"Really?", "Really?"},
      {"Wait!", "Wait!"},
      {"Loading\u2026", "Loading\u2026"},
      {"Missing key \"a\"", "Missing key \"a\"."},
      {"Socket timed out \n", "Socket timed out."},
      {"", ""},
  };
  for (const auto& [text, sentence] : cases) EXPECT_EQ(asSentence(text), sentence) << text;
}

TEST(TextTest, HidesThePasswordOfEveryURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://dave:secret@proxy.corp:3128", "http://dave:***@proxy.corp:3128"},
      // curl's refusal of a proxy whose password holds an unescaped "@".
      {"curl: (5) Unsupported proxy syntax in 'http://dave:p@ss!word@proxy.corp:3128'",
       "curl: (5) Unsupported proxy syntax in 'http://dave:***@proxy.corp:3128'"},
      // Where a query holds an "@" too, more is hidden rather than a password's end shown.
      {"https://a:b:c@host/path?x=y@z", "https://a:***@z"},
      {"from http://ada:one@p1:80/ then https://bob:t@o@p2 and http://p3:8080/x@y",
       "from http://ada:***@p1:80/ then https://bob:***@p2 and http://p3:8080/x@y"},
      {"http://p1:3128,http://carl:pw@p2:3128", "http://p1:3128,http://carl:***@p2:3128"},
      // No user information, or a user alone: nothing to hide.
      {"https://claude.ai/oauth/authorize?code=true&state=Zx81", "https://claude.ai/oauth/authorize?code=true&state=Zx81"},
      {"http://dave@proxy.corp:3128", "http://dave@proxy.corp:3128"},
      {"http://dave:@proxy.corp:3128", "http://dave:@proxy.corp:3128"},
      {"mail ada@lovelace.example at 10:30", "mail ada@lovelace.example at 10:30"},
      {"git@github.com:org/repo.git", "git@github.com:org/repo.git"},
      // Without a scheme, as a proxy variable may be written.
      {"proxy.corp:3128", "proxy.corp:3128"},
      {"https_proxy=dave:p@ss!word@proxy.corp:3128", "https_proxy=dave:***@proxy.corp:3128"},
      {"curl: (5) Unsupported proxy syntax in 'dave:p@ss@127.0.0.1:9'",
       "curl: (5) Unsupported proxy syntax in 'dave:***@127.0.0.1:9'"},
      {"http://dave:p%40ss%3Aword@proxy.corp:3128/", "http://dave:***@proxy.corp:3128/"},
      {"http://dave:***@proxy.corp:3128", "http://dave:***@proxy.corp:3128"},
      {"two lines\nhttp://u:pw@h\n", "two lines\nhttp://u:***@h\n"},
      // A generated password may hold "/": the user information runs to the "@" before the host.
      {"curl: (5) Unsupported proxy syntax in 'http://dave:pa/ss@proxy.corp:3128'",
       "curl: (5) Unsupported proxy syntax in 'http://dave:***@proxy.corp:3128'"},
      {"socks5h://dave:Zx/8+q=/w@proxy.corp:1080/ refused", "socks5h://dave:***@proxy.corp:1080/ refused"},
      {"http://dave:p@ss/w@rd@proxy.corp:3128/x?y=1", "http://dave:***@proxy.corp:3128/x?y=1"},
      {"ftp://ada:se/cr#et@[2001:db8::1]:21.", "ftp://ada:***@[2001:db8::1]:21."},
      {"https_proxy=dave:pa/ss@proxy.corp:3128", "https_proxy=dave:***@proxy.corp:3128"},
      {"http://erin:p%40ss%3Aw%25rd@127.0.0.1:3129", "http://erin:***@127.0.0.1:3129"},
      // Text that holds no password stays as it is.
      {"{\"email\":\"ada@lovelace.example\"}", "{\"email\":\"ada@lovelace.example\"}"},
      {"write to mailto:help@lovelace.example or support:help@lovelace.example",
       "write to mailto:help@lovelace.example or support:help@lovelace.example"},
      {"{\"proxy\":\"http://dave:pw@proxy.corp:3128\",\"owner\":\"ada@lovelace.example\"}",
       "{\"proxy\":\"http://dave:***@proxy.corp:3128\",\"owner\":\"ada@lovelace.example\"}"},
      {"{\"proxy\":\"http://proxy.corp:3128\",\"owner\":\"ada@lovelace.example\"}",
       "{\"proxy\":\"http://proxy.corp:3128\",\"owner\":\"ada@lovelace.example\"}"},
      {"GET http://localhost:8080/users/ada@lovelace.example", "GET http://localhost:8080/users/ada@lovelace.example"},
      {"https://lists.example/archive/ada:re@lovelace.example", "https://lists.example/archive/ada:re@lovelace.example"},
      {"http://[2001:db8::1]:8080/x@y", "http://[2001:db8::1]:8080/x@y"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(hideURLPasswords(text), shown) << text;
}

}  // namespace
}  // namespace talvo::platform
