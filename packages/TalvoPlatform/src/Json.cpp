/*
 * Parses and writes JSON and reads typed values out of objects under two policies. The strict
 * readers throw JsonError for a value that does not fit, while the lenient ones answer with
 * nothing. Both rest on the same lookup and integer conversion, so they agree on what counts as an
 * integer. Parsing turns the library's exceptions into JsonError and limits nesting. Functions
 * that return a reference or pointer point into the caller's document, which must outlive the
 * result.
 */
#include "TalvoPlatform/Json.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace talvo::platform {

namespace {

// The parser callback sees each container before it is built, so a document
// nested too deeply fails here without ever being materialised.
class DepthLimit {
 public:
  explicit DepthLimit(int maxDepth) : maxDepth_(maxDepth) {}
  bool operator()(int depth, Json::parse_event_t event, Json&) const {
    // The root container arrives with depth 0, so a maxDepth of 2 accepts [[1]] and refuses
    // [[[1]]]. Returning false would merely drop the container and let the parse go on, which is
    // why this throws.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= maxDepth_) {
      throw JsonError("JSON is nested deeper than " + std::to_string(maxDepth_) + " levels");
    }
    return true;
  }

 private:
  int maxDepth_;
};

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

[[noreturn]] void throwMissing(std::string_view key) { throw JsonError("Missing key " + quoted(key)); }

[[noreturn]] void throwWrongType(std::string_view key) {
  throw JsonError("Key " + quoted(key) + " has the wrong type");
}

std::optional<std::int64_t> integralValue(const Json& value) {
  // is_number_integer is true for unsigned values as well, so those are set aside for the range
  // check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^63 is exactly representable; anything at or above it is out of range.
    constexpr double kLimit = 9223372036854775808.0;
    // Whole floats count as integers: 3.0 and 1e3 pass, 3.5 does not. -2^63 itself fits and is let
    // through, hence < on one side and >= on the other. Converting a double outside this range
    // would be undefined behaviour, so the test has to come before the cast.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -kLimit || d >= kLimit) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// Takes 0 and 1, also as 0.0 and 1.0, for false and true; another number, such as 2, gives
// nothing. The strict readers do not use this and want a real boolean.
std::optional<bool> flagValue(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) {
    const double d = value.get<double>();
    if (d == 0.0) return false;
    if (d == 1.0) return true;
  }
  return std::nullopt;
}

// The value of a key, or nullptr when absent.
const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json& requireObject(const Json& object) {
  if (!object.is_object()) throw JsonError("Expected a JSON object");
  return object;
}

// A key whose value is null counts as present here, so the type check that follows reports a wrong
// type and not a missing key.
const Json& requiredValue(const Json& object, std::string_view key) {
  const Json* value = find(requireObject(object), key);
  if (value == nullptr) throwMissing(key);
  return *value;
}

