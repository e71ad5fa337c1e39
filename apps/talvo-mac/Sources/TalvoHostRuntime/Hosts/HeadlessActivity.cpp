/*
 * Turns the JSON activity file of a headless context into a typed record, strict about the record
 * as a whole but lenient about its steps. A read by context finds the path, loads and parses the
 * file, and hands the JSON to fromJson, which checks the version before it decodes the fields. A
 * fault in a field outside the steps gives no record at all, while a step that cannot be decoded
 * is dropped alone.
 */
#include "TalvoHostRuntime/Hosts/HeadlessActivity.h"

#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::runtime {
namespace {

namespace strict = platform::strict;
using platform::Json;
using platform::JsonError;

/// An ISO 8601 date-time string, with or without fractional seconds.
platform::TimePoint activityDate(const Json& object, std::string_view key) {
  const std::string text = strict::requiredString(object, key);
  if (auto date = platform::parseIso8601(text)) return *date;
  // Inside a step this costs only that step; in updated_at, current or pending it fails the whole
  // record.
  throw JsonError("Invalid activity date");
}

/// Present and not null: must decode; absent or null: nothing.
const Json* presentMember(const Json& object, std::string_view key) {
  // The pointer refers into the given object, so it is valid only while that object lives
  // unchanged.
  const auto found = object.find(std::string(key));
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

HeadlessActivity::Current currentFromJson(const Json& json) {
  const auto& object = strict::object(json, "current");
  return {strict::requiredString(object, "tool"), strict::requiredString(object, "text"),
          activityDate(object, "started_at")};
}

HeadlessActivity::Pending pendingFromJson(const Json& json) {
  const auto& object = strict::object(json, "pending");
  return {strict::requiredString(object, "id"), strict::requiredString(object, "tool"),
          strict::requiredString(object, "text"), activityDate(object, "asked_at")};
}

HeadlessActivity::Step stepFromJson(const Json& json) {
  const auto& object = strict::object(json, "step");
  const auto at = activityDate(object, "at");
  const auto kindText = strict::requiredString(object, "kind");
  const auto kind = headlessActivityKindFromString(kindText);
  // Entry::fromJson catches this, so a kind unknown here does not hide the other steps.
  if (!kind) throw JsonError("Unknown activity kind \"" + kindText + "\"");
  return {at, *kind, strict::requiredString(object, "text")};
}

}  // namespace

std::string toString(HeadlessActivity::Kind kind) {
  switch (kind) {
    case HeadlessActivity::Kind::heard: return "heard";
    case HeadlessActivity::Kind::step: return "step";
    case HeadlessActivity::Kind::said: return "said";
    case HeadlessActivity::Kind::asked: return "asked";
    case HeadlessActivity::Kind::note: return "note";
  }
  // Reached only by a value outside the enumeration. With no default case, compilers can warn when
  // a new kind is not handled.
  return {};
}

std::optional<HeadlessActivity::Kind> headlessActivityKindFromString(std::string_view text) {
  using Kind = HeadlessActivity::Kind;
  // Searching through toString keeps each spelling in one place, but a new kind must also join
  // this list, or its steps will be dropped.
  for (Kind kind : {Kind::heard, Kind::step, Kind::said, Kind::asked, Kind::note}) {
    if (toString(kind) == text) return kind;
  }
  return std::nullopt;
}

// Never passes a decoding failure on: an entry without a step stands for an element to skip.
HeadlessActivity::Entry HeadlessActivity::Entry::fromJson(const Json& json) {
  try {
    return {stepFromJson(json)};
  } catch (const std::exception&) {
    return {};
  }
}

HeadlessActivity HeadlessActivity::fromJson(const Json& json) {
  const auto& object = strict::object(json, "activity");
  if (strict::requiredInt(object, "v") != 1) throw JsonError("Unknown activity version");
  HeadlessActivity activity;
  activity.state = strict::requiredString(object, "state");
  activity.updatedAt = activityDate(object, "updated_at");
  // Absent and null both leave the field unset; a value that is present but malformed throws.
  if (const Json* current = presentMember(object, "current")) activity.current = currentFromJson(*current);
  if (const Json* pending = presentMember(object, "pending")) activity.pending = pendingFromJson(*pending);
  for (const auto& element : strict::requiredArray(object, "steps")) {
    // Keeps the order of the file: of three steps whose second has an unknown kind, the first and
    // third remain.
    if (auto entry = Entry::fromJson(element); entry.step) activity.steps.push_back(std::move(*entry.step));
  }
  return activity;
}

std::optional<HeadlessActivity> HeadlessActivity::read(const std::string& path) {
  try {
    return fromJson(platform::parseJson(RuntimeFiles::readData(path)));
  } catch (const std::exception&) {
    // A missing, unreadable or malformed file and another version all look the same to the caller.
    return std::nullopt;
  }
}

std::optional<HeadlessActivity> HeadlessActivity::read(const RuntimeContext& context,
                                                       const RuntimeConnection& connection) {
  return read(context.headlessActivityFile(connection));
}

}  // namespace talvo::runtime
