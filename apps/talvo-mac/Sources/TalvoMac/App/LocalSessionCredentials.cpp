/*
 * Builds a complete account link from a command-line sign-in, or gives nothing so that the caller
 * can try another source. load() reads session.json, drops an expired session, finds the token in
 * the keyring or in a file beside the session, and fills in the backend URL and user ID from the
 * session, the environment and the defaults, in that order. Files, keyring and time come in as
 * arguments, so the result depends on nothing else.
 */
#include "TalvoMac/App/LocalSessionCredentials.h"

#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoPlatform/Iso8601.h"
#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Text.h"

namespace talvo::mac {

namespace {

namespace lenient = platform::lenient;

// Only the caller's own home is expanded: with home /home/u, "~/auth" becomes /home/u/auth, since
// substr(1) keeps the slash, while "~other/auth" stays as it is.
std::string expandTilde(const std::string& path, const std::string& home) {
  if (path == "~") return home;
  if (path.starts_with("~/")) return home + path.substr(1);
  return path;
}

// Times with a fraction are tried first, then whole seconds. A missing or unparseable time gives
// nothing, and load() then applies no expiry.
std::optional<platform::TimePoint> expiry(const platform::Json& session) {
  const auto text = lenient::string(session, "expires_at");
  if (!text) return std::nullopt;
  if (auto parsed = platform::parseIso8601WithFraction(*text)) return parsed;
  return platform::parseIso8601WholeSeconds(*text);
}

std::optional<std::string> tokenStoreKind(const platform::Json& session) {
  const platform::Json* store = lenient::object(session, "token_store");
  if (!store) return std::nullopt;
  const auto kind = lenient::string(*store, "kind");
  if (!kind) return std::nullopt;
  return platform::trimWhitespace(*kind);
}

/// The trimmed value when that leaves something.
std::optional<std::string> nonBlank(const platform::Json& session, std::string_view key) {
  const auto value = lenient::string(session, key);
  if (!value) return std::nullopt;
  std::string trimmed = platform::trimWhitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Presence alone decides, so a variable set to empty text still wins over the default; the
// isComplete() check at the end of load() then refuses the link.
std::optional<std::string> firstOf(std::optional<std::string> first, std::optional<std::string> second) {
  return first ? first : second;
}

}  // namespace

std::optional<std::string> environmentValue(const CredentialEnvironment& environment, std::string_view name) {
  const auto it = environment.find(std::string(name));
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

std::optional<Credentials> LocalSessionCredentials::load(const CredentialEnvironment& environment,
                                                         const std::string& home, const ReadData& readData,
                                                         const FileExists& fileExists,
                                                         const ReadKeychain& readKeychain, platform::TimePoint now,
                                                         std::string_view developerUserID) {
  const std::string directory =
      expandTilde(environmentValue(environment, "TALVO_AUTH_DIR").value_or(home + "/.talvo/auth"), home);

  // Starts as an empty object, so without a readable session file the lookups below find no keys
  // and the environment and defaults supply the values.
  platform::Json session = platform::Json::object();
  if (const auto bytes = readData(directory + "/session.json")) {
    if (auto parsed = platform::tryParseJson(*bytes); parsed && parsed->is_object()) session = std::move(*parsed);
  }

  // Checked before the token is looked up, so an expired session never causes a keyring prompt. A
  // session expiring exactly now counts as expired.
  if (const auto expires = expiry(session); expires && *expires <= now) return std::nullopt;

  const std::string tokenFile = directory + "/local-session-token";
  const auto fromFile = [&]() -> std::optional<std::string> {
    auto bytes = readData(tokenFile);
    if (!bytes || !platform::isValidUtf8(*bytes)) return std::nullopt;
    return bytes;
  };
  const auto kind = tokenStoreKind(session);
  std::optional<std::string> token;
  // A named store is the only one asked: when it has no token, the other is not tried.
  if (kind == "keychain") {
    token = readKeychain();
  } else if (kind == "file") {
    token = fromFile();
  } else {
    // For a missing or unknown kind, the existence of the file decides. A file that exists but
    // cannot be read gives no token, and the keyring is not asked.
    token = fileExists(tokenFile) ? fromFile() : readKeychain();
  }
  if (!token) return std::nullopt;
  std::string trimmedToken = platform::trimWhitespace(*token);
  if (trimmedToken.empty()) return std::nullopt;

  std::string backendURL = firstOf(nonBlank(session, "backend_url"), environmentValue(environment, "TALVO_BACKEND_URL"))
                               .value_or(std::string(kit::TalvoBackend::defaultBackendURL));
  std::string userID = firstOf(nonBlank(session, "user_id"), environmentValue(environment, "TALVO_USER_ID"))
                           .value_or(std::string(developerUserID));

  Credentials credentials{std::move(backendURL), std::move(userID), std::move(trimmedToken)};
  // Catches what the steps above let through, such as a backend URL that does not parse or an
  // empty user ID, so callers never get a partial link.
  if (!credentials.isComplete()) return std::nullopt;
  return credentials;
}

}  // namespace talvo::mac
