/*
 * Keeps one flag in step with a desktop property read over D-Bus. Following a bus subscribes to
 * the property's change signal, then asks for its current value; the answer and later signals both
 * end in the same setter, which tells listeners. Nothing blocks: both arrive through the event
 * loop.
 */
#include "TalvoMac/Shell/ScreenReaderStatus.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

namespace talvo::mac {

namespace {

const QString kService = QStringLiteral("org.a11y.Bus");
const QString kPath = QStringLiteral("/org/a11y/bus");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kStatus = QStringLiteral("org.a11y.Status");
const QString kProperty = QStringLiteral("ScreenReaderEnabled");

}  // namespace

ScreenReaderStatus::ScreenReaderStatus(QObject* parent) : QObject(parent) {}

void ScreenReaderStatus::setRunning(bool running) {
  // The first answer and a signal may carry the same value; listeners hear only real flips.
  if (running_ == running) return;
  running_ = running;
  Q_EMIT changed();
}

void ScreenReaderStatus::follow(const QDBusConnection& bus) {
  // A disconnected bus leaves the flag unset, so a later call can still succeed.
  if (following_ || !bus.isConnected()) return;
  following_ = true;
  QDBusConnection connection = bus;
  // Any sender: naming the service would have the connection look its owner up, waiting for the bus.
  connection.connect(QString(), kPath, kProperties, QStringLiteral("PropertiesChanged"), this,
                     SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
  // Asked after subscribing, so no change falls between the two.
  QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, kProperties, QStringLiteral("Get"));
  get << kStatus << kProperty;
  auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(get, 5000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
    watcher->deleteLater();
    // The bus keeps one sender's messages in order: a change signalled before this answer came is in it.
    const QDBusMessage reply = watcher->reply();
    // An error or a 5 s timeout keeps the current state.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
    setRunning(qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toBool());
  });
}

void ScreenReaderStatus::propertiesChanged(const QString& interface, const QVariantMap& changedProperties,
                                           const QStringList&) {
  // The subscription matches the path, not which interface's properties changed.
  if (interface != kStatus) return;
  const auto found = changedProperties.find(kProperty);
  if (found != changedProperties.end()) setRunning(found->toBool());
}

}  // namespace talvo::mac
