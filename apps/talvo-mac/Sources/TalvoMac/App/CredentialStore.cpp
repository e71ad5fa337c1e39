/*
 * Reads and writes the account link and the host ID through one process-wide SecretStore, and
 * finds a link elsewhere when none is stored. load() asks the keyring first; without an item it
 * goes to fallbackCredentials(), which tries the command-line sign-in and ends at the developer
 * token file. Keyring results become return values or, through fail(), a CredentialError: load()
 * turns that error into an unlinked result, while hostID() and writeKeychain() let it reach the
 * caller. The only state shared between calls is the installed store, so install() has to run
 * before the first keyring call to take effect for it.
 */
#include "TalvoMac/App/CredentialStore.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <QDir>

#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/System/RuntimeLock.h"
#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoMac/Platform/SecretStore.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Text.h"

#ifndef TALVO_DEVELOPER_USER_ID
#define TALVO_DEVELOPER_USER_ID ""
#endif

namespace talvo::mac {

namespace {

// Guards the installedStore pointer, not the keyring calls: those run on a copy of the pointer
// after the lock is released, so a call waiting on a prompt does not block install() or secrets().
std::mutex storeMutex;
std::shared_ptr<SecretStore> installedStore;

QString qString(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Call this only with a result that is not ok: there is no success case, so it would throw for one
// too. Absent and duplicate items get fixed codes that callers can test; other failures keep the
// store's own code and message.
[[noreturn]] void fail(const SecretResult& result) {
  switch (result.status) {
    case SecretResult::Status::notFound:
      throw CredentialError(CredentialError::itemNotFound);
    case SecretResult::Status::duplicate:
      throw CredentialError(CredentialError::duplicateItem);
    default:
      throw CredentialError(result.code, result.message.toStdString());
  }
}

std::string home() { return QDir::homePath().toStdString(); }

// Refuses what is not a regular file, so a pipe put in place cannot hang the app.
std::optional<std::string> readFile(const std::string& path) {
  // A thrown failure becomes no value, because the credential lookups treat an unreadable file
  // like an absent one and carry on without it.
  try {
    return runtime::RuntimeFiles::readData(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The user ID and token stay empty, so isComplete() is false for this result.
Credentials unlinked() { return {std::string(kit::TalvoBackend::defaultBackendURL), {}, {}}; }

/// The stored host ID, nothing without one; a stored value that is not a UUID is a decode failure.
std::optional<std::string> readHostID(SecretStore& store) {
  const SecretResult result = store.read(qString(CredentialStore::macService), qString(CredentialStore::hostIDAccount));
  if (result.status == SecretResult::Status::notFound) return std::nullopt;
  if (result.status != SecretResult::Status::ok) fail(result);
  const std::string text = result.value.toStdString();
  // A damaged value throws instead of counting as missing; otherwise hostID() would try to create
  // a second ID for a computer that already has an item.
  if (!platform::isValidUtf8(text) || !platform::isUuid(text)) throw CredentialError(CredentialError::decode);
  return text;
}

/// The Secret Service cannot add an item only when it is absent, so the
/// first creation of the ID is serialised between our processes.
std::unique_ptr<runtime::RuntimeLock> lockHostID() {
  const std::filesystem::path directory = std::filesystem::path(home()) / ".talvo" / "mac-runtime";
  try {
    // The directory comes first because the lock file lives in it.
    runtime::RuntimeFiles::directory(directory.string());
    return std::make_unique<runtime::RuntimeLock>((directory / "host-id.lock").string(), std::chrono::seconds(1));
  } catch (const runtime::RuntimeFailure&) {
    throw CredentialError(0, "Another Talvo process is creating this computer’s ID.");
  } catch (const std::exception&) {
    throw CredentialError(0, "Cannot open " + (directory / "host-id.lock").string() + ".");
  }
}

}  // namespace

// Callers that already hold the previous store keep it alive and finish on it; later calls to
// secrets() get the new one.
void CredentialStore::install(std::shared_ptr<SecretStore> store) {
  const std::lock_guard lock(storeMutex);
  installedStore = std::move(store);
}

std::shared_ptr<SecretStore> CredentialStore::secrets() {
  const std::lock_guard lock(storeMutex);
  // Created under the lock, so two first callers on different threads share one store.
  if (!installedStore) installedStore = std::make_shared<LiveSecretStore>();
  return installedStore;
}

std::string_view CredentialStore::developerUserID() { return TALVO_DEVELOPER_USER_ID; }

std::optional<QByteArray> CredentialStore::readKeychain(const QString& service, const QString& account) {
  const SecretResult result = secrets()->read(service, account);
  // An absent item is an ordinary answer here, which lets load() tell "never linked" from a
  // keyring that failed.
  if (result.status == SecretResult::Status::notFound) return std::nullopt;
  if (result.status != SecretResult::Status::ok) fail(result);
  return result.value;
}

void CredentialStore::writeKeychain(const QByteArray& bytes, const QString& account) {
  const auto store = secrets();
  const QString service = qString(macService);
  SecretResult result = store->update(service, account, bytes);
  // Add runs only after update found nothing. If another process adds the item between the two
  // calls, the duplicate status reaches the caller as duplicateItem.
  if (result.status == SecretResult::Status::notFound) result = store->add(service, account, bytes);
  if (result.status != SecretResult::Status::ok) fail(result);
}

Credentials CredentialStore::load() {
  std::optional<QByteArray> bytes;
  try {
    bytes = readKeychain(qString(macService), qString(credentialsAccount));
  } catch (const CredentialError&) {
    // A failing keyring skips the fallback, so a stored link that cannot be read is not replaced
    // by the account of another sign-in.
    return unlinked();
  }
  if (!bytes) return fallbackCredentials();
  return Credentials::fromJson(*bytes).value_or(unlinked());
}

std::string CredentialStore::hostID() {
  const auto store = secrets();
  // Once the ID exists, this read answers without touching the lock file.
  if (auto id = readHostID(*store)) return *id;
  // Held until the function returns, so it covers both the second read and the add.
  const auto lock = lockHostID();
  // A duplicate means another caller added it meanwhile: read theirs.
  constexpr int maxDuplicates = 3;
  // With maxDuplicates at 3, up to three adds may meet a duplicate, and each is followed by
  // another read. If the fourth read still finds nothing, the loop ends with duplicateItem instead
  // of spinning.
  for (int duplicates = 0;;) {
    // Read again under the lock: another process may have stored its ID between the first read and
    // the moment the lock was obtained.
    if (auto id = readHostID(*store)) return *id;
    if (duplicates == maxDuplicates) throw CredentialError(CredentialError::duplicateItem);
    const std::string fresh = platform::makeUuid();
    const SecretResult added =
        store->add(qString(macService), qString(hostIDAccount), QByteArray::fromStdString(fresh));
    // The fresh ID is handed out only once it is stored, so no caller works with an ID that the
    // next call would not return.
    if (added.status == SecretResult::Status::ok) return fresh;
    if (added.status != SecretResult::Status::duplicate) fail(added);
    ++duplicates;
  }
}

Credentials CredentialStore::fallbackCredentials() {
  const CredentialEnvironment environment = processEnvironment();
  // The error_code overload gives false on a failed lookup instead of throwing, which load()
  // relies on to never fail.
  const auto fileExists = [](const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
  };
  // Missing, undecodable and failed reads all give no token, so the sign-in is passed over and the
  // developer token file gets its turn.
  const auto readToken = []() -> std::optional<std::string> {
    try {
      const auto bytes = readKeychain(qString(authService), qString(localSessionAccount));
      if (!bytes) return std::nullopt;
      std::string text = bytes->toStdString();
      if (!platform::isValidUtf8(text)) return std::nullopt;
      return text;
    } catch (const CredentialError&) {
      return std::nullopt;
    }
  };
  if (auto signedIn = LocalSessionCredentials::load(environment, home(), readFile, fileExists, readToken,
                                                    std::chrono::system_clock::now(), developerUserID())) {
    return *signedIn;
  }
  return harnessCredentials(environment, home(), developerUserID(), readFile);
}

Credentials CredentialStore::harnessCredentials() {
  return harnessCredentials(processEnvironment(), home(), developerUserID(), readFile);
}

Credentials CredentialStore::harnessCredentials(const CredentialEnvironment& environment, const std::string& home,
                                               std::string_view developerUserID,
                                               const LocalSessionCredentials::ReadData& readData) {
  const std::optional<std::string> namedUser = environmentValue(environment, "TALVO_USER_ID");
  Credentials credentials{
      environmentValue(environment, "TALVO_BACKEND_URL").value_or(std::string(kit::TalvoBackend::defaultBackendURL)),
      namedUser.value_or(std::string(developerUserID)), {}};
  // Without a named user there is no file to read: no built-in identity.
  if (!namedUser && developerUserID.empty()) return credentials;
  // With home /home/u and user dev1 the file is /home/u/.talvo-tokens/dev1.token, unless
  // TALVO_TOKEN_DIR names another directory.
  const std::string directory = environmentValue(environment, "TALVO_TOKEN_DIR").value_or(home + "/.talvo-tokens");
  // Unreadable or not UTF-8: no token, so the link stays incomplete.
  if (const auto text = readData(directory + "/" + credentials.userID + ".token"); text && platform::isValidUtf8(*text)) {
    credentials.token = platform::trimWhitespace(*text);
  }
  return credentials;
}

CredentialEnvironment CredentialStore::processEnvironment() {
  CredentialEnvironment environment;
  for (const char* name : {"TALVO_AUTH_DIR", "TALVO_TOKEN_DIR", "TALVO_USER_ID", "TALVO_BACKEND_URL"}) {
    // An unset variable is left out, but one set to empty text is kept, and environmentValue()
    // then returns that empty text rather than letting a default apply.
    if (const char* value = std::getenv(name)) environment.emplace(name, value);
  }
  return environment;
}

}  // namespace talvo::mac
