/*
 * Decodes the backend's JSON into plain values and derives from a context what its row shows.
 * Lists are decoded entry by entry through the entry type's own fromJson, so an exception from one
 * entry ends the decoding of the whole answer. The state stays raw text and becomes a Health only
 * when asked for; a missing or unknown one falls back to the live flag.
 */
#include "TalvoKit/Backend/SlowAgentContext.h"

#include <limits>

#include "TalvoKit/Backend/LocalizedDates.h"
#include "TalvoKit/Backend/TalvoBackend.h"

namespace talvo::kit {

namespace strict = platform::strict;

namespace {
// Indexed by the enum's value in both directions, so the order must match Health and the count
// must match the loop in healthFromString: "auth_required" at index 4 stands for authRequired.
constexpr std::string_view healthNames[] = {"live", "busy", "stuck", "limited", "auth_required", "offline"};
}

std::string_view toString(SlowAgentContext::Health health) { return healthNames[static_cast<int>(health)]; }

std::optional<SlowAgentContext::Health> healthFromString(std::string_view raw) {
  for (int i = 0; i < 6; ++i) {
    if (healthNames[i] == raw) return static_cast<SlowAgentContext::Health>(i);
  }
  return std::nullopt;
}

SlowAgentContext SlowAgentContext::fromJson(const platform::Json& json) {
  const platform::Json& object = strict::object(json, "context");
  SlowAgentContext row;
  row.name = strict::requiredString(object, "name");
  row.live = strict::requiredBool(object, "live");
  // Kept as text, so a state name this code does not know still decodes.
  row.state = strict::optionalString(object, "state");
  row.contextTokens = strict::optionalInt(object, "context_tokens");
  row.contextWindow = strict::optionalInt(object, "context_window");
  row.voice = strict::optionalString(object, "voice");
  row.voiceSource = strict::optionalString(object, "voice_source");
  row.type = strict::optionalString(object, "type");
  row.limitResetsAt = strict::optionalString(object, "limit_resets_at");
  return row;
}

// A context whose type equals its name is no instance, nor is one without a type.
bool SlowAgentContext::isInstance() const { return type.has_value() && *type != name; }

// An unset source compares unequal to both texts and so gives false.
bool SlowAgentContext::hasPickedVoice() const { return voiceSource == "explicit" || voiceSource == "user"; }

// Rounds to the nearest thousand: 149,600 becomes 150,100 and then "150k", while 499 gives "0k".
std::optional<std::string> SlowAgentContext::sizeLabel() const {
  if (!contextTokens) return std::nullopt;
  // Saturate rather than overflow near the largest count.
  const std::int64_t tokens = *contextTokens;
  const std::int64_t rounded =
      tokens > std::numeric_limits<std::int64_t>::max() - 500 ? std::numeric_limits<std::int64_t>::max() : tokens + 500;
  return std::to_string(rounded / 1000) + "k";
}

// Compares the exact count, not the rounded label: 149,600 tokens read "150k" but are not past the
// handoff, and 150,000 are.
bool SlowAgentContext::isPastHandoff() const { return contextTokens.has_value() && *contextTokens >= handoffTokens; }

// A known state wins over the flag: "busy" with live false is still busy.
SlowAgentContext::Health SlowAgentContext::health() const {
  if (state) {
    if (auto named = healthFromString(*state)) return *named;
  }
  return live ? Health::live : Health::offline;
}

std::string SlowAgentContext::healthLabel() const {
  return healthLabel(std::chrono::system_clock::now(), QTimeZone::systemTimeZone(), LocalizedDates::userLocale());
}

std::string SlowAgentContext::healthLabel(platform::TimePoint now, const QTimeZone& zone, const QLocale& locale) const {
  const std::optional<Health> named = state ? healthFromString(*state) : std::nullopt;
  if (!named) return live ? "live" : "offline";
  switch (*named) {
    case Health::authRequired:
      return "needs sign-in";
    case Health::limited: {
      // A missing reset time and one that does not parse both leave the label without a time.
      const auto resets = limitResetsAt ? TalvoBackend::parseISO8601(*limitResetsAt) : std::nullopt;
      if (!resets) return "out of usage";
      // The day is judged in the caller's zone, the same one the time is written in; the date is
      // added only when the reset falls on another day than `now`.
      const std::string when = LocalizedDates::sameDay(*resets, now, zone)
                                   ? LocalizedDates::shortTime(*resets, zone, locale)
                                   : LocalizedDates::abbreviatedDateShortTime(*resets, zone, locale);
      return "out of usage until " + when;
    }
    default:
      // The remaining states show the same word the backend sends, such as "stuck".
      return std::string(toString(*named));
  }
}

TTSVoice TTSVoice::fromJson(const platform::Json& json) {
  const platform::Json& object = strict::object(json, "voice");
  return TTSVoice{strict::requiredString(object, "id"), strict::requiredString(object, "name"),
                  strict::requiredString(object, "description")};
}

TTSVoiceCatalog TTSVoiceCatalog::fromJson(const platform::Json& json) {
  const platform::Json& object = strict::object(json, "voice catalog");
  TTSVoiceCatalog catalog;
  for (const platform::Json& entry : strict::requiredArray(object, "voices")) {
    catalog.voices.push_back(TTSVoice::fromJson(entry));
  }
  return catalog;
}

SlowAgentContextsResponse SlowAgentContextsResponse::fromJson(const platform::Json& json) {
  const platform::Json& object = strict::object(json, "contexts response");
  SlowAgentContextsResponse response;
  response.active = strict::requiredString(object, "active");
  for (const platform::Json& entry : strict::requiredArray(object, "contexts")) {
    response.contexts.push_back(SlowAgentContext::fromJson(entry));
  }
  // Without a value for "auto", routing counts as off.
  response.autoRouting = strict::optionalBool(object, "auto").value_or(false);
  response.lastRouted = strict::optionalString(object, "last_routed");
  return response;
}

}  // namespace talvo::kit
