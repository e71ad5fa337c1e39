#pragma once
// Whether a screen reader runs: AT-SPI's ScreenReaderEnabled on the session
// bus, which the desktop sets while its reader is on. The accessibility bridge
// alone (an on-screen keyboard, the accessibility switch) does not set it.
#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace talvo::mac {

class ScreenReaderStatus : public QObject {
  Q_OBJECT
 public:
  explicit ScreenReaderStatus(QObject* parent = nullptr);

  /// No reader until the bus says otherwise.
  bool running() const { return running_; }
  void setRunning(bool running);

  /// Reads the property on `bus` and follows its changes, never waiting for
  /// the bus; once, later calls do nothing.
  void follow(const QDBusConnection& bus);

 Q_SIGNALS:
  void changed();

 private Q_SLOTS:
  void propertiesChanged(const QString& interface, const QVariantMap& changedProperties,
                         const QStringList& invalidated);

 private:
  bool running_ = false;
  bool following_ = false;
};

}  // namespace talvo::mac
