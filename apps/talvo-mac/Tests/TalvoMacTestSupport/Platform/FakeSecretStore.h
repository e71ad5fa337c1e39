/*
 * Stands in for a secret store, with items that tests can inspect directly.
 */
#pragma once
#include "TalvoMac/Platform/SecretStore.h"

namespace talvo::mac {

/// In memory; `failWith` makes every call answer that error (a locked keyring).
class FakeSecretStore final : public SecretStore {
 public:
  SecretResult read(const QString& service, const QString& account) override;
  SecretResult update(const QString& service, const QString& account, const QByteArray& value) override;
  SecretResult add(const QString& service, const QString& account, const QByteArray& value) override;

  // The error stays until replaced; passing nullopt brings normal answers back, with the stored
  // items unchanged.
  void failWith(std::optional<SecretResult> error) { failure_ = std::move(error); }
  const std::map<std::pair<QString, QString>, QByteArray>& items() const { return items_; }

 private:
  // Keyed by service, then account, so one account name can hold separate secrets under two
  // services.
  std::map<std::pair<QString, QString>, QByteArray> items_;
  std::optional<SecretResult> failure_;
};

}  // namespace talvo::mac
