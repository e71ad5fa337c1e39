/*
 * Checks SystemClipboard against the application's real QClipboard. Each copy returns a token, and
 * the tests put other content on the clipboard, directly or through the same object, to see that
 * an old token neither counts as ours nor clears what replaced it.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QSignalBlocker>

#include <gtest/gtest.h>

#include "QtPrinting.h"
#include "TalvoMac/Platform/Clipboard.h"

namespace talvo::mac {
namespace {

TEST(SystemClipboard, AConcealedCopyIsMarkedAndClearedOnlyWhileItIsStillOurs) {
  SystemClipboard clipboard;
  const auto token = clipboard.setText(QStringLiteral("sk-secret"), true);
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->text(), QStringLiteral("sk-secret"));
  // Two markers for two worlds: this type is a convention among macOS clipboard tools, the next a
  // hint for KDE's.
  EXPECT_TRUE(data->hasFormat(QStringLiteral("org.nspasteboard.ConcealedType")));
  EXPECT_EQ(data->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArrayLiteral("secret"));
  EXPECT_TRUE(clipboard.isStillOurs(token));
  clipboard.clearIfOurs(token);
  EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());

  const auto second = clipboard.setText(QStringLiteral("sk-other"), true);
  // Set past the wrapper, as another program's copy would be.
  QGuiApplication::clipboard()->setText(QStringLiteral("copied elsewhere"));
  EXPECT_FALSE(clipboard.isStillOurs(second));
  clipboard.clearIfOurs(second);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("copied elsewhere"));
}

TEST(SystemClipboard, AnotherCopyWeNeverHeardOfIsLeftAlone) {
  SystemClipboard clipboard;
  const auto token = clipboard.setText(QStringLiteral("sk-secret"), true);
  {
    // No change notice reaches the app, as for a window in the background.
    const QSignalBlocker unheard(QGuiApplication::clipboard());
    QGuiApplication::clipboard()->setText(QStringLiteral("copied elsewhere"));
  }
  // With the signals blocked, a flag kept up to date by change signals would still say ours, so
  // the answer has to come from the clipboard itself.
  EXPECT_FALSE(clipboard.isStillOurs(token));
  clipboard.clearIfOurs(token);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("copied elsewhere"));
}

TEST(SystemClipboard, APlainCopyCarriesNoMarkerAndALaterCopyOfOursSupersedes) {
  SystemClipboard clipboard;
  const auto secret = clipboard.setText(QStringLiteral("sk-secret"), true);
  const auto plain = clipboard.setText(QStringLiteral("hello"), false);
  EXPECT_FALSE(QGuiApplication::clipboard()->mimeData()->hasFormat(QStringLiteral("org.nspasteboard.ConcealedType")));
  // Both copies are ours, but the first token stands only for the first copy, so clearing with it
  // must leave the second.
  clipboard.clearIfOurs(secret);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("hello"));
  EXPECT_TRUE(clipboard.isStillOurs(plain));
  clipboard.setUrl(QUrl(QStringLiteral("https://talvo.io/a")));
  EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->urls(), QList<QUrl>{QUrl(QStringLiteral("https://talvo.io/a"))});
}

}  // namespace
}  // namespace talvo::mac
