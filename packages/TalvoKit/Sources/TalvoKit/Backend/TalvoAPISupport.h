#pragma once
// Small helpers shared by the TalvoAPI call files.
#include <string_view>

#include <QByteArray>

#include "TalvoPlatform/Json.h"

namespace talvo::kit::api {

inline QByteArray bytes(std::string_view text) {
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

/// Parses an answer body (depth-limited); throws platform::JsonError.
inline platform::Json parseBody(const QByteArray& body) {
  return platform::parseJson(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
}

inline QByteArray jsonBody(const platform::Json& value) { return bytes(platform::dumpJson(value)); }

inline constexpr const char* kJSONContentType = "application/json";

}  // namespace talvo::kit::api
