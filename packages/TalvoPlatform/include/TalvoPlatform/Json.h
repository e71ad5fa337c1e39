#pragma once
// Two ways of reading JSON:
// - strict (our own files and typed API answers): required keys, exact types,
//   unknown keys ignored, optional keys absent or null read as absent;
//   failures throw JsonError with a description.
// - lenient (hook, transcript and ledger payloads): a wrong type is absent.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TalvoPlatform/Time.h"
#include "TalvoPlatform/UserFacingError.h"

namespace talvo::platform {

using Json = nlohmann::json;  // std::map objects: keys come out sorted

class JsonError : public UserFacingError {
 public:
  using UserFacingError::UserFacingError;
};

inline constexpr int kDefaultJsonDepthLimit = 512;

/// Parses a whole document; throws JsonError on bad syntax or nesting deeper than maxDepth.
Json parseJson(std::string_view text, int maxDepth = kDefaultJsonDepthLimit);
/// Like parseJson, but returns nullopt instead of throwing.
std::optional<Json> tryParseJson(std::string_view text, int maxDepth = kDefaultJsonDepthLimit);

/// Compact form; pretty form with 2-space indent. Keys are sorted either way.
std::string dumpJson(const Json& value);
std::string dumpPrettyJson(const Json& value);

namespace strict {
/// The document must be an object.
const Json& object(const Json& value, std::string_view what = "document");

std::string requiredString(const Json& object, std::string_view key);
bool requiredBool(const Json& object, std::string_view key);
std::int64_t requiredInt(const Json& object, std::string_view key);
double requiredDouble(const Json& object, std::string_view key);
/// Seconds since 2001; a number outside the decodable dates is a JsonError.
TimePoint requiredDate(const Json& object, std::string_view key);
/// A date value on its own (an array element); `key` names it in errors.
TimePoint date(const Json& value, std::string_view key);
const Json& requiredObject(const Json& object, std::string_view key);
const Json& requiredArray(const Json& object, std::string_view key);

std::optional<std::string> optionalString(const Json& object, std::string_view key);
std::optional<bool> optionalBool(const Json& object, std::string_view key);
std::optional<std::int64_t> optionalInt(const Json& object, std::string_view key);
std::optional<double> optionalDouble(const Json& object, std::string_view key);
std::optional<TimePoint> optionalDate(const Json& object, std::string_view key);
}  // namespace strict

namespace lenient {
/// Every reader returns nullopt when the value is not an object, the key is
/// absent, or the value has another type.
std::optional<std::string> string(const Json& object, std::string_view key);
/// true/false, and the integers 0 and 1.
std::optional<bool> flag(const Json& object, std::string_view key);
/// Integral numbers only (3 and 3.0, not 3.5).
std::optional<std::int64_t> integer(const Json& object, std::string_view key);
std::optional<double> number(const Json& object, std::string_view key);
const Json* object(const Json& object, std::string_view key);
const Json* array(const Json& object, std::string_view key);
}  // namespace lenient

/// Writes an optional only when present (optional keys are never written as null).
template <class T>
void setIfPresent(Json& object, std::string_view key, const std::optional<T>& value) {
  if (value) object[std::string(key)] = *value;
}

}  // namespace talvo::platform
