#include "TalvoMac/Platform/ComputerName.h"

#include <utility>

#include <QDBusMessage>
#include <QDBusVariant>
#include <QSysInfo>

namespace talvo::mac::ComputerName {

namespace {

std::function<QString()>& installed() {
  static std::function<QString()> provider;
  return provider;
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
      const QString pretty = reply.arguments().constFirst().value<QDBusVariant>().variant().toString();
      if (!pretty.trimmed().isEmpty()) return pretty;
    }
  }
  return QSysInfo::machineHostName();
}

QString current() {
  if (const auto& provider = installed()) return provider();
  return lookUp(QDBusConnection::systemBus());
}

void install(std::function<QString()> provider) { installed() = std::move(provider); }

}  // namespace talvo::mac::ComputerName
