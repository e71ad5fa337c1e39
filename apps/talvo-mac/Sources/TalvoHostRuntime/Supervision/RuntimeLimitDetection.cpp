// Usage-limit detection from a StopFailure hook event and the transcript.
#include <chrono>
#include <cmath>
#include <regex>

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

// Unix seconds as a time point; values no clock can hold (they would overflow
// the conversion) count as no time at all.
std::optional<platform::TimePoint> unixTime(double seconds) {
  // The clock counts 64-bit nanoseconds: about ±9.2e9 seconds around 1970.
  constexpr double representable = 9.0e9;
  if (!std::isfinite(seconds) || std::fabs(seconds) > representable) return std::nullopt;
  const auto since1970 = std::chrono::duration_cast<platform::TimePoint::duration>(platform::Seconds(seconds));
  return platform::TimePoint(since1970);
}

bool messageNamesLimit(const std::string& message) {
  static const std::regex pattern(std::string(Agent::usageLimitMessagePattern),
                                  std::regex::ECMAScript | std::regex::icase);
  return std::regex_search(message, pattern);
}

}  // namespace

std::optional<RuntimeLimit> RuntimeProgress::detectLimit(const platform::Json& payload, platform::TimePoint now) {
  if (lenient::string(payload, Agent::HookKey::eventName) != Agent::HookEvent::stopFailure ||
      lenient::string(payload, Agent::HookKey::error) != Agent::HookValue::rateLimit) {
    return std::nullopt;
  }

  std::string message = lenient::string(payload, Agent::HookKey::lastAssistantMessage)
                            .value_or(lenient::string(payload, Agent::HookKey::errorDetails).value_or(""));
  message = platform::graphemePrefix(message, messageLength);

  std::vector<platform::Json> transcript;
  try {
    transcript = RuntimeClear::entries(lenient::string(payload, Agent::HookKey::transcriptPath).value_or(""));
  } catch (const std::exception&) {
    // An unreadable transcript leaves only the message as evidence.
  }

  const platform::Json* picked = nullptr;
  for (auto it = transcript.rbegin(); it != transcript.rend(); ++it) {
    if (!it->contains(T::apiError)) continue;
    const auto text = lenient::string(*it, T::timestamp);
    const auto time = text ? RuntimeClear::timestamp(*text) : std::nullopt;
    if (time && *time >= now - recentEntry) {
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

  const bool limited = (picked && lenient::string(*picked, T::apiError) == T::usageLimitReached) ||
                       messageNamesLimit(message);
  if (!limited) return std::nullopt;

  RuntimeLimit limit;
  limit.kind = RuntimeLimit::usageLimit;
  limit.message = std::move(message);
  if (resetInfo) {
    if (const auto seconds = lenient::number(*resetInfo, T::resetsAt)) limit.resetsAt = unixTime(*seconds);
  }
  return limit;
}

}  // namespace talvo::runtime
