#include <gtest/gtest.h>

#include "AppTest.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMacTestSupport/Platform/FakeOpener.h"

namespace talvo::mac {
namespace {

TEST(LinkRule, OpensWebLinksConfirmsOtherSchemesAndNeverFiles) {
  const struct {
    const char* url;
    LinkRule rule;
  } cases[] = {
      {"https://talvo.io/mac/download", LinkRule::open},
      {"HTTPS://talvo.io/", LinkRule::open},
      {"http://localhost:8080/", LinkRule::open},
      {"mailto:someone@example.com", LinkRule::confirm},
      {"ssh://host/", LinkRule::confirm},
      {"javascript:alert(1)", LinkRule::confirm},
      {"file:///etc/passwd", LinkRule::refuse},
      {"FILE:///home/user/.ssh/id_ed25519", LinkRule::refuse},
      {"https:///no-host", LinkRule::refuse},
      {"/relative/path", LinkRule::refuse},
      {"", LinkRule::refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linkRule(QUrl(QString::fromUtf8(c.url))), c.rule) << c.url;
  }
}

TEST(OpenLink, AsksOnlyWhereTheRuleSaysAndRespectsTheAnswer) {
  FakeOpener opener;
  std::vector<QUrl> asked;
  const auto answer = [&](bool yes) {
    return [&asked, yes](const QUrl& url) {
      asked.push_back(url);
      return yes;
    };
  };
  EXPECT_TRUE(openLink(opener, QUrl(QStringLiteral("https://talvo.io")), answer(false)));
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(openLink(opener, QUrl(QStringLiteral("mailto:a@b.c")), answer(false)));
  EXPECT_TRUE(openLink(opener, QUrl(QStringLiteral("mailto:a@b.c")), answer(true)));
  EXPECT_FALSE(openLink(opener, QUrl(QStringLiteral("file:///etc/passwd")), answer(true)));
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(opener.openedUrls,
            (std::vector<QUrl>{QUrl(QStringLiteral("https://talvo.io")), QUrl(QStringLiteral("mailto:a@b.c"))}));
}

class DesktopOpenerTest : public testing::AppTest {};

TEST_F(DesktopOpenerTest, AMissingFileIsNotHandedToTheDesktop) {
  DesktopOpener opener;
  EXPECT_FALSE(opener.openFile(profile.home() / "missing.png"));
  EXPECT_FALSE(opener.revealFile(profile.home() / "missing.png"));
}

}  // namespace
}  // namespace talvo::mac
