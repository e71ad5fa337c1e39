#pragma once
// The errors of the backend client. Each carries one user-facing sentence.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <QLocale>
#include <QNetworkReply>

#include "TalvoPlatform/Text.h"
#include "TalvoPlatform/UserFacingError.h"

namespace talvo::kit {

/// A backend answer whose status lies outside 200-299; statusCode is 0 when
/// the answer was not an HTTP answer at all. 401 and 403 mean the link is gone.
class TalvoHTTPError : public platform::UserFacingError {
 public:
  explicit TalvoHTTPError(std::int64_t statusCode)
      : UserFacingError("Talvo returned HTTP " + std::to_string(statusCode) + "."), statusCode_(statusCode) {}

  std::int64_t statusCode() const { return statusCode_; }

  friend bool operator==(const TalvoHTTPError& a, const TalvoHTTPError& b) { return a.statusCode_ == b.statusCode_; }

 private:
  std::int64_t statusCode_;
};

/// No request URL could be formed (or a value for the path was refused);
/// nothing was sent.
class TalvoBadURLError : public platform::UserFacingError {
 public:
  TalvoBadURLError() : UserFacingError("The request address is not valid.") {}
};

/// The transfer itself failed (no connection, host not found, time-out, TLS,
/// cancellation); the request may have reached the backend.
class TalvoNetworkError : public platform::UserFacingError {
 public:
  /// Qt's texts ("Connection refused") are made whole sentences.
  TalvoNetworkError(QNetworkReply::NetworkError code, const std::string& message)
      : UserFacingError(platform::asSentence(message)), code_(code) {}

  QNetworkReply::NetworkError code() const { return code_; }

 private:
  QNetworkReply::NetworkError code_;
};

/// A blob whose bytes are not the ones its digest names: cut on the way (a
/// reply that ends early can look whole) or another file. `subject` says what
/// the blob is to the user.
class TalvoBlobDigestMismatchError : public platform::UserFacingError {
 public:
  static constexpr std::string_view attachment = "The attachment";
  static constexpr std::string_view replyAudio = "The reply's audio";

  explicit TalvoBlobDigestMismatchError(std::string_view subject)
      : UserFacingError(std::string(subject) + " arrived with other bytes than its digest.") {}
};

/// A download refused for its size, as announced or as it arrived.
class TalvoBlobTooLargeError : public platform::UserFacingError {
 public:
  explicit TalvoBlobTooLargeError(std::int64_t limitBytes)
      : UserFacingError("Attachments larger than " +
                        QLocale::c().formattedDataSize(limitBytes, 0, QLocale::DataSizeTraditionalFormat).toStdString() +
                        " are not downloaded.") {}
};

}  // namespace talvo::kit
