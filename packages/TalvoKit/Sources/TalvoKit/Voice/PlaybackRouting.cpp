// The playback answers and the three routing calls of the backend client.
#include "TalvoKit/Voice/PlaybackRouting.h"

#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Backend/TalvoAPISupport.h"

namespace talvo::kit {

using platform::Json;
using platform::JsonError;

namespace {

using api::jsonBody;
using api::parseBody;

const QByteArray kRoutingContentType = api::kJSONContentType;

// Starts every request body below with the two keys they share; each call then adds its own fields
// to the returned object.
Json deviceBody(const std::string& deviceID) { return Json{{"device_id", deviceID}, {"device_class", "mac"}}; }

}  // namespace

PlaybackClaimAnswer PlaybackClaimAnswer::fromJson(const Json& json) {
  const Json& object = platform::strict::object(json, "playback claim");
  // The strict readers throw on a wrong type, so a malformed reply never passes for a lost claim
  // through the default `won = false`.
  PlaybackClaimAnswer answer;
  answer.won = platform::strict::requiredBool(object, "won");
  answer.retryAfter = platform::strict::optionalDouble(object, "retry_after");
  return answer;
}

PlaybackLeaseAnswer PlaybackLeaseAnswer::fromJson(const Json& json) {
  const Json& object = platform::strict::object(json, "playback lease");
  PlaybackLeaseAnswer answer;
  auto found = object.find("recording");
  // An absent or null list leaves `recording` empty, the same answer as an explicit `[]`.
  if (found == object.end() || found->is_null()) return answer;
  if (!found->is_array()) throw JsonError("\"recording\" is not a list of device identifiers");
  for (const Json& device : *found) {
    // One entry that is not a string fails the whole answer: `["a", 5]` throws, and the "a"
    // already collected is discarded with the local.
    if (!device.is_string()) throw JsonError("\"recording\" is not a list of device identifiers");
    answer.recording.push_back(device.get<std::string>());
  }
  return answer;
}

QCoro::Task<void> TalvoAPI::postPlaybackPresence(std::string deviceID, bool headphones) const {
  // A coroutine keeps only the `this` pointer, so the client is copied into the frame; the request
  // then still has a valid object if the caller's client is destroyed while it is suspended.
  const TalvoAPI self = *this;
  Json body = deviceBody(deviceID);
  body["headphones"] = headphones;
  co_await self.request("POST", "api/v1/playback/presence",
                        TalvoAPI::Options().withBody(jsonBody(body), kRoutingContentType).withTimeout(std::chrono::seconds(10)));
}

QCoro::Task<PlaybackClaimAnswer> TalvoAPI::claimReplyPlayback(std::string eventID, std::string deviceID,
                                                              bool headphones) const {
  // Copied for the same reason as in postPlaybackPresence: the object must outlive the suspension
  // below.
  const TalvoAPI self = *this;
  Json body = deviceBody(deviceID);
  body["headphones"] = headphones;
  // The event identifier is part of the path here, so it goes through pathSegment first;
  // reportPlaybackLease sends it in the body and needs no such step.
  const std::string path = "api/v1/responses/" + TalvoBackend::pathSegment(eventID) + "/playback_claim";
  const QByteArray answer = co_await self.request(
      "POST", path, TalvoAPI::Options().withBody(jsonBody(body), kRoutingContentType).withTimeout(std::chrono::seconds(4)));
  // A JsonError from parsing leaves through the task and reaches whoever awaits it.
  co_return PlaybackClaimAnswer::fromJson(parseBody(answer));
}

QCoro::Task<PlaybackLeaseAnswer> TalvoAPI::reportPlaybackLease(std::string eventID, std::string deviceID, bool playing,
                                                               std::optional<std::string> reason) const {
  const TalvoAPI self = *this;
  Json body = deviceBody(deviceID);
  body["agent_response_event_id"] = eventID;
  body["playing"] = playing;
  platform::setIfPresent(body, "reason", reason);
  const QByteArray answer =
      co_await self.request("POST", "api/v1/playback/lease",
                            TalvoAPI::Options().withBody(jsonBody(body), kRoutingContentType).withTimeout(std::chrono::seconds(4)));
  co_return PlaybackLeaseAnswer::fromJson(parseBody(answer));
}

}  // namespace talvo::kit
