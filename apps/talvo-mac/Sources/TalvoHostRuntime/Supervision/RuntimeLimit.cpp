/*
 * Converts a usage limit to and from its stored JSON form.
 */
#include "TalvoHostRuntime/Supervision/RuntimeLimit.h"

namespace talvo::runtime {

namespace strict = platform::strict;

platform::Json RuntimeLimit::toJson() const {
  platform::Json json = platform::Json::object();
  json["kind"] = kind;
  // The key is omitted rather than written as null, and reading it back leaves resetsAt unset, so
  // an unknown reset time survives the round trip.
  if (resetsAt) json["resetsAt"] = platform::secondsSinceReferenceDate(*resetsAt);
  json["message"] = message;
  return json;
}

RuntimeLimit RuntimeLimit::fromJson(const platform::Json& json) {
  const auto& object = strict::object(json, "limit");
  RuntimeLimit limit;
  limit.kind = strict::requiredString(object, "kind");
  limit.resetsAt = strict::optionalDate(object, "resetsAt");
  limit.message = strict::requiredString(object, "message");
  return limit;
}

}  // namespace talvo::runtime
