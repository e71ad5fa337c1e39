#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "PrivateBus.h"
#include "QtPrinting.h"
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

// The return value means "opened now", so a link that goes to the question gives false just as a
// refused one does. What tells the two apart is `asked`: the mailto link lands there and the file
// link does not.
TEST(OpenLink, WebLinksOpenOtherSchemesAreHandedToTheQuestionAndFilesNever) {
  FakeOpener opener;
  std::vector<QUrl> asked;
  const auto ask = [&asked](const QUrl& url) { asked.push_back(url); };
  EXPECT_TRUE(openLink(opener, QUrl(QStringLiteral("https://talvo.io")), ask));
  EXPECT_TRUE(asked.empty());
  // Opened only once the question is answered, by whoever asks.
  EXPECT_FALSE(openLink(opener, QUrl(QStringLiteral("mailto:a@b.c")), ask));
  EXPECT_FALSE(openLink(opener, QUrl(QStringLiteral("file:///etc/passwd")), ask));
  // With an empty function there is nobody to ask, so the link is dropped without a call. That is
  // why `asked` holds one mailto entry below although two mailto links were tried.
  EXPECT_FALSE(openLink(opener, QUrl(QStringLiteral("mailto:a@b.c")), {}));
  EXPECT_EQ(asked, (std::vector<QUrl>{QUrl(QStringLiteral("mailto:a@b.c"))}));
  EXPECT_EQ(opener.openedUrls, (std::vector<QUrl>{QUrl(QStringLiteral("https://talvo.io"))}));
}

class DesktopOpenerTest : public testing::AppTest {};

/// Files on a private bus: it takes every ShowItems call and answers only when told.
class SilentFileManager : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  // Returning false leaves any other method unhandled. For ShowItems, the delayed reply keeps
  // QtDBus from answering by itself, and the message is kept because a reply can only be built
  // from the call it belongs to.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != QStringLiteral("ShowItems")) return false;
    message.setDelayedReply(true);
    calls.push_back(message);
    connection_ = connection;
    return true;
  }
  // Replies to the latest call, so at least one must have arrived: before that `calls` is empty
  // and `connection_` is unset.
  void answer(bool ok) {
    const QDBusMessage& call = calls.back();
    connection_->send(ok ? call.createReply()
                         : call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                                 QStringLiteral("no")));
  }
  std::vector<QDBusMessage> calls;

 private:
  // Optional because QDBusConnection has no default constructor; the first ShowItems call fills
  // it.
  std::optional<QDBusConnection> connection_;
};

// One file manager serves all cases, so `calls` and `opened` grow across them and each case
// compares against a running count. The folder is the fallback: it opens on an error reply and on
// a timeout, but not after a good reply. Over the four cases `folders` goes 0, 1, 2, 2, because in
// the last one the fallback itself fails and the callback runs instead.
TEST_F(DesktopOpenerTest, FilesThatHangNeverHoldTheWindowAndTheFolderOpensWithoutAGoodAnswer) {
  testing::PrivateBus bus(profile.runtimeDir() / "files");
  ASSERT_TRUE(bus.isRunning());
  QDBusConnection peer = bus.connection();
  SilentFileManager files;
  ASSERT_TRUE(peer.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &files));
  ASSERT_TRUE(peer.registerService(QStringLiteral("org.freedesktop.FileManager1")));
  // A second connection, so that the opener's call really crosses the bus to `peer`, which owns
  // the file manager's name.
  const QDBusConnection client = QDBusConnection::connectToBus(bus.address(), QStringLiteral("opener-client"));
  const auto item = profile.home() / "clip.mp4";
  std::ofstream(item) << "x";
  const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(profile.home().string()));

  const struct {
    const char* name;
    std::optional<bool> answer;  // none: Files never answers
    bool folderOpens;
    bool noFolderProgram = false;
  } cases[] = {{"shown", true, false},
               {"refused", false, true},
               {"no answer in time", std::nullopt, true},
               {"refused, and nothing opens the folder", false, false, true}};
  // Answers arrive in order: once a later case's folder opened, an earlier answer was handled too.
  std::vector<QUrl> opened;
  std::size_t folders = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<DesktopOpener> opener;
    // The timeout is 60 seconds where an answer will be sent, so that it cannot fire first and
    // pass for that answer. It is 200 ms in the case that has none, where running out is the
    // point.
    opener.emplace(
        client,
        [&opened, refuse = c.noFolderProgram](const QUrl& url, const Opener::Failed&) {
          // Returning false without recording the URL plays a desktop with no program for folders,
          // so `opened` stays at two entries.
          if (refuse) return false;
          opened.push_back(url);
          return true;
        },
        c.answer ? 60'000 : 200);
    // Calls from earlier cases stay in the list, so this case's call is the one that brings it to
    // before + 1.
    const std::size_t before = files.calls.size();
    int told = 0;
    EXPECT_TRUE(opener->revealFile(item, [&told] { ++told; }));
    // Files gets the call while this thread goes on; nothing opens meanwhile.
    ASSERT_TRUE(kit::testing::waitUntil([&] { return files.calls.size() == before + 1; }));
    EXPECT_EQ(files.calls.back().arguments().at(0).toStringList(),
              QStringList{QUrl::fromLocalFile(QString::fromStdString(item.string())).toString()});
    EXPECT_EQ(opened.size(), folders);
    // The opener may be gone before the answer.
    opener.reset();
    if (c.answer) files.answer(*c.answer);
    if (c.folderOpens) {
      ++folders;
      ASSERT_TRUE(kit::testing::waitUntil([&] { return opened.size() == folders; }));
    }
    // Neither Files nor the folder: the caller hears that nothing opened.
    if (c.noFolderProgram) {
      ASSERT_TRUE(kit::testing::waitUntil([&] { return told == 1; }));
    } else {
      EXPECT_EQ(told, 0);
    }
  }
  EXPECT_EQ(opened, (std::vector<QUrl>{folder, folder}));
  // `files` is destroyed before `peer` and `bus`, so it is taken off the connection while it still
  // exists.
  peer.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
  // PrivateBus closes only the connection it named itself; this one was opened here and stays
  // registered under its name until closed.
  QDBusConnection::disconnectFromBus(QStringLiteral("opener-client"));
}

