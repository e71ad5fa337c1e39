/*
 * Answers secret requests from a map, checking the set failure before touching any item.
 */
#include "TalvoMacTestSupport/Platform/FakeSecretStore.h"

namespace talvo::mac {

SecretResult FakeSecretStore::read(const QString& service, const QString& account) {
  if (failure_) return *failure_;
  const auto it = items_.find({service, account});
  if (it == items_.end()) return SecretResult::notFound();
  return SecretResult::ok(it->second);
}

SecretResult FakeSecretStore::update(const QString& service, const QString& account, const QByteArray& value) {
  if (failure_) return *failure_;
  const auto it = items_.find({service, account});
  // An update does not create an item; the caller has to fall back to add().
  if (it == items_.end()) return SecretResult::notFound();
  it->second = value;
  return SecretResult::ok();
}

SecretResult FakeSecretStore::add(const QString& service, const QString& account, const QByteArray& value) {
  if (failure_) return *failure_;
  // emplace leaves an existing entry alone, so a second add for the same pair reports a duplicate
  // and the first value stays.
  if (!items_.emplace(std::pair(service, account), value).second) return SecretResult::duplicate();
  return SecretResult::ok();
}

}  // namespace talvo::mac
