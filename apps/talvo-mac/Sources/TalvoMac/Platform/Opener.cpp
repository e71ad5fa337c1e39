#include "TalvoMac/Platform/Opener.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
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

QString nothingOpenedSentence(const QString& target) {
  return QStringLiteral("Nothing could open “") + target + QStringLiteral("”.");
}

bool openLink(Opener& opener, const QUrl& url, const std::function<void(const QUrl&)>& ask) {
  switch (linkRule(url)) {
    case LinkRule::open: return opener.openUrl(url);
    case LinkRule::confirm:
      if (ask) ask(url);
      return false;
    case LinkRule::refuse: return false;
  }
  return false;
}

namespace {

QUrl localFileUrl(const fs::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())); }

bool openExisting(const DesktopOpener::OpenUrl& openUrl, const fs::path& path) {
  // xdg-open reports success for a missing file; look first.
  std::error_code error;
  if (!fs::exists(path, error)) return false;
  return openUrl(localFileUrl(path));
}

}  // namespace

DesktopOpener::DesktopOpener(std::optional<QDBusConnection> bus, OpenUrl openUrl, int revealTimeoutMs)
    : bus_(std::move(bus)),
      openUrl_(openUrl ? std::move(openUrl) : OpenUrl([](const QUrl& url) { return QDesktopServices::openUrl(url); })),
      revealTimeoutMs_(revealTimeoutMs) {}

bool DesktopOpener::openUrl(const QUrl& url) { return openUrl_(url); }

bool DesktopOpener::openFile(const fs::path& path) { return openExisting(openUrl_, path); }

bool DesktopOpener::revealFile(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{localFileUrl(path).toString()} << QString();
  // Copies only: the opener may be gone by the time Files answers.
  if (!bus_) bus_ = QDBusConnection::sessionBus();
  auto* watcher = new QDBusPendingCallWatcher(bus_->asyncCall(call, revealTimeoutMs_));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [watcher, openUrl = openUrl_, folder = path.parent_path()] {
                     watcher->deleteLater();
                     if (watcher->isError()) openExisting(openUrl, folder);
                   });
  return true;
}

}  // namespace talvo::mac
