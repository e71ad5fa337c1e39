/*
 * Checks the three strings of the account link and converts them to environment variables, JSON
 * and a URL. Trimming happens only while checking and when building the URL; the JSON and the
 * environment carry the strings as they are. There are two levels of acceptance: isComplete() asks
 * only that the backend URL parses, while tokenBaseURL() also applies the rules for carrying a
 * token.
 */
#include "TalvoMac/App/Credentials.h"

#include <utility>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Text.h"

namespace talvo::mac {

namespace {

QString fromStd(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

bool Credentials::isComplete() const { return backendURLParses() && !userID.empty() && !token.empty(); }

bool Credentials::backendURLParses() const {
  const std::string url = platform::trimWhitespace(backendURL);
  return !url.empty() && QUrl(fromStd(url), QUrl::StrictMode).isValid();
}

std::map<std::string, std::string> Credentials::hostEnvironment(const std::string& hostID) const {
  return {
      {"TALVO_BACKEND_URL", backendURL},
      {"TALVO_USER_ID", userID},
      {"TALVO_AUTH_TOKEN", token},
      {"TALVO_AUTH_HEADER", "Bearer " + token},
      {"TALVO_HOST_ID", hostID},
  };
}

std::optional<QUrl> Credentials::tokenBaseURL() const {
  const std::string trimmed = platform::trimWhitespace(backendURL);
  if (trimmed.empty()) return std::nullopt;
  // The runtime's own rule, on the form the runtime stores, so that a link
  // the app accepts also works for context actions.
  try {
    // Slashes are trimmed for this check alone; the URL returned below is built from the text that
    // still has them.
    runtime::RuntimeConnection::validateBackendURL(runtime::trimSlashes(trimmed));
  } catch (const runtime::RuntimeFailure&) {
    return std::nullopt;
  }
  QUrl url(fromStd(trimmed), QUrl::StrictMode);
  // Both rules must accept the URL: the runtime's on the text, then the backend client's on the
  // parsed form.
  if (!kit::TalvoBackend::isAcceptedBaseURL(url)) return std::nullopt;
  return url;
}

QUrl Credentials::requireTokenBaseURL() const {
  if (auto url = tokenBaseURL()) return *url;
  throw platform::UserFacingError(std::string(insecureBackendSentence));
}

QByteArray Credentials::toJson() const {
  const platform::Json json = {{"backendURL", backendURL}, {"userID", userID}, {"token", token}};
  return QByteArray::fromStdString(platform::dumpJson(json));
}

std::optional<Credentials> Credentials::fromJson(const QByteArray& bytes) {
  const auto json = platform::tryParseJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (!json || !json->is_object()) return std::nullopt;
  try {
    // A missing key or a value that is not a string throws, so a partly readable link is never
    // returned.
    return Credentials{platform::strict::requiredString(*json, "backendURL"),
                       platform::strict::requiredString(*json, "userID"),
                       platform::strict::requiredString(*json, "token")};
  } catch (const platform::JsonError&) {
    return std::nullopt;
  }
}

// The base class is initialised before the members, so the message is still intact when the
// sentence is built and is moved only afterwards. Without a message, code -25299 reads "Could not
// save to keyring: -25299".
CredentialError::CredentialError(int code, std::string message)
    : platform::UserFacingError("Could not save to keyring: " + (message.empty() ? std::to_string(code) : message)),
      code_(code),
      message_(std::move(message)) {}

}  // namespace talvo::mac
