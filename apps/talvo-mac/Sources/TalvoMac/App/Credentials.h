#pragma once
// The account link of this computer: backend URL, user ID and token, as the
// keyring stores them, and the environment that hands them to runtime processes.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QUrl>

#include "TalvoPlatform/UserFacingError.h"

namespace talvo::mac {

struct Credentials {
  std::string backendURL;
  std::string userID;
  std::string token;

  bool operator==(const Credentials&) const = default;

  /// Refused before anything carries the token to a backend URL that the
  /// runtime would not accept either.
  static constexpr std::string_view insecureBackendSentence =
      "The backend URL must use HTTPS, or HTTP to this computer.";

  /// Whether the link can be used at all: the trimmed backend URL parses as a
  /// URL, and neither user ID nor token is empty (spaces count as present).
  bool isComplete() const;
  /// Whether the trimmed backend URL parses as a URL (allowed or not).
  bool backendURLParses() const;

  /// Exactly TALVO_BACKEND_URL, TALVO_USER_ID, TALVO_AUTH_TOKEN,
  /// TALVO_AUTH_HEADER ("Bearer " + token) and TALVO_HOST_ID, untrimmed.
  std::map<std::string, std::string> hostEnvironment(const std::string& hostID) const;

  /// The trimmed backend URL when it may carry the token: https, or http to
  /// 127.0.0.1, localhost or [::1], as the runtime requires. None otherwise.
  std::optional<QUrl> tokenBaseURL() const;
  /// tokenBaseURL(), or a UserFacingError with insecureBackendSentence.
  QUrl requireTokenBaseURL() const;

  /// UTF-8 JSON {"backendURL", "userID", "token"}; nothing is trimmed.
  QByteArray toJson() const;
  /// All three keys must be strings; other keys are ignored. Nothing when the
  /// bytes are not such an object.
  static std::optional<Credentials> fromJson(const QByteArray& bytes);
};

/// A keyring call failed. Codes that steer behaviour keep their known numbers;
/// other failures carry the Secret Service's code and message.
class CredentialError : public platform::UserFacingError {
 public:
  static constexpr int itemNotFound = -25300;
  static constexpr int duplicateItem = -25299;
  static constexpr int decode = -26275;

  /// "Could not save to keyring: " + the message, or the code in decimal without one.
  CredentialError(int code, std::string message = {});

  int code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  int code_;
  std::string message_;
};

}  // namespace talvo::mac