// Absent and null both read as nothing.
const Json* optionalValue(const Json& object, std::string_view key) {
  // The container itself must still be an object, or this throws; only the key may be missing. A
  // value of the wrong type is left for the reader to refuse.
  const Json* value = find(requireObject(object), key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

std::string readString(const Json& value, std::string_view key) {
  if (!value.is_string()) throwWrongType(key);
  return value.get<std::string>();
}

bool readBool(const Json& value, std::string_view key) {
  if (!value.is_boolean()) throwWrongType(key);
  return value.get<bool>();
}

std::int64_t readInt(const Json& value, std::string_view key) {
  const auto integral = integralValue(value);
  if (!integral) throwWrongType(key);
  return *integral;
}

// Integers are accepted too and converted; those beyond 2^53 may lose precision.
double readDouble(const Json& value, std::string_view key) {
  if (!value.is_number()) throwWrongType(key);
  return value.get<double>();
}

TimePoint readDate(const Json& value, std::string_view key) {
  try {
    // A range failure is rethrown as JsonError, so that the strict readers report a bad date as
    // they do other bad values, with its key named.
    return fromSecondsSinceReferenceDate(readDouble(value, key));
  } catch (const DateRangeError&) {
    throw JsonError("The date at " + quoted(key) + " is out of range.");
  }
}

}  // namespace

Json parseJson(std::string_view text, int maxDepth) {
  try {
    return Json::parse(text.begin(), text.end(), DepthLimit(maxDepth));
  } catch (const Json::parse_error& e) {
    // The library's own text is written for developers; the place is what helps.
    const std::size_t end = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
    const std::string_view before = text.substr(0, end);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t lineStart = before.rfind('\n');
    const std::size_t column = end - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
    throw JsonError("Not valid JSON at line " + std::to_string(line) + ", column " + std::to_string(column));
  } catch (const Json::exception&) {
    throw JsonError("Not valid JSON");
  }
}

// Nesting beyond maxDepth reads as nothing here, just like malformed text.
std::optional<Json> tryParseJson(std::string_view text, int maxDepth) {
  try {
    return parseJson(text, maxDepth);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

// Strings that are not valid UTF-8 are written with U+FFFD instead of failing.
std::string dumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dumpPrettyJson(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

namespace strict {

const Json& object(const Json& value, std::string_view what) {
  if (!value.is_object()) throw JsonError("The " + std::string(what) + " is not a JSON object");
  return value;
}

std::string requiredString(const Json& object, std::string_view key) {
  return readString(requiredValue(object, key), key);
}

bool requiredBool(const Json& object, std::string_view key) { return readBool(requiredValue(object, key), key); }

std::int64_t requiredInt(const Json& object, std::string_view key) { return readInt(requiredValue(object, key), key); }

double requiredDouble(const Json& object, std::string_view key) {
  return readDouble(requiredValue(object, key), key);
}

TimePoint requiredDate(const Json& object, std::string_view key) { return readDate(requiredValue(object, key), key); }

TimePoint date(const Json& value, std::string_view key) { return readDate(value, key); }

const Json& requiredObject(const Json& object, std::string_view key) {
  const Json& value = requiredValue(object, key);
  if (!value.is_object()) throwWrongType(key);
  return value;
}

const Json& requiredArray(const Json& object, std::string_view key) {
  const Json& value = requiredValue(object, key);
  if (!value.is_array()) throwWrongType(key);
  return value;
}

std::optional<std::string> optionalString(const Json& object, std::string_view key) {
  const Json* value = optionalValue(object, key);
  if (value == nullptr) return std::nullopt;
  return readString(*value, key);
}

std::optional<bool> optionalBool(const Json& object, std::string_view key) {
  const Json* value = optionalValue(object, key);
  if (value == nullptr) return std::nullopt;
  return readBool(*value, key);
}

// Absent or null gives nothing, but a present value such as 3.5 or "3" still throws.
std::optional<std::int64_t> optionalInt(const Json& object, std::string_view key) {
  const Json* value = optionalValue(object, key);
  if (value == nullptr) return std::nullopt;
  return readInt(*value, key);
}

std::optional<double> optionalDouble(const Json& object, std::string_view key) {
  const Json* value = optionalValue(object, key);
  if (value == nullptr) return std::nullopt;
  return readDouble(*value, key);
}

std::optional<TimePoint> optionalDate(const Json& object, std::string_view key) {
  const Json* value = optionalValue(object, key);
  if (value == nullptr) return std::nullopt;
  return readDate(*value, key);
}

}  // namespace strict

namespace lenient {

std::optional<std::string> string(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> flag(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  return flagValue(*value);
}

// Unlike in optionalInt, a value such as 3.5 reads the same as a missing key, and so does a
// container that is not an object.
std::optional<std::int64_t> integer(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  return integralValue(*value);
}

std::optional<double> number(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

const Json* object(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

const Json* array(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  return value != nullptr && value->is_array() ? value : nullptr;
}

}  // namespace lenient

}  // namespace talvo::platform
