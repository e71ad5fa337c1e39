/*
 * Builds the JSON bodies as plain values and sends nothing itself. The context event goes through
 * the general envelope builder, so both kinds share one set of keys.
 */
#include "TalvoHostRuntime/System/RuntimeEvents.h"

#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Text.h"

namespace talvo::runtime::RuntimeEvents {

platform::Json body(std::string_view type, platform::Json payload) {
  const std::string kind(type);
  return platform::Json{
      {"event_id", "mac-" + kind + "-" + platform::makeUuid()},
      {"event_type", kind},
      {"source", "mac"},
      {"payload", std::move(payload)},
  };
}

platform::Json contextStart(std::string_view context, const std::optional<std::string>& error) {
  platform::Json payload = platform::Json::object();
  payload["context"] = std::string(context);
  payload["outcome"] = error ? "failed" : "started";
  // The key is present either way: without an error it holds an explicit null.
  payload["error"] = error ? platform::Json(platform::graphemePrefix(*error, 500)) : platform::Json(nullptr);
  return body("mac_context_start", std::move(payload));
}

}  // namespace talvo::runtime::RuntimeEvents
