#pragma once
// The user's app settings under dotted keys ("talvo.host.keepAlive"). Values are
// JSON, so a bool stays a bool; a value of the wrong type reads as absent.
#include <map>
#include <memory>
#include <optional>

#include <QJsonValue>
#include <QObject>
#include <QString>

class QSettings;

namespace talvo::mac {

class Defaults : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~Defaults() override;

  /// The stored value; nothing when absent or unreadable.
  virtual std::optional<QJsonValue> value(const QString& key) const = 0;
  /// Stores `value` (null removes the key); emits changed(key) when it differs.
  virtual void setValue(const QString& key, const QJsonValue& value) = 0;
  void remove(const QString& key) { setValue(key, QJsonValue()); }

  std::optional<bool> boolValue(const QString& key) const;
  std::optional<QString> stringValue(const QString& key) const;
  std::optional<double> doubleValue(const QString& key) const;
  std::optional<QJsonObject> objectValue(const QString& key) const;

 Q_SIGNALS:
  void changed(const QString& key);
};

/// $XDG_CONFIG_HOME/talvo/io.talvo.mac.conf (INI; each value is JSON text).
class FileDefaults final : public Defaults {
  Q_OBJECT
 public:
  /// The standard file of the current user.
  static QString standardPath();
  explicit FileDefaults(const QString& path = standardPath(), QObject* parent = nullptr);
  ~FileDefaults() override;

  std::optional<QJsonValue> value(const QString& key) const override;
  void setValue(const QString& key, const QJsonValue& value) override;

 private:
  std::unique_ptr<QSettings> settings_;
};

}  // namespace talvo::mac
