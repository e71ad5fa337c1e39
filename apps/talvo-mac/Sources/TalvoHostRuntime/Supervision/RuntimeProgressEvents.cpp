// Progress events on the backend's slow_agent_progress endpoint.
#include <strings.h>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/Programs/CodingAgentProgram.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"
#include "TalvoPlatform/Iso8601.h"
#include "TalvoPlatform/Text.h"

namespace talvo::runtime {
namespace {

namespace lenient = platform::lenient;
namespace Key = CodingAgentProgram::HookKey;

constexpr const char* contentType = "Content-Type";

// Every hook builds one of these: a text of at most n bytes has at most n
// characters, so the grapheme segmentation is only set up for longer ones.
std::string summary(const std::string& text) {
  return text.size() <= RuntimeProgress::summaryLength
             ? text
             : platform::graphemePrefix(text, RuntimeProgress::summaryLength, RuntimeProgress::textBytes);
}

// The byte limit is passed as the character limit as well: a character takes at least one byte, so
// only the byte limit can ever cut a name.
std::string hookName(const std::string& text) {
  return platform::graphemePrefix(text, RuntimeProgress::nameBytes, RuntimeProgress::nameBytes);
}

// resets_at is there in either case: an ISO 8601 time when the limit has one, null when it has
// none.
platform::Json limitObject(const RuntimeLimit& limit) {
  return {
      {"provider", "claude"},
      {"kind", limit.kind},
      {"message", limit.message},
      {"resets_at", limit.resetsAt ? platform::Json(platform::formatIso8601(*limit.resetsAt)) : platform::Json()},
  };
}

}  // namespace

// Only builds the request. The queue's poster needs that, as it sends several of them in one
// exchange, while post sends its one at once.
HTTPRequest RuntimeProgress::postRequest(const platform::Json& body, const RuntimeConnection& connection) {
  HTTPRequest request;
  request.method = "POST";
  request.url = connection.backendURL + progressPath;
  request.timeout = postTimeout;
  // Our Content-Type replaces a connection header of the same name.
  for (const auto& [name, value] : connection.headers) {
    // HTTP header names ignore case, so a "content-type" from the connection must go too, or the
    // request would carry two.
    if (strcasecmp(name.c_str(), contentType) != 0) request.headers.emplace_back(name, value);
  }
  request.headers.emplace_back(contentType, "application/json");
  request.body = platform::dumpJson(body);
  return request;
}

// A status that is not ok throws here, while the queue's poster counts any status as an answer.
// What send itself throws passes through unchanged.
std::string RuntimeProgress::post(const platform::Json& body, const RuntimeConnection& connection,
                                  const HTTPSend& send) {
  const HTTPResponse response = send(postRequest(body, connection));
  if (!response.ok()) throw RuntimeFailure("Progress backend is unavailable.");
  return response.body;
}

// Cuts a payload down to the tool fields that progressEvent reads, with the same length limits.
// Fields without a text are left out, but a tool input object stays, even when none of its keys
// were kept.
platform::Json RuntimeProgress::postedPart(const platform::Json& payload) {
  platform::Json part = platform::Json::object();
  if (const auto tool = lenient::string(payload, Key::toolName)) part[std::string(Key::toolName)] = hookName(*tool);
  if (const platform::Json* input = lenient::object(payload, Key::toolInput)) {
    platform::Json kept = platform::Json::object();
    for (const std::string_view key : {Key::toolCommand, Key::toolFilePath, Key::toolDescription}) {
      if (const auto text = lenient::string(*input, key)) kept[std::string(key)] = summary(*text);
    }
    part[std::string(Key::toolInput)] = std::move(kept);
  }
  return part;
}

platform::Json RuntimeProgress::progressEvent(const platform::Json& payload, const std::string& contextName,
                                              const RuntimeProgress& recorded, const std::optional<RuntimeLimit>& limit,
                                              const std::optional<RuntimeLimit>& previous, platform::TimePoint now) {
  // input may point here until the body is built, so the empty object has to outlive the branch
  // that picks it.
  static const platform::Json noInput = platform::Json::object();
  const platform::Json* input = lenient::object(payload, Key::toolInput);
  if (!input) input = &noInput;

  // The command wins over the file path: with command "ls" and path "/a", the summary is "ls".
  // With neither it is empty.
  const std::string target = lenient::string(*input, Key::toolCommand)
                                 .value_or(lenient::string(*input, Key::toolFilePath).value_or(""));

  platform::Json body = {
      {"context", contextName},
      {"tool_name", hookName(lenient::string(payload, Key::toolName).value_or(""))},
      {"phase", recorded.turnEnded() ? "post" : "pre"},
      {"ts", platform::formatIso8601(now)},
      {"description", summary(lenient::string(*input, Key::toolDescription).value_or(""))},
      {"tool_input_summary", summary(target)},
  };
  // The body has three forms. A limit that equals the recorded one is sent in full; null says that
  // an earlier limit no longer stands; otherwise the key is left out, which says nothing about
  // limits. With a previous limit, none now and none recorded, null is sent.
  if (limit && limit == recorded.limit) {
    body["limit"] = limitObject(*limit);
  } else if (previous && !recorded.limit) {
    body["limit"] = nullptr;
  }
  return body;
}

}  // namespace talvo::runtime
