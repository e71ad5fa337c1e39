#pragma once
// Bodies of the events the Mac posts to the backend's event endpoint; the
// supervisor and the app both build them here so they stay identical.
#include <optional>
#include <string>
#include <string_view>

#include "TalvoPlatform/Json.h"

namespace talvo::runtime::RuntimeEvents {

/// Appended by callers to the backend URL.
inline constexpr std::string_view path = "/api/v1/events";

/// The envelope: a fresh "mac-<type>-<UUID>" event_id, the type, source "mac"
/// and the payload unchanged.
platform::Json body(std::string_view type, platform::Json payload);

/// A "mac_context_start" event: "started" without an error, otherwise "failed"
/// with the error cut to 500 grapheme clusters ("error" is null when absent).
platform::Json contextStart(std::string_view context, const std::optional<std::string>& error);

}  // namespace talvo::runtime::RuntimeEvents
