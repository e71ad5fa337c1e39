// Usage-limit detection from a StopFailure hook event and the transcript.
#include <algorithm>
#include <chrono>
#include <string_view>

#include "TalvoHostRuntime/Programs/CodingAgentProgram.h"
#include "TalvoHostRuntime/Supervision/RuntimeClear.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"
#include "TalvoPlatform/Text.h"

namespace talvo::runtime {
namespace {

namespace lenient = platform::lenient;
namespace Agent = CodingAgentProgram;
namespace T = CodingAgentProgram::Transcript;

constexpr std::size_t messageLength = 200;
constexpr std::chrono::seconds recentEntry{120};

// Turns a value outside the supported date range into no time, so a bad reset stamp does not
// discard the limit itself.
std::optional<platform::TimePoint> unixTime(double seconds) {
  try {
    return platform::fromUnixSeconds(seconds);
  } catch (const platform::DateRangeError&) {
    return std::nullopt;  // no time a state file could hold
  }
}

// Only the text is folded to lower case; the phrase must already be lower case or its letters
// never match.
bool sameLetter(char text, char phrase) {
  const char lower = text >= 'A' && text <= 'Z' ? static_cast<char>(text - 'A' + 'a') : text;
  return lower == phrase;
}

// The lead phrase, then the word later on the same line, in any ASCII letter
// case. A plain scan on purpose: a regular-expression engine recursed once per
// character, and one letter under thousands of combining marks (still "200
// characters") overflowed the hook's stack.
bool messageNamesLimit(std::string_view message) {
  const auto lead = Agent::usageLimitLead;
  const auto word = Agent::usageLimitWord;
  std::size_t lineStart = 0;
  // The bound includes size() so that an empty last line is still visited; the step past it then
  // ends the loop.
  while (lineStart <= message.size()) {
    std::size_t lineEnd = message.find_first_of("\n\r", lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = message.size();
    const std::string_view line = message.substr(lineStart, lineEnd - lineStart);
    // The first lead on a line is enough: a word that follows a later lead also follows this one.
    // The second search starts after the lead's end, so the two cannot overlap.
    const auto found = std::search(line.begin(), line.end(), lead.begin(), lead.end(), sameLetter);
    if (found != line.end() &&
        std::search(found + static_cast<std::ptrdiff_t>(lead.size()), line.end(), word.begin(), word.end(),
                    sameLetter) != line.end())
      return true;
    lineStart = lineEnd + 1;
  }
  return false;
}

}  // namespace

std::optional<RuntimeLimit> RuntimeProgress::detectLimit(const platform::Json& payload, platform::TimePoint now) {
  // A missing field yields an empty optional, which equals neither constant, so it ends here too.
  if (lenient::string(payload, Agent::HookKey::eventName) != Agent::HookEvent::stopFailure ||
      lenient::string(payload, Agent::HookKey::error) != Agent::HookValue::rateLimit) {
    return std::nullopt;
  }

  std::string message = lenient::string(payload, Agent::HookKey::lastAssistantMessage)
                            .value_or(lenient::string(payload, Agent::HookKey::errorDetails).value_or(""));
  // The cut comes before the phrase scan, so a phrase beyond the kept text is not found.
  message = platform::graphemePrefix(message, messageLength, RuntimeProgress::textBytes);

  std::vector<platform::Json> transcript;
  try {
    transcript = RuntimeClear::entries(lenient::string(payload, Agent::HookKey::transcriptPath).value_or(""));
  } catch (const std::exception&) {
    // An unreadable transcript leaves only the message as evidence.
  }

  const platform::Json* picked = nullptr;
  // Walks from the newest entry back and passes over those without a readable, recent time. With
  // now at 12:00:00, an entry of 11:58:00 still counts and one of 11:57:59 does not.
  for (auto it = transcript.rbegin(); it != transcript.rend(); ++it) {
    if (!it->contains(T::apiError)) continue;
    const auto text = lenient::string(*it, T::timestamp);
    const auto time = text ? RuntimeClear::timestamp(*text) : std::nullopt;
    if (time && *time >= now - recentEntry) {
      // Points into transcript, as resetInfo later does, so the vector must stay unchanged until
      // the end.
      picked = &*it;
      break;
    }
  }

  const platform::Json* resetInfo = nullptr;
  if (picked) {
    if (const auto* params = lenient::object(*picked, T::apiErrorParams)) {
      resetInfo = lenient::object(*params, T::rateLimitInfo);
    }
    if (!resetInfo) resetInfo = lenient::object(*picked, T::quotaLimits);
  }

  // Either evidence suffices: a picked entry with another error does not overrule a message that
  // names the limit.
  const bool limited = (picked && lenient::string(*picked, T::apiError) == T::usageLimitReached) ||
                       messageNamesLimit(message);
  if (!limited) return std::nullopt;

  RuntimeLimit limit;
  limit.kind = RuntimeLimit::usageLimit;
  limit.message = std::move(message);
  // The reset time comes from the picked entry even when only the message proved the limit;
  // without one, resetsAt stays unset.
  if (resetInfo) {
    if (const auto seconds = lenient::number(*resetInfo, T::resetsAt)) limit.resetsAt = unixTime(*seconds);
  }
  return limit;
}

}  // namespace talvo::runtime
