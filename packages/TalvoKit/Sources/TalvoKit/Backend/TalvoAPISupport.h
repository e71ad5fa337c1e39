#pragma once
// Small helpers shared by the TalvoAPI call files.
#include <string_view>

#include <QByteArray>

#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Text.h"

namespace talvo::kit::api {

inline QByteArray bytes(std::string_view text) {
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

/// Parses an answer body (depth-limited); throws platform::JsonError.
inline platform::Json parseBody(const QByteArray& body) {
  return platform::parseJson(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
}

inline QByteArray jsonBody(const platform::Json& value) { return bytes(platform::dumpJson(value)); }

/// Throws TalvoBlobDigestMismatchError naming `subject` unless `blob` hashes
/// to `sha256` (either case).
inline void checkBlobDigest(const QByteArray& blob, std::string_view sha256, std::string_view subject) {
  if (platform::sha256Hex(std::string_view(blob.constData(), static_cast<std::size_t>(blob.size()))) !=
      platform::toLower(sha256)) {
    throw TalvoBlobDigestMismatchError(subject);
  }
}

inline constexpr const char* kJSONContentType = "application/json";

}  // namespace talvo::kit::api
