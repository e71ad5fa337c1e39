// Copying values and links, the timed clear of sensitive values, and opening
// links and files links against a temporary home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include <QDir>
#include <QImage>
#include <QFileInfo>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "QtPrinting.h"
#include "TalvoMac/Conversation/AttachmentActions.h"
#include "TalvoMacTestSupport/Platform/FakeClipboard.h"
#include "TalvoMacTestSupport/Platform/FakeOpener.h"

namespace talvo::mac {
namespace {

using namespace std::chrono;
using kit::LedgerEvent;
namespace fs = std::filesystem;

// Builds an attachment with its optional first field left unset; these tests vary only the text
// and the sensitive flag.
LedgerEvent::CopyableAttachment value(std::string text, bool sensitive) {
  return LedgerEvent::CopyableAttachment{std::nullopt, std::move(text), sensitive};
}

// Tolerant parsing accepts slightly malformed links, where strict parsing would yield an invalid
// URL.
LedgerEvent::LinkAttachment link(const char* url) {
  return LedgerEvent::LinkAttachment{std::nullopt, QUrl(QString::fromUtf8(url), QUrl::TolerantMode)};
}

// Gives the actions a recording clipboard and opener, and a clock that moves only when a test
// advances it, so two minutes pass at once and exactly.
class AttachmentActionsTest : public testing::AppTest {
 protected:
  QString home() const { return QString::fromStdString(profile.home().string()); }
  /// Where the user's cloud documents live, with links resolved.
  QString documents() const {
    // Only the home folder is resolved, so it must exist; the rest is appended as text and need
    // not. Without resolving, a home reached through a symlink would not compare equal to the
    // paths the code returns.
    return QFileInfo(home()).canonicalFilePath() + QStringLiteral("/Library/Mobile Documents");
  }
  // Creates missing parent folders too. The content is a single letter, so a file named .png made
  // here exists but cannot be decoded as a picture.
  void makeFile(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }

