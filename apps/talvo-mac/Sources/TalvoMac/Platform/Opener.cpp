#include "TalvoMac/Platform/Opener.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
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

bool openExisting(const DesktopOpener::OpenUrl& openUrl, const fs::path& path, Opener::Failed failed) {
  // Not every opener says when a file is missing; look first.
  std::error_code error;
  if (!fs::exists(path, error)) return false;
  return openUrl(localFileUrl(path), std::move(failed));
}

// An opener that ends with a failure code sooner than this found nothing to
// hand the item to; one running longer waits on the program it started.
constexpr int kOpenerGraceMs = 5000;

bool openOnDesktop(const QUrl& url, Opener::Failed failed) {
  const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  // Without xdg-open Qt looks for a browser of its own and says when there is none.
  if (program.isEmpty()) return QDesktopServices::openUrl(url);
  return runDesktopOpener(program, url, kOpenerGraceMs, std::move(failed));
}

}  // namespace

bool runDesktopOpener(const QString& program, const QUrl& url, int graceMs, Opener::Failed failed) {
  auto* process = new QProcess(QCoreApplication::instance());
  process->setProgram(program);
  process->setArguments({QString::fromUtf8(url.toEncoded())});
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  QElapsedTimer running;
  running.start();
  QObject::connect(process, &QProcess::finished, process,
                   [process, running, graceMs, failed](int code, QProcess::ExitStatus status) {
                     process->deleteLater();
                     const bool fault = status != QProcess::NormalExit || code != 0;
                     if (fault && running.elapsed() < graceMs && failed) failed();
                   });
  // Quit does not wait on it: whatever it started lives on without it.
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, process, [process] {
    process->kill();
    process->waitForFinished(1000);
  });
  process->start();
  if (process->state() == QProcess::NotRunning) {
    delete process;
    return false;
  }
  // Connected only now: a start refused at once is the false above, not a later failure.
  QObject::connect(process, &QProcess::errorOccurred, process, [process, failed](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    process->deleteLater();
    if (failed) failed();
  });
  return true;
}

DesktopOpener::DesktopOpener(std::optional<QDBusConnection> bus, OpenUrl openUrl, int revealTimeoutMs)
    : bus_(std::move(bus)), openUrl_(openUrl ? std::move(openUrl) : OpenUrl(openOnDesktop)), revealTimeoutMs_(revealTimeoutMs) {}

bool DesktopOpener::openUrl(const QUrl& url, Failed failed) { return openUrl_(url, std::move(failed)); }

std::chrono::milliseconds DesktopOpener::lateFailureWindow() const { return std::chrono::milliseconds(kOpenerGraceMs); }

bool DesktopOpener::openFile(const fs::path& path, Failed failed) {
  return openExisting(openUrl_, path, std::move(failed));
}

bool DesktopOpener::revealFile(const fs::path& path, Failed failed) {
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
                   [watcher, openUrl = openUrl_, folder = path.parent_path(), failed] {
                     watcher->deleteLater();
                     if (!watcher->isError()) return;
                     if (!openExisting(openUrl, folder, failed) && failed) failed();
                   });
  return true;
}

}  // namespace talvo::mac