// The program's exit counts as a failure only within the grace time. In the last case the script
// sleeps 300 ms against a grace of 100 ms, so its exit code 4 comes too late and nobody is told,
// while the same code within 60 seconds is reported.
TEST_F(DesktopOpenerTest, TheDesktopsOpenerGivingUpSoonIsToldAndOneStillRunningHasOpened) {
  const auto script = profile.home() / "xdg-open";
  const auto argument = profile.home() / "argument";
  // The space in the query shows that the program receives the encoded form, ending in "v=2%200",
  // as one argument.
  const QUrl page(QStringLiteral("https://talvo.io/mac/download?v=2 0"));
  // Counts the processes parented to the application; zero means that the run has ended and been
  // cleaned up. PrivateBus's processes have no parent and so do not count.
  const auto runs = [] { return QCoreApplication::instance()->findChildren<QProcess*>().size(); };
  const struct {
    const char* name;
    const char* body;
    int graceMs;
    bool told;
  } cases[] = {
      {"opened", "exit 0", 60'000, false},
      {"no program for the type", "exit 3", 60'000, true},
      {"the action failed", "exit 4", 60'000, true},
      {"killed", "kill -9 $$", 60'000, true},
      // A handler it waits on, closed later with a failure code, had opened it.
      {"still running after the grace", "sleep 0.3; exit 4", 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a script that never ran could pass on the argument left by the case before.
    std::filesystem::remove(argument);
    // printf adds no newline, so the file can be compared with the URL byte for byte. The stream
    // is a temporary and closes at the end of the statement, so the script is complete before it
    // is run.
    std::ofstream(script) << "#!/bin/sh\nprintf %s \"$1\" > \"" << argument.string() << "\"\n" << c.body << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const QString program = QString::fromStdString(script.string());
    int told = 0;
    DesktopOpener opener(std::nullopt, [&](const QUrl& url, Opener::Failed failed) {
      return runDesktopOpener(program, url, c.graceMs, std::move(failed));
    });
    EXPECT_TRUE(opener.openUrl(page, [&told] { ++told; }));
    ASSERT_TRUE(kit::testing::waitUntil([&] { return runs() == 0; }));
    EXPECT_EQ(told, c.told ? 1 : 0);
    std::ifstream written(argument);
    const std::string handed((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_EQ(handed, page.toEncoded().toStdString());
  }

  // A program that cannot run at all: refused now, or told later; never both.
  int told = 0;
  const bool handed =
      runDesktopOpener(QString::fromStdString((profile.home() / "missing-opener").string()), page, 60'000, [&told] { ++told; });
  ASSERT_TRUE(kit::testing::waitUntil([&] { return runs() == 0; }));
  EXPECT_EQ(told, handed ? 1 : 0);
}

// Both calls must give false straight away, before a program or the bus is involved, so no failure
// callback is passed.
TEST_F(DesktopOpenerTest, AMissingFileIsNotHandedToTheDesktop) {
  DesktopOpener opener;
  EXPECT_FALSE(opener.openFile(profile.home() / "missing.png"));
  EXPECT_FALSE(opener.revealFile(profile.home() / "missing.png"));
}

}  // namespace
}  // namespace talvo::mac