  FakeClipboard clipboard;
  FakeOpener opener;
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  std::vector<QUrl> asked;
  // Read each time a question is asked, so a test can change its mind between two links.
  bool answer = true;
  // Declared last because it is built from the members above; it is also destroyed first, while
  // they still exist. The question is answered inside the callback, so a confirmed link has been
  // opened by the time open() returns.
  AttachmentActions actions{clipboard, opener, clock,
                            [this](const QUrl& url, std::function<void(bool)> reply) {
                              asked.push_back(url);
                              reply(answer);
                            },
                            home()};
};

TEST_F(AttachmentActionsTest, ASensitiveValueIsConcealedAndGoneAfterTwoMinutes) {
  actions.copy(value("sk-live-1234", true));
  EXPECT_EQ(clipboard.text, QStringLiteral("sk-live-1234"));
  EXPECT_TRUE(clipboard.concealed);
  // One second short of the limit: 119 s keeps the value, and the next second makes 120 and clears
  // it.
  clock->advance(119s);
  EXPECT_EQ(clipboard.text, QStringLiteral("sk-live-1234"));
  clock->advance(1s);
  EXPECT_TRUE(clipboard.text.isEmpty());
}

TEST_F(AttachmentActionsTest, ALaterCopyFromAnywhereSurvivesTheClear) {
  actions.copy(value("sk-live-1234", true));
  clock->advance(30s);
  // Stands for a copy made by another program. The clear is still pending, so when it falls due it
  // must notice that the clipboard no longer holds the value it was set for.
  clipboard.copyElsewhere(QStringLiteral("meeting notes"));
  clock->advance(5min);
  EXPECT_EQ(clipboard.text, QStringLiteral("meeting notes"));

  actions.copy(value("sk-live-1234", true));
  clock->advance(30s);
  // The same rule for a later copy made through the actions themselves: the plain value must not
  // inherit the clear of the sensitive one it replaced.
  actions.copy(value("plain", false));
  clock->advance(5min);
  EXPECT_EQ(clipboard.text, QStringLiteral("plain"));
}

// With copies at 0 s and 60 s, the first clear would fall due at 120 s and the second at 180 s.
// The value must survive 120 s and 179 s and be gone at 180 s.
TEST_F(AttachmentActionsTest, TheNewestSensitiveCopyDecidesWhenToClear) {
  actions.copy(value("first", true));
  clock->advance(60s);
  actions.copy(value("second", true));
  clock->advance(60s);  // the first copy's two minutes
  EXPECT_EQ(clipboard.text, QStringLiteral("second"));
  clock->advance(59s);
  EXPECT_EQ(clipboard.text, QStringLiteral("second"));
  clock->advance(1s);  // 180 s after the first copy
  EXPECT_TRUE(clipboard.text.isEmpty());
}

// Clearing at quit does not wait for the clock. It empties the clipboard only while our sensitive
// value is still on it, and leaves foreign text and plain values where they are.
TEST_F(AttachmentActionsTest, QuittingClearsOnlyOurOwnSensitiveValue) {
  actions.copy(value("sk-live-1234", true));
  actions.clearSensitiveNow();
  EXPECT_TRUE(clipboard.text.isEmpty());

  actions.copy(value("sk-live-1234", true));
  clipboard.copyElsewhere(QStringLiteral("meeting notes"));
  actions.clearSensitiveNow();
  EXPECT_EQ(clipboard.text, QStringLiteral("meeting notes"));

  actions.copy(value("plain", false));
  actions.clearSensitiveNow();
  EXPECT_EQ(clipboard.text, QStringLiteral("plain"));
}

TEST_F(AttachmentActionsTest, PlainValuesAndLinksAreNeitherMarkedNorCleared) {
  actions.copy(value("npm run build", false));
  EXPECT_FALSE(clipboard.concealed);
  // Stronger than finding the text still there later: no timer was started at all.
  EXPECT_TRUE(clock->pendingDelays().empty());
  clock->advance(10min);
  EXPECT_EQ(clipboard.text, QStringLiteral("npm run build"));

  actions.copyLink(link("https://example.com/a?b=c"));
  EXPECT_EQ(clipboard.url, QUrl(QStringLiteral("https://example.com/a?b=c")));
  EXPECT_FALSE(clipboard.concealed);
  EXPECT_TRUE(clock->pendingDelays().empty());
}

TEST_F(AttachmentActionsTest, FilesLinksMapUnderTheHomeFolder) {
  // The folder and the symlink must really exist, because the link named "escape" looks like an
  // ordinary subfolder in the text of a path. Only resolving it on disk shows that it leads out of
  // the documents folder.
  fs::create_directories(profile.home() / "Library" / "Mobile Documents");
  fs::create_directories(profile.home() / "outside");
  fs::create_directory_symlink(profile.home() / "outside",
                               profile.home() / "Library" / "Mobile Documents" / "escape");
  struct Case {
    const char* url;
    // No value means that the link must not map to any local file.
    std::optional<QString> expected;  // relative to the documents folder
  };
  // Whatever comes before the first "Library/Mobile Documents" is dropped, and a second occurrence
  // stays part of the path. QUrl lowercases schemes and hosts, so a "Library" in the host position
  // must match without regard to case, while the folder name in the path must match exactly. Dots
  // that climb out are refused whether written plainly or as %2e. The accepted files are not
  // created here, so mapping does not require its target to exist.
  const std::vector<Case> cases = {
      {"shareddocuments:///private/var/mobile/Library/Mobile%20Documents/com~apple~CloudDocs/Notes/todo.txt",
       QStringLiteral("/com~apple~CloudDocs/Notes/todo.txt")},
      {"shareddocuments://Library/Mobile%20Documents/com~apple~CloudDocs/a.txt",
       QStringLiteral("/com~apple~CloudDocs/a.txt")},
      {"SharedDocuments://device/Users/ana/Library/Mobile%20Documents/Reports/",
       QStringLiteral("/Reports/")},
      {"shareddocuments:///Library/Mobile%20Documents/A/Library/Mobile%20Documents/B",
       QStringLiteral("/A/Library/Mobile Documents/B")},
      {"shareddocuments:///Users/ana/Library/Mobile%20Documents/", QStringLiteral("/")},
      {"shareddocuments:///Users/ana/Library/Mobile%20Documents/%2e%2e/%2e%2e/.ssh/id_ed25519", std::nullopt},
      {"shareddocuments:///Users/ana/Library/Mobile%20Documents/Docs/../../../.ssh", std::nullopt},
      {"shareddocuments:///Users/ana/Library/Mobile%20Documents/escape/secret.txt", std::nullopt},
      {"shareddocuments:///Users/ana/Library/mobile%20documents/a.txt", std::nullopt},
      {"shareddocuments:///Users/ana/Documents/a.txt", std::nullopt},
      {"https://example.com/Library/Mobile%20Documents/a.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto mapped = localFileURL(link(c.url), home());
    if (!c.expected) {
      EXPECT_EQ(mapped, std::nullopt);
      continue;
    }
    ASSERT_TRUE(mapped.has_value());
    // Compared as text, so a trailing slash in the link must survive the mapping: "Reports/" stays
    // "/Reports/".
    EXPECT_EQ(mapped->toLocalFile(), documents() + *c.expected);
  }
}

TEST_F(AttachmentActionsTest, OpeningAFilesLinkOpensFoldersRevealsFilesAndFallsBackToTheLink) {
  const fs::path documentsPath = profile.home() / "Library" / "Mobile Documents";
  // The choice between opening, revealing and falling back depends on what is on disk, so both the
  // folder and the file are created first.
  fs::create_directories(documentsPath / "Reports");
  makeFile(documentsPath / "Reports" / "q3.pdf");

  actions.open(link("shareddocuments:///Users/ana/Library/Mobile%20Documents/Reports/"));
  ASSERT_EQ(opener.openedFiles.size(), 1U);
  // Compares the files themselves rather than their spelling, so a trailing slash or a resolved
  // symlink makes no difference.
  EXPECT_TRUE(fs::equivalent(opener.openedFiles[0], documentsPath / "Reports"));

  actions.open(link("shareddocuments:///Users/ana/Library/Mobile%20Documents/Reports/q3.pdf"));
  ASSERT_EQ(opener.revealedFiles.size(), 1U);
  EXPECT_TRUE(fs::equivalent(opener.revealedFiles[0], documentsPath / "Reports" / "q3.pdf"));
  EXPECT_EQ(opener.openedFiles.size(), 1U);  // never launched

  // Nothing there: the link itself, which is not a web link, so it asks first.
  const QUrl missing(QStringLiteral("shareddocuments:///Users/ana/Library/Mobile%20Documents/Gone.key"));
  actions.open(link("shareddocuments:///Users/ana/Library/Mobile%20Documents/Gone.key"));
  // The only question asked in the whole test: the folder and the file above were handled without
  // one.
  EXPECT_THAT(asked, ::testing::ElementsAre(missing));
  EXPECT_THAT(opener.openedUrls, ::testing::ElementsAre(missing));
}

// Three outcomes: a web link opens without a question, whatever the case of its scheme; another
// scheme opens only after a yes; a file link is refused without even asking. The counters run on
// through the test, so each check covers the steps before it too.
TEST_F(AttachmentActionsTest, OtherLinksFollowTheLinkRule) {
  actions.open(link("HTTPS://example.com/docs"));
  EXPECT_TRUE(asked.empty());
  ASSERT_EQ(opener.openedUrls.size(), 1U);

  answer = false;
  actions.open(link("vscode://file/home/ana/project"));
  // The question was asked, but the no kept the count of opened links at 1.
  EXPECT_EQ(asked.size(), 1U);
  EXPECT_EQ(opener.openedUrls.size(), 1U);
  answer = true;
  actions.open(link("vscode://file/home/ana/project"));
  EXPECT_EQ(opener.openedUrls.size(), 2U);

  actions.open(link("file:///etc/passwd"));
  // Neither count moved, so the link was turned away before the question.
  EXPECT_EQ(asked.size(), 2U);
  EXPECT_EQ(opener.openedUrls.size(), 2U);
  EXPECT_TRUE(opener.openedFiles.empty());
  EXPECT_TRUE(opener.revealedFiles.empty());
}

/// Counts the picture copies that ended.
struct CopiesEnded {
  // The connection captures this object's address, so the type cannot be copied and disconnects in
  // its destructor; the actions outlive it and may signal again.
  explicit CopiesEnded(AttachmentActions& actions)
      : connection(QObject::connect(&actions, &AttachmentActions::imageCopyEnded, &actions, [this] { ++count; })) {}
  ~CopiesEnded() { QObject::disconnect(connection); }
  CopiesEnded(const CopiesEnded&) = delete;
  CopiesEnded& operator=(const CopiesEnded&) = delete;
  /// Waits until `total` copies have ended in all.
  [[nodiscard]] bool reach(int total) const {
    // Copies that ended before the wait began count as well.
    return kit::testing::waitUntil([this, total] { return count >= total; });
  }
  QMetaObject::Connection connection;
  int count = 0;
};

// Every way of opening something runs twice, once with an opener that refuses at once and once
// with one that accepts and fails later. Both must produce exactly one sentence.
TEST_F(AttachmentActionsTest, WhatNothingCouldOpenIsNamedInOneSentence) {
  std::vector<QString> told;
  actions.setTell([&told](const QString& sentence) { told.push_back(sentence); });
  const fs::path file = profile.home() / "clip.mp4";
  makeFile(file);
  // Built from the resolved documents path, the same one the expected sentence names.
  const fs::path folder = fs::path(documents().toStdString()) / "Shared";
  fs::create_directories(folder);
  struct Case {
    const char* what;
    std::function<void()> act;
    QString sentence;
  };
  const QString path = QString::fromStdString(file.string());
  // Web and app links are named as the link itself, but a files link that maps to an existing
  // folder is named by its local path, here ending in "/Shared/".
  const std::vector<Case> cases = {
      {"a web link", [&] { actions.open(link("https://example.com/report")); },
       QStringLiteral("Nothing could open “https://example.com/report”.")},
      {"a link in a message", [&] { actions.openWebLink(QUrl(QStringLiteral("http://example.com/a"))); },
       QStringLiteral("Nothing could open “http://example.com/a”.")},
      {"a link of another scheme, confirmed", [&] { actions.openWebLink(QUrl(QStringLiteral("zoommtg://join?id=1"))); },
       QStringLiteral("Nothing could open “zoommtg://join?id=1”.")},
      {"a cached video or image", [&] { actions.openFile(path); },
       QStringLiteral("Nothing could open “") + path + QStringLiteral("”.")},
      {"a cached file shown in its folder", [&] { actions.revealFile(path); },
       QStringLiteral("Nothing could open “") + path + QStringLiteral("”.")},
      {"a files link to a folder", [&] { actions.open(link("shareddocuments:///Users/ana/Library/Mobile%20Documents/Shared/")); },
       QStringLiteral("Nothing could open “") + documents() + QStringLiteral("/Shared/”.")},
  };
  opener.noUrlHandler = true;
  opener.noFileHandler = true;
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    told.clear();
    item.act();
    // Comparing the whole list also catches a sentence that is told twice.
    EXPECT_EQ(told, std::vector<QString>{item.sentence});
  }
  // The desktop's opener took it and gave up later: the same sentence, then.
  opener.noUrlHandler = false;
  opener.noFileHandler = false;
  opener.failsLater = true;
  for (const auto& item : cases) {
    SCOPED_TRACE(std::string(item.what) + ", given up later");
    told.clear();
    item.act();
    // Nothing may be said while the outcome is still open; the sentence belongs to the failure
    // reported on the next line.
    EXPECT_TRUE(told.empty());
    opener.failPending();
    EXPECT_EQ(told, std::vector<QString>{item.sentence});
  }
  opener.failsLater = false;
  // Opened, nothing is said; a link refused by its rule was never handed on.
  told.clear();
  actions.openFile(path);
  actions.open(link("https://example.com/report"));
  actions.openWebLink(QUrl(QStringLiteral("file:///etc/passwd")));
  EXPECT_TRUE(told.empty());
}

TEST_F(AttachmentActionsTest, TheLatestCopyAskedForHereOrAnywhereIsWhatTheClipboardHolds) {
  // A large picture decodes long after a small one asked for later.
  const QString large = home() + QStringLiteral("/large.png");
  // Nine million pixels against 64 in the small picture, so the large one is very likely to finish
  // last although it was asked for first.
  QImage largePicture(3000, 3000, QImage::Format_RGB32);
  largePicture.fill(Qt::blue);
  ASSERT_TRUE(largePicture.save(large));
  const QString small = home() + QStringLiteral("/small.png");
  QImage smallPicture(8, 8, QImage::Format_RGB32);
  smallPicture.fill(Qt::red);
  ASSERT_TRUE(smallPicture.save(small));
  const fs::path broken = profile.home() / "broken.png";
  makeFile(broken);
  const QString brokenPath = QString::fromStdString(broken.string());
  const QUrl before(QStringLiteral("https://example.org/before"));

  struct Case {
    const char* name;
    std::function<void()> copies;
    // How many endings to wait for. Pictures that were overtaken by a later copy or could not be
    // decoded also report their end, so this equals the number of copyImage() calls in the row.
    int pictures;
    std::function<void()> check;
  };
  const std::vector<Case> cases{
      {"a small picture asked for after a large one", [&] { actions.copyImage(large); actions.copyImage(small); }, 2,
       [&] { EXPECT_EQ(clipboard.image.size(), QSize(8, 8)); }},
      {"a link copied while a picture decodes",
       [&] {
         actions.copyImage(large);
         actions.copyLink(link("https://example.org/a"));
       },
       1,
       [&] {
         EXPECT_EQ(clipboard.url, QUrl(QStringLiteral("https://example.org/a")));
         EXPECT_TRUE(clipboard.image.isNull());
       }},
      {"text copied in another program while a picture decodes",
       [&] {
         actions.copyImage(large);
         clipboard.copyElsewhere(QStringLiteral("from the editor"));
       },
       1,
       [&] {
         EXPECT_EQ(clipboard.text, QStringLiteral("from the editor"));
         EXPECT_TRUE(clipboard.image.isNull());
       }},
      {"a later picture that does not decode",
       [&] {
         // The broken picture is the latest request, so it overtakes the small one even though it
         // then puts nothing on the clipboard. What remains is the link from before the row.
         actions.copyImage(small);
         actions.copyImage(brokenPath);
       },
       2,
       [&] {
         EXPECT_EQ(clipboard.url, before);
         EXPECT_TRUE(clipboard.image.isNull());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives every row the same starting point, so no row sees what the one before it left on the
    // clipboard.
    actions.copyLink(link("https://example.org/before"));
    // Listens before the first copy is asked for, so no ending is missed, and starts each row from
    // zero.
    CopiesEnded ended(actions);
    c.copies();
    // Checking earlier could pass too soon: the overtaken picture might still be decoding and
    // overwrite the clipboard afterwards.
    ASSERT_TRUE(ended.reach(c.pictures));
    c.check();
  }
}

TEST_F(AttachmentActionsTest, APictureThatDoesNotDecodeLeavesTheClipboardAlone) {
  actions.copyLink(link("https://example.org/kept"));
  const fs::path broken = profile.home() / "broken.png";
  makeFile(broken);
  CopiesEnded ended(actions);
  actions.copyImage(QString::fromStdString(broken.string()));
  // The clipboard is meant to stay unchanged, so the signal is the only sign that the attempt is
  // over.
  ASSERT_TRUE(ended.reach(1));
  EXPECT_EQ(clipboard.url, QUrl(QStringLiteral("https://example.org/kept")));
}

TEST_F(AttachmentActionsTest, AnAnswerArrivingAfterTheActionsAreGoneOpensNothing) {
  std::function<void(bool)> later;
  // A separate instance, so that it can be destroyed while the clipboard, opener and clock it was
  // given live on. Its question keeps the reply instead of answering, like a dialog still on
  // screen.
  auto asking = std::make_unique<AttachmentActions>(
      clipboard, opener, clock, [&later](const QUrl&, std::function<void(bool)> reply) { later = std::move(reply); },
      home());
  asking->open(link("vscode://file/home/ana/project"));
  ASSERT_TRUE(later);
  EXPECT_TRUE(opener.openedUrls.empty());
  asking.reset();
  // The stored reply outlives the object that made it, so it must notice that its owner is gone
  // and do nothing with the yes.
  later(true);
  EXPECT_TRUE(opener.openedUrls.empty());
}

}  // namespace
}  // namespace talvo::mac
