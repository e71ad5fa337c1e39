/*
 * Stores each setting as compact JSON text in an INI file. Reads go from the typed getters through
 * the virtual value(), which parses the text back, and the getter then checks the JSON type before
 * converting. Writes compare with the value read back, save or remove, sync and then announce the
 * change.
 */
#include "TalvoMac/Platform/Defaults.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStandardPaths>

namespace talvo::mac {

Defaults::~Defaults() = default;

std::optional<bool> Defaults::boolValue(const QString& key) const {
  const auto stored = value(key);
  // Checked first because toBool() would turn a stored string or number into false, hiding the
  // mismatch from the caller.
  if (!stored || !stored->isBool()) return std::nullopt;
  return stored->toBool();
}

std::optional<QString> Defaults::stringValue(const QString& key) const {
  const auto stored = value(key);
  if (!stored || !stored->isString()) return std::nullopt;
  return stored->toString();
}

std::optional<double> Defaults::doubleValue(const QString& key) const {
  const auto stored = value(key);
  if (!stored || !stored->isDouble()) return std::nullopt;
  return stored->toDouble();
}

std::optional<QJsonObject> Defaults::objectValue(const QString& key) const {
  const auto stored = value(key);
  if (!stored || !stored->isObject()) return std::nullopt;
  return stored->toObject();
}

QString FileDefaults::standardPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/talvo/io.talvo.mac.conf");
}

FileDefaults::FileDefaults(const QString& path, QObject* parent)
    : Defaults(parent), settings_(std::make_unique<QSettings>(path, QSettings::IniFormat)) {}

FileDefaults::~FileDefaults() = default;

namespace {

// A top-level JSON value as text: wrapped in an array, which every JSON version parses.
QString toJsonText(const QJsonValue& value) {
  // The value true becomes [true], and cutting the first and last byte leaves true; compact output
  // adds no whitespace outside the brackets.
  const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

std::optional<QJsonValue> fromJsonText(const QString& text) {
  QJsonParseError error{};
  const QJsonDocument document =
      QJsonDocument::fromJson(QByteArray("[") + text.toUtf8() + QByteArray("]"), &error);
  // Text such as 1,2 parses as an array of two and empty text as an array of none; both count as
  // unreadable.
  if (error.error != QJsonParseError::NoError || document.array().size() != 1) return std::nullopt;
  return document.array().first();
}

}  // namespace

std::optional<QJsonValue> FileDefaults::value(const QString& key) const {
  const QVariant stored = settings_->value(key);
  if (!stored.isValid() || stored.typeId() != QMetaType::QString) return std::nullopt;
  return fromJsonText(stored.toString());
}

void FileDefaults::setValue(const QString& key, const QJsonValue& value) {
  // An absent key compares as null, so removing a missing key neither writes nor signals.
  if (this->value(key).value_or(QJsonValue()) == value) return;
  if (value.isNull() || value.isUndefined()) {
    settings_->remove(key);
  } else {
    QDir().mkpath(QFileInfo(settings_->fileName()).absolutePath());
    settings_->setValue(key, toJsonText(value));
  }
  // Written at once: the runtime and a second app instance read the same file.
  settings_->sync();
  Q_EMIT changed(key);
}

}  // namespace talvo::mac
