/*
 * Finds the computer's name without making the caller of current() wait. An installed provider
 * wins; otherwise resolved() starts one pooled lookup and keeps its future, and current() reads
 * that future or falls back to the host name until it finishes. The mutex covers the lookup
 * function and the future together, so simultaneous first calls start a single lookup.
 */
#include "TalvoMac/Platform/ComputerName.h"

#include <mutex>
#include <optional>
#include <utility>

#include <QDBusMessage>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QDBusVariant>
#include <QSysInfo>

namespace talvo::mac::ComputerName {

namespace {

std::function<QString()>& installed() {
  static std::function<QString()> provider;
  return provider;
}

struct LookedUpName {
  std::mutex mutex;
  std::function<QString()> lookUp;
  std::optional<QFuture<QString>> future;
};

LookedUpName& lookedUp() {
  static LookedUpName name;
  return name;
}

}  // namespace

QString lookUp(const QDBusConnection& bus, int timeoutMs) {
  if (bus.isConnected()) {
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.hostname1"), QStringLiteral("/org/freedesktop/hostname1"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.hostname1") << QStringLiteral("PrettyHostname");
    const QDBusMessage reply = bus.call(get, QDBus::Block, timeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
      // Properties.Get wraps its answer in a variant; a reply of another shape turns into an empty
      // string here and falls through to the host name.
      const QString pretty = reply.arguments().constFirst().value<QDBusVariant>().variant().toString();
      if (!pretty.trimmed().isEmpty()) return pretty;
    }
  }
  return QSysInfo::machineHostName();
}

QString current() {
  if (const auto& provider = installed()) return provider();
  const QFuture<QString> name = resolved();
  // result() would block on an unfinished future, so isFinished() is asked first.
  return name.isFinished() ? name.result() : QSysInfo::machineHostName();
}

QFuture<QString> resolved() {
  if (const auto& provider = installed()) return QtFuture::makeReadyFuture(provider());
  LookedUpName& name = lookedUp();
  const std::lock_guard lock(name.mutex);
  if (!name.future) {
    std::function<QString()> job = name.lookUp;
    if (!job) job = [] { return lookUp(QDBusConnection::systemBus()); };
    // hostname1 may take up to a second to answer: never on the GUI thread.
    name.future = QtConcurrent::run(QThreadPool::globalInstance(), std::move(job));
  }
  return *name.future;
}

void install(std::function<QString()> provider) { installed() = std::move(provider); }

void replaceLookUp(std::function<QString()> lookUpOnce) {
  LookedUpName& name = lookedUp();
  const std::lock_guard lock(name.mutex);
  name.lookUp = std::move(lookUpOnce);
  // Futures already handed out still deliver the old lookup's answer; only the next resolved()
  // starts the new one.
  name.future.reset();
}

}  // namespace talvo::mac::ComputerName
