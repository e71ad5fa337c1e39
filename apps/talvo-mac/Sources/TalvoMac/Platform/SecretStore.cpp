/*
 * Reads, replaces and creates keyring items through libsecret, whose functions are reached by
 * pointers resolved at run time. read, update and add share one shape: get the loaded library or
 * give up, set up a JobCancellable, search by service and account, then act on the first item
 * found. Each call blocks its thread, possibly on an unlock prompt, until the keyring answers or
 * the job is asked to stop. Failures come back as a SecretResult, with GLib errors copied and
 * freed on the way.
 */
#include "TalvoMac/Platform/SecretStore.h"

#include <libsecret/secret.h>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "TalvoMac/Platform/JobStop.h"
#include "TalvoPlatform/LoadedLibrary.h"

namespace talvo::mac {

namespace {

// libsecret is loaded on the first keyring call: it and the GIO stack behind it
// would otherwise be mapped before the app's first window.
#define TALVO_SECRET_FUNCTIONS(X)                                                                           \
  X(secret_service_search_sync) X(secret_item_get_secret) X(secret_item_set_secret_sync) X(secret_value_new) \
  X(secret_value_get) X(secret_value_unref) X(secret_password_storev_binary_sync) X(g_object_unref)          \
  X(g_cancellable_new) X(g_cancellable_cancel)

// Table of function pointers, one member per name in TALVO_SECRET_FUNCTIONS, each with the name
// and type of the function it stands for. A name added to that list is declared and resolved here
// without further edits.
struct SecretLibrary {
#define TALVO_SECRET_MEMBER(name) decltype(&::name) name = nullptr;
  TALVO_SECRET_FUNCTIONS(TALVO_SECRET_MEMBER)
#undef TALVO_SECRET_MEMBER

