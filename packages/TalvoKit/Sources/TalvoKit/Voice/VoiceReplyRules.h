#pragma once
// What the voice loop reads from a reply event before playing it.
#include <optional>
#include <string>

#include "TalvoKit/Backend/LedgerEvent.h"
#include "TalvoPlatform/Time.h"

namespace talvo::kit {

/// Replies older than this are not played automatically.
inline constexpr std::chrono::seconds kFreshReplyWindow{600};

/// An agent reply with an exact time, not before `since`, at most 600 s
/// before `now` (later than `now` passes), with visible text, and not
/// dismissed by its payload's "action".
bool isFreshReply(const LedgerEvent& event, platform::TimePoint since, platform::TimePoint now);

/// The payload's "passes_hold" is the JSON boolean true: the reply plays even
/// while messages are held.
bool passesMessageHold(const LedgerEvent& event);

/// The payload's "playback_device_id" when it is text.
std::optional<std::string> playbackDeviceID(const LedgerEvent& event);

}  // namespace talvo::kit
