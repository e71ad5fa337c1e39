#pragma once
// The account link and this computer's host ID in the user's keyring.
// Synchronous: a locked keyring may prompt, and the caller waits meanwhile.
// Nothing is kept in memory; every call reads or writes the keyring.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QString>

#include "TalvoMac/App/Credentials.h"
#include "TalvoMac/App/LocalSessionCredentials.h"

namespace talvo::mac {

class SecretStore;

namespace CredentialStore {

/// Our own items.
inline constexpr std::string_view macService = "io.talvo.mac";
/// A command-line sign-in's token, read only.
inline constexpr std::string_view authService = "io.talvo.auth";
inline constexpr std::string_view credentialsAccount = "credentials";
inline constexpr std::string_view hostIDAccount = "host-id";
inline constexpr std::string_view localSessionAccount = "local-session";

/// The keyring every call uses: set once at start-up (tests install a double).
/// Without one, the user's keyring.
void install(std::shared_ptr<SecretStore> store);
std::shared_ptr<SecretStore> secrets();

/// The built-in developer user, a build setting; empty (nobody) unless configured.
std::string_view developerUserID();

/// The item's bytes, or nothing when there is no item. Throws CredentialError.
std::optional<QByteArray> readKeychain(const QString& service, const QString& account);
/// Replaces the value of our item, creating it when missing. Throws CredentialError.
void writeKeychain(const QByteArray& bytes, const QString& account);

/// The stored link as stored, even with empty fields. Without an item, the
/// command-line sign-in or the developer token file; an unreadable or
/// undecodable item gives the default backend URL and nothing else. Never fails.
Credentials load();

/// This computer's permanent ID, made on first use and never replaced: the
/// stored text as it is when it is a UUID. Throws CredentialError.
std::string hostID();

/// The command-line sign-in when it gives a complete link, else harnessCredentials().
Credentials fallbackCredentials();
/// The developer token file of TALVO_USER_ID (or the developer user); may be incomplete.
Credentials harnessCredentials();
/// The same, from the given variables, home directory, developer user and file reader.
Credentials harnessCredentials(const CredentialEnvironment& environment, const std::string& home,
                               std::string_view developerUserID, const LocalSessionCredentials::ReadData& readData);

/// TALVO_AUTH_DIR, TALVO_TOKEN_DIR, TALVO_USER_ID and TALVO_BACKEND_URL when set.
CredentialEnvironment processEnvironment();

}  // namespace CredentialStore

}  // namespace talvo::mac