  /// Null when the library is missing; stays loaded for the process, never
  /// freed, since a keyring call left behind at quit may still use it.
  static const SecretLibrary* get() {
    // Initialised once, even when threads race for it. A null result is kept too, so a missing
    // library is not looked for again.
    static const SecretLibrary* loaded =
        platform::loadFunctions<SecretLibrary>("libsecret-1.so.0", [](void* library, SecretLibrary& f) {
          // One name that does not resolve makes the whole table incomplete; the && then skips the
          // rest.
          bool complete = true;
#define TALVO_SECRET_RESOLVE(name) complete = complete && platform::resolveSymbol(library, #name, f.name);
          TALVO_SECRET_FUNCTIONS(TALVO_SECRET_RESOLVE)
#undef TALVO_SECRET_RESOLVE
          return complete;
        }).release();
    return loaded;
  }
};

const SecretResult missingLibrary = SecretResult::error(0, QStringLiteral("The keyring library isn’t installed."));

// Matches on the two attributes only, so items other tools wrote are found too.
const SecretSchema* talvoSchema() {
  static const SecretSchema schema = [] {
    // Zeroed first: the null name in the entry after "account" is what ends the attribute list.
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

// Builds the table that both searching and storing use. The table frees its keys and values with
// g_free, so even the literal keys have to be copied by g_strdup.
Attributes attributesFor(const QString& service, const QString& account) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("service"), g_strdup(service.toUtf8().constData()));
  g_hash_table_insert(table, g_strdup("account"), g_strdup(account.toUtf8().constData()));
  return Attributes(table);
}

// Takes ownership of `error`, which must not be null: code and message are copied out before it is
// freed.
SecretResult fromError(GError* error) {
  SecretResult result = SecretResult::error(error->code, QString::fromUtf8(error->message));
  g_error_free(error);
  return result;
}

// Cancelled when the current job is asked to stop (the app quits), so a
// keyring that hangs or shows its unlock prompt does not hold the app open.
class JobCancellable {
 public:
  // onStop_ is declared last because its callback needs cancellable_. If a stop was already
  // requested, the callback runs right here and the search that follows starts out cancelled.
  explicit JobCancellable(const SecretLibrary* secret)
      : secret_(secret),
        cancellable_(secret->g_cancellable_new()),
        onStop_(std::in_place, currentJobStop(),
                [secret, cancellable = cancellable_] { secret->g_cancellable_cancel(cancellable); }) {}
  ~JobCancellable() {
    // Goes first: destroying the stop callback waits for one running on another thread, so the
    // cancellable is not released while it is being cancelled.
    onStop_.reset();
    secret_->g_object_unref(cancellable_);
  }
  JobCancellable(const JobCancellable&) = delete;
  JobCancellable& operator=(const JobCancellable&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  using OnStop = std::function<void()>;
  const SecretLibrary* secret_;
  GCancellable* cancellable_;
  std::optional<std::stop_callback<OnStop>> onStop_;
};

// Owns a search result: the list and its reference to each item are released at scope end, so what
// first() returns must not be used after that.
struct ItemList {
  const SecretLibrary* secret = nullptr;
  GList* items = nullptr;
  ~ItemList() {
    if (items) g_list_free_full(items, secret->g_object_unref);
  }
  SecretItem* first() const { return items ? static_cast<SecretItem*>(items->data) : nullptr; }
};

// Finds the items carrying both attributes, unlocked and with their secrets.
SecretResult search(const QString& service, const QString& account, ItemList& found, GCancellable* cancellable) {
  found.secret = SecretLibrary::get();
  const Attributes attributes = attributesFor(service, account);
  GError* error = nullptr;
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  found.items =
      found.secret->secret_service_search_sync(nullptr, talvoSchema(), attributes.get(), flags, cancellable, &error);
  // Finding nothing is not an error here; callers notice it by first() being null.
  if (error) return fromError(error);
  return SecretResult::ok();
}

struct ValueDeleter {
  void operator()(SecretValue* value) const { SecretLibrary::get()->secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueDeleter>;

Value valueOf(const QByteArray& bytes) {
  return Value(SecretLibrary::get()->secret_value_new(bytes.constData(), bytes.size(), "text/plain"));
}

const SecretResult lockedItem = SecretResult::error(0, QStringLiteral("The keyring item is locked."));

}  // namespace

void LiveSecretStore::loadLibrary() { SecretLibrary::get(); }

SecretResult LiveSecretStore::read(const QString& service, const QString& account) {
  const SecretLibrary* library = SecretLibrary::get();
  if (!library) return missingLibrary;
  const JobCancellable cancellable(library);
  ItemList found;
  if (SecretResult searched = search(service, account, found, cancellable.get());
      searched.status != SecretResult::Status::ok) {
    return searched;
  }
  SecretItem* item = found.first();
  if (!item) return SecretResult::notFound();
  // Null when the item stayed locked, for example after a dismissed unlock prompt.
  const Value secret(found.secret->secret_item_get_secret(item));
  if (!secret) return lockedItem;
  gsize length = 0;
  const gchar* data = found.secret->secret_value_get(secret.get(), &length);
  // Copied by explicit length before the Value and the ItemList go, so bytes after a NUL survive.
  return SecretResult::ok(QByteArray(data, static_cast<qsizetype>(length)));
}

SecretResult LiveSecretStore::update(const QString& service, const QString& account, const QByteArray& value) {
  const SecretLibrary* library = SecretLibrary::get();
  if (!library) return missingLibrary;
  const JobCancellable cancellable(library);
  ItemList found;
  if (SecretResult searched = search(service, account, found, cancellable.get());
      searched.status != SecretResult::Status::ok) {
    return searched;
  }
  SecretItem* item = found.first();
  if (!item) return SecretResult::notFound();
  GError* error = nullptr;
  if (!found.secret->secret_item_set_secret_sync(item, valueOf(value).get(), cancellable.get(), &error)) {
    return error ? fromError(error) : lockedItem;
  }
  return SecretResult::ok();
}

SecretResult LiveSecretStore::add(const QString& service, const QString& account, const QByteArray& value) {
  const SecretLibrary* library = SecretLibrary::get();
  if (!library) return missingLibrary;
  const JobCancellable cancellable(library);
  ItemList found;
  if (SecretResult searched = search(service, account, found, cancellable.get());
      searched.status != SecretResult::Status::ok) {
    return searched;
  }
  // A locked item counts too: it was found, even if its secret cannot be read. Without this check
  // the store below could overwrite an existing secret instead of reporting a duplicate.
  if (found.first()) return SecretResult::duplicate();
  const Attributes attributes = attributesFor(service, account);
  const QByteArray label = (service + QLatin1Char(' ') + account).toUtf8();
  GError* error = nullptr;
  if (!found.secret->secret_password_storev_binary_sync(talvoSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                        label.constData(), valueOf(value).get(), cancellable.get(),
                                                        &error)) {
    return error ? fromError(error) : SecretResult::error(0, QStringLiteral("The keyring refused the item."));
  }
  return SecretResult::ok();
}

}  // namespace talvo::mac
