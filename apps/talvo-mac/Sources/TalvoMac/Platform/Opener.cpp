#include "TalvoMac/Platform/Opener.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <system_error>

namespace talvo::mac {

namespace fs = std::filesystem;

LinkRule linkRule(const QUrl& url) {
  if (!url.isValid() || url.scheme().isEmpty()) return LinkRule::refuse;
  const QString scheme = url.scheme().toLower();
  if (scheme == QStringLiteral("file")) return LinkRule::refuse;
  if (scheme == QStringLiteral("https") || scheme == QStringLiteral("http")) {
    return url.host().isEmpty() ? LinkRule::refuse : LinkRule::open;
  }
  return LinkRule::confirm;
}

bool openLink(Opener& opener, const QUrl& url, const std::function<bool(const QUrl&)>& confirm) {
  switch (linkRule(url)) {
    case LinkRule::open: return opener.openUrl(url);
    case LinkRule::confirm: return confirm && confirm(url) && opener.openUrl(url);
    case LinkRule::refuse: return false;
  }
  return false;
}

bool DesktopOpener::openUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

bool DesktopOpener::openFile(const fs::path& path) {
  // xdg-open reports success for a missing file; look first.
  std::error_code error;
  if (!fs::exists(path, error)) return false;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path.string())));
}

bool DesktopOpener::revealFile(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(QString::fromStdString(path.string())).toString()} << QString();
  if (QDBusConnection::sessionBus().call(call, QDBus::Block, 3000).type() == QDBusMessage::ReplyMessage) return true;
  return openFile(path.parent_path());
}

}  // namespace talvo::mac
