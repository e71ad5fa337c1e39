/*
 * Reads and writes settings in an in-memory map, signalling only real changes.
 */
#include "TalvoMacTestSupport/Platform/FakeDefaults.h"

namespace talvo::mac {

std::optional<QJsonValue> FakeDefaults::value(const QString& key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void FakeDefaults::setValue(const QString& key, const QJsonValue& value) {
  // An absent key compares as JSON null, so writing null to it returns here without a signal.
  if (this->value(key).value_or(QJsonValue()) == value) return;
  if (value.isNull() || value.isUndefined()) {
    values_.erase(key);
  } else {
    values_[key] = value;
  }
  Q_EMIT changed(key);
}

}  // namespace talvo::mac
