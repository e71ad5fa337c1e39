#pragma once
// Secrets in the user's keyring (Secret Service), found by their "service" and
// "account" attributes alone, whatever schema wrote them. Synchronous.
#include <map>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QString>

namespace talvo::mac {

struct SecretResult {
  enum class Status { ok, notFound, duplicate, error };
  Status status = Status::ok;
  /// The secret, for a successful read.
  QByteArray value;
  /// For `error`: the service's error code and message.
  int code = 0;
  QString message;

  static SecretResult ok(QByteArray value = {}) { return {Status::ok, std::move(value), 0, {}}; }
  static SecretResult notFound() { return {Status::notFound, {}, 0, {}}; }
  static SecretResult duplicate() { return {Status::duplicate, {}, 0, {}}; }
  static SecretResult error(int code, QString message) { return {Status::error, {}, code, std::move(message)}; }
  bool operator==(const SecretResult&) const = default;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  /// ok with the value, notFound, or error.
  virtual SecretResult read(const QString& service, const QString& account) = 0;
  /// Replaces the value of an existing item: ok, notFound, or error.
  virtual SecretResult update(const QString& service, const QString& account, const QByteArray& value) = 0;
  /// Creates an item: ok, duplicate when one exists, or error.
  virtual SecretResult add(const QString& service, const QString& account, const QByteArray& value) = 0;
};

/// The user's default keyring through libsecret.
class LiveSecretStore final : public SecretStore {
 public:
  /// Loads the keyring library without touching the keyring, so a first read
  /// that follows pays only for the keyring itself.
  static void loadLibrary();

  SecretResult read(const QString& service, const QString& account) override;
  SecretResult update(const QString& service, const QString& account, const QByteArray& value) override;
  SecretResult add(const QString& service, const QString& account, const QByteArray& value) override;
};

}  // namespace talvo::mac
