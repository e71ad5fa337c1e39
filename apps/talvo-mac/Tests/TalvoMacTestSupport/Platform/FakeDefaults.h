/*
 * Keeps settings in memory for tests; null and undefined are not stored, so writing either removes
 * the key.
 */
#pragma once
#include "TalvoMac/Platform/Defaults.h"

namespace talvo::mac {

class FakeDefaults final : public Defaults {
  Q_OBJECT
 public:
  using Defaults::Defaults;
  std::optional<QJsonValue> value(const QString& key) const override;
  void setValue(const QString& key, const QJsonValue& value) override;

 private:
  std::map<QString, QJsonValue> values_;
};

}  // namespace talvo::mac
