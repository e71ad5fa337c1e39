/*
 * Checks how web links are recognised in text: webURL accepts a text that is one link as a whole,
 * linkified finds links inside running text, and an attachment's linkURL yields a link just for a
 * non-sensitive value. Found links are ranges into the unchanged text, which the helper cuts out
 * again for comparison. The tables concentrate on where a link ends, what is refused, and how
 * scanning goes on after a refused candidate.
 */
#include <gtest/gtest.h>

#include "LedgerEventTestSupport.h"
#include "TalvoKit/Backend/TextLinks.h"

namespace talvo::kit {
namespace {

QString q(const char* text) { return QString::fromUtf8(text); }

/// The linked parts of a text, in order.
QStringList linkedParts(const QString& text) {
  QStringList parts;
  const auto linked = TextLinks::linkified(text);
  // The ranges index into the returned text, so cutting them from the input is valid just while
  // both are identical.
  EXPECT_EQ(linked.text, text);
  for (const auto& link : linked.links) parts << text.mid(link.start, link.length);
  return parts;
}

TEST(TextLinks, WholeTextIsOneLink) {
  struct Case {
    const char* text;
    const char* url;  // nullptr: no web URL
  };
  // Surrounding whitespace is ignored, but everything else must belong to the link, which needs an
  // http or https scheme and a host. QUrl lowercases scheme and host and keeps the case of the
  // path.
  const Case cases[] = {
      {"  \n https://example.com/a?b=1#c \n", "https://example.com/a?b=1#c"},
      {"HTTPS://Example.com/Path", "https://example.com/Path"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"https://example.com.", nullptr},  // the full stop is not part of the link
      {"see https://example.com", nullptr},
      {"https://example.com and more", nullptr},
      {"https://a.example https://b.example", nullptr},
      {"example.com", nullptr},
      {"www.example.com", nullptr},
      {"someone@example.com", nullptr},
      {"mailto:someone@example.com", nullptr},
      {"ftp://example.com/file", nullptr},
      {"https://", nullptr},
      {"https:///path", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto url = TextLinks::webURL(q(c.text));
    if (c.url) {
      ASSERT_TRUE(url) << c.text;
      EXPECT_EQ(*url, QUrl(q(c.url))) << c.text;
    } else {
      EXPECT_FALSE(url) << c.text;
    }
  }
}

TEST(TextLinks, LinkifiedBoundaries) {
  struct Case {
    const char* text;
    QStringList linked;
  };
  // Trailing punctuation is dropped, and so is a closing bracket without a partner inside the
  // link: "Foo_(bar))" loses its last bracket and keeps the inner pair. A scheme directly after a
  // letter, as in "xhttps", starts no link. Expected parts keep the spelling of the text, since
  // they are cut from it and not from the parsed URL.
  const Case cases[] = {
      {"  https://example.com \n", {q("https://example.com")}},
      {"Read https://a.example/x, then http://b.example/y.", {q("https://a.example/x"), q("http://b.example/y")}},
      {"(see https://en.example.org/wiki/Foo_(bar))", {q("https://en.example.org/wiki/Foo_(bar)")}},
      {"[https://a.example/x]", {q("https://a.example/x")}},
      {"\"https://a.example/q?x=1\"!", {q("https://a.example/q?x=1")}},
      {"<https://a.example/>", {q("https://a.example/")}},
      {"Go to HTTP://A.EXAMPLE now", {q("HTTP://A.EXAMPLE")}},
      {"mail me@example.com or visit example.com/docs", {}},
      {"www.example.com and https://b.example", {q("https://b.example")}},
      {"xhttps://a.example", {}},
      {"Gr\u00fc\u00dfe https://de.example/\u00c4pfel?", {q("https://de.example/\u00c4pfel")}},
      // A candidate that cannot parse does not hide a link after it.
      {"(a://[(https://ok.example/x", {q("https://ok.example/x")}},
      {"(a:///(https://ok.example/x)", {q("https://ok.example/x")}},
      {"https://a.example/x)]}", {q("https://a.example/x")}},
      {"https://a.example/(x]", {q("https://a.example/(x")}},
      {"example.com:80x,https://b.example", {q("https://b.example")}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(linkedParts(q(c.text)), c.linked) << c.text;
}

TEST(TextLinks, LinkedRangesCountUtf16Units) {
  const QString text = q("\U0001F600 https://a.example");
  const auto linked = TextLinks::linkified(text);
  ASSERT_EQ(linked.links.size(), 1);
  EXPECT_EQ(linked.links[0].start, 3);  // the emoji is two UTF-16 units, then a space
  EXPECT_EQ(linked.links[0].url, QUrl(q("https://a.example")));
}

TEST(TextLinks, CandidatesLongerThanTheCapAreNoLinks) {
  const QString head = q("https://a.example/");
  struct Case {
    qsizetype length;  // of the whole link
    QString trailer;
    bool linked;
  };
  // The third case measures kMaxLinkLength with its full stop and still fits; the fourth measures
  // one more and is refused, although the link alone would fit.
  const Case cases[] = {
      {TextLinks::kMaxLinkLength, {}, true},
      {TextLinks::kMaxLinkLength + 1, {}, false},
      {TextLinks::kMaxLinkLength - 1, q("."), true},
      {TextLinks::kMaxLinkLength, q("."), false},  // counted before trailing punctuation is dropped
  };
  for (const Case& c : cases) {
    // Pads the path so that the whole link has the wanted length; the 18 characters of head are
    // part of it.
    const QString link = head + QString(c.length - head.size(), u'p');
    // The second link must be found in each case, which shows that an overlong candidate does not
    // stop the scan.
    const QString text = q("see ") + link + c.trailer + q(" and https://b.example");
    QStringList expected;
    if (c.linked) expected << link;
    expected << q("https://b.example");
    EXPECT_EQ(linkedParts(text), expected) << c.length;
    if (c.trailer.isEmpty()) {
      EXPECT_EQ(TextLinks::webURL(link).has_value(), c.linked) << c.length;
    }
  }
}

TEST(TextLinks, CopyableLinkURL) {
  LedgerEvent::CopyableAttachment value{std::nullopt, " https://example.com/reset \n", false};
  ASSERT_TRUE(value.linkURL());
  EXPECT_EQ(*value.linkURL(), QUrl(q("https://example.com/reset")));
  // The same value that gave a link above gives none once it is marked sensitive.
  value.sensitive = true;
  EXPECT_FALSE(value.linkURL());
  EXPECT_FALSE((LedgerEvent::CopyableAttachment{std::nullopt, "token https://a.example", false}).linkURL());
}

}  // namespace
}  // namespace talvo::kit
