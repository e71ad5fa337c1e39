#pragma once
// The backend's view of the account's contexts and of the text-to-speech voices.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QLocale>
#include <QTimeZone>

#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Time.h"

namespace talvo::kit {

/// One context as the backend reports it. Decoded only, never sent.
struct SlowAgentContext {
  enum class Health { live, busy, stuck, limited, authRequired, offline };

  static constexpr std::string_view defaultName = "talvo";
  static constexpr std::string_view autoPick = "auto";
  static constexpr std::string_view changedEventType = "context_changed";
  static constexpr std::string_view routedEventType = "context_routed";
  static constexpr std::int64_t handoffTokens = 150000;

  std::string name{};
  bool live = false;
  std::optional<std::string> state{};
  std::optional<std::int64_t> contextTokens{};
  std::optional<std::int64_t> contextWindow{};
  std::optional<std::string> voice{};
  std::optional<std::string> voiceSource{};
  std::optional<std::string> type{};
  std::optional<std::string> limitResetsAt{};  // ISO 8601 text, kept as sent

  bool operator==(const SlowAgentContext&) const = default;

  /// Throws platform::JsonError when a required key is missing, null or mistyped.
  static SlowAgentContext fromJson(const platform::Json& object);

  const std::string& id() const { return name; }
  bool isInstance() const;
  bool hasPickedVoice() const;
  std::optional<std::string> sizeLabel() const;
  bool isPastHandoff() const;
  Health health() const;
  /// The short status text of the rows and menus, in the user's locale and time zone.
  std::string healthLabel() const;
  std::string healthLabel(platform::TimePoint now, const QTimeZone& zone, const QLocale& locale) const;
};

std::string_view toString(SlowAgentContext::Health health);
/// Exact, case-sensitive; nullopt for any other text.
std::optional<SlowAgentContext::Health> healthFromString(std::string_view raw);

struct TTSVoice {
  static constexpr std::string_view fastAgentVoice = "puck";

  std::string id{};
  std::string name{};
  std::string description{};

  bool operator==(const TTSVoice&) const = default;
  static TTSVoice fromJson(const platform::Json& object);
};

struct TTSVoiceCatalog {
  std::vector<TTSVoice> voices{};

  bool operator==(const TTSVoiceCatalog&) const = default;
  static TTSVoiceCatalog fromJson(const platform::Json& object);
};

/// The answer of the context-list call and of the calls that change the
/// active context, delete one or set its voice.
struct SlowAgentContextsResponse {
  std::string active{};
  std::vector<SlowAgentContext> contexts{};
  bool autoRouting = false;  // "auto"; `auto` is a keyword here
  std::optional<std::string> lastRouted{};

  bool operator==(const SlowAgentContextsResponse&) const = default;
  static SlowAgentContextsResponse fromJson(const platform::Json& object);
};

}  // namespace talvo::kit
