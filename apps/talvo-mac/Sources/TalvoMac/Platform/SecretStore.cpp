#include "TalvoMac/Platform/SecretStore.h"

#include <libsecret/secret.h>

#include <memory>

namespace talvo::mac {

namespace {

// Matches on the two attributes only, so items other tools wrote are found too.
const SecretSchema* talvoSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "io.talvo.mac.Secret";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "account";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

struct AttributesDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, AttributesDeleter>;

Attributes attributesFor(const QString& service, const QString& account) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("service"), g_strdup(service.toUtf8().constData()));
  g_hash_table_insert(table, g_strdup("account"), g_strdup(account.toUtf8().constData()));
  return Attributes(table);
}

SecretResult fromError(GError* error) {
  SecretResult result = SecretResult::error(error->code, QString::fromUtf8(error->message));
  g_error_free(error);
  return result;
}

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
  SecretItem* first() const { return items ? static_cast<SecretItem*>(items->data) : nullptr; }
};

// Finds the items carrying both attributes, unlocked and with their secrets.
SecretResult search(const QString& service, const QString& account, ItemList& found) {
  const Attributes attributes = attributesFor(service, account);
  GError* error = nullptr;
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  found.items = secret_service_search_sync(nullptr, talvoSchema(), attributes.get(), flags, nullptr, &error);
  if (error) return fromError(error);
  return SecretResult::ok();
}

struct ValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueDeleter>;

Value valueOf(const QByteArray& bytes) {
  return Value(secret_value_new(bytes.constData(), bytes.size(), "text/plain"));
}

const SecretResult lockedItem = SecretResult::error(0, QStringLiteral("The keyring item is locked."));

}  // namespace

SecretResult LiveSecretStore::read(const QString& service, const QString& account) {
  ItemList found;
  if (SecretResult searched = search(service, account, found); searched.status != SecretResult::Status::ok) {
    return searched;
  }
  SecretItem* item = found.first();
  if (!item) return SecretResult::notFound();
  const Value secret(secret_item_get_secret(item));
  if (!secret) return lockedItem;
  gsize length = 0;
  const gchar* data = secret_value_get(secret.get(), &length);
  return SecretResult::ok(QByteArray(data, static_cast<qsizetype>(length)));
}

SecretResult LiveSecretStore::update(const QString& service, const QString& account, const QByteArray& value) {
  ItemList found;
  if (SecretResult searched = search(service, account, found); searched.status != SecretResult::Status::ok) {
    return searched;
  }
  SecretItem* item = found.first();
  if (!item) return SecretResult::notFound();
  GError* error = nullptr;
  if (!secret_item_set_secret_sync(item, valueOf(value).get(), nullptr, &error)) {
    return error ? fromError(error) : lockedItem;
  }
  return SecretResult::ok();
}

SecretResult LiveSecretStore::add(const QString& service, const QString& account, const QByteArray& value) {
  ItemList found;
  if (SecretResult searched = search(service, account, found); searched.status != SecretResult::Status::ok) {
    return searched;
  }
  if (found.first()) return SecretResult::duplicate();
  const Attributes attributes = attributesFor(service, account);
  const QByteArray label = (service + QLatin1Char(' ') + account).toUtf8();
  GError* error = nullptr;
  if (!secret_password_storev_binary_sync(talvoSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                          label.constData(), valueOf(value).get(), nullptr, &error)) {
    return error ? fromError(error) : SecretResult::error(0, QStringLiteral("The keyring refused the item."));
  }
  return SecretResult::ok();
}

SecretResult FakeSecretStore::read(const QString& service, const QString& account) {
  if (failure_) return *failure_;
  const auto it = items_.find({service, account});
  if (it == items_.end()) return SecretResult::notFound();
  return SecretResult::ok(it->second);
}

SecretResult FakeSecretStore::update(const QString& service, const QString& account, const QByteArray& value) {
  if (failure_) return *failure_;
  const auto it = items_.find({service, account});
  if (it == items_.end()) return SecretResult::notFound();
  it->second = value;
  return SecretResult::ok();
}

SecretResult FakeSecretStore::add(const QString& service, const QString& account, const QByteArray& value) {
  if (failure_) return *failure_;
  if (!items_.emplace(std::pair(service, account), value).second) return SecretResult::duplicate();
  return SecretResult::ok();
}

}  // namespace talvo::mac
