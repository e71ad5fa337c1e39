/*
 * Decides from the agent's transcript whether it has agreed to a requested clear. check() first
 * requires an idle agent without active sub-agents, then takes the last main-conversation entry
 * since the request time and reads the final line of its text. That line must name the same
 * request, and for a ready answer no sub-agent may have written later. Whatever is incomplete or
 * does not match counts as waiting.
 */
#include "TalvoHostRuntime/Supervision/RuntimeClear.h"

#include <filesystem>
#include <system_error>

#include "TalvoHostRuntime/Programs/CodingAgentProgram.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"
#include "TalvoPlatform/Text.h"

namespace talvo::runtime {
namespace {

namespace lenient = platform::lenient;
namespace T = CodingAgentProgram::Transcript;

// Callers skip an entry without a time: it can neither be the reply nor hold up the clear.
std::optional<platform::TimePoint> entryTime(const platform::Json& entry) {
  const auto text = lenient::string(entry, T::timestamp);
  if (!text) return std::nullopt;
  return RuntimeClear::timestamp(*text);
}

bool isSidechain(const platform::Json& entry) {
  const auto it = entry.find(T::isSidechain);
  // A missing or non-boolean value counts as the main conversation.
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// The request itself ends with a full stop, so an agent that copies it must
// not make the clear time out: one trailing full stop is accepted.
bool answers(const std::string& line, const std::string& expected) {
  return line == expected || line == expected + ".";
}

// Null when the entry is not a finished assistant turn without tool calls.
const platform::Json* finishedTurnContent(const platform::Json& entry) {
  if (lenient::string(entry, T::type) != T::typeAssistant) return nullptr;
  const platform::Json* message = lenient::object(entry, T::message);
  if (!message || lenient::string(*message, T::stopReason) != T::endTurn) return nullptr;
  const platform::Json* content = lenient::array(*message, T::content);
  if (!content) return nullptr;
  // All parts are checked to be objects before any field is read; a single other value rejects the
  // whole turn.
  for (const auto& part : *content) {
    if (!part.is_object()) return nullptr;
  }
  for (const auto& part : *content) {
    if (lenient::string(part, T::partType) == T::partTypeToolUse) return nullptr;
  }
  // Points into `entry`, so the entry must outlive the result.
  return content;
}

// Texts "Done." and "ready to clear: 7" followed by a line feed join to two lines, and trimming
// the end makes "ready to clear: 7" the last. Content without text gives an empty line, which
// matches no answer.
std::string answerLine(const platform::Json& content) {
  std::string joined;
  bool first = true;
  for (const auto& part : content) {
    if (lenient::string(part, T::partType) != T::partTypeText) continue;
    const auto text = lenient::string(part, T::partText);
    if (!text) continue;
    if (!first) joined += '\n';
    joined += *text;
    first = false;
  }
  const std::string trimmed = platform::trimWhitespace(joined);
  const auto lastBreak = trimmed.rfind('\n');
  return lastBreak == std::string::npos ? trimmed : trimmed.substr(lastBreak + 1);
}

// Whether any sub-agent transcript holds an entry stamped after `reply`.
bool subagentWroteAfter(const std::string& transcript, platform::TimePoint reply) {
  const std::filesystem::path directory = RuntimeClear::subagentDirectory(transcript);
  std::error_code error;
  const auto status = std::filesystem::status(directory, error);
  // Tested before `error`, which may also be set for a missing directory. No directory means no
  // sub-agent transcripts; other failures throw, so they cannot pass for silence.
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (error) throw std::filesystem::filesystem_error("Cannot read the sub-agent transcripts", directory, error);

  const std::string extension = "." + std::string(T::extension);
  for (const auto& item : std::filesystem::directory_iterator(directory)) {
    if (item.path().extension() != extension) continue;
    for (const auto& entry : RuntimeClear::entries(item.path().string())) {
      const auto time = entryTime(entry);
      if (time && *time > reply) return true;
    }
  }
  return false;
}

}  // namespace

RuntimeClear::Decision RuntimeClear::check(const RuntimeProgress& progress, platform::TimePoint since,
                                           const std::string& request) {
  if (progress.state != "idle" || !progress.activeAgents.empty()) return Decision::waiting;

  const platform::Json* last = nullptr;
  std::optional<platform::TimePoint> lastTime;
  // `last` and `content` point into this container, so it has to live until the decision is made.
  const auto all = entries(progress.transcript);
  for (const auto& entry : all) {
    const auto type = lenient::string(entry, T::type);
    // User entries count too: a prompt that follows the answer becomes the last entry, is no
    // finished assistant turn, and so the answer no longer holds.
    if (type != T::typeUser && type != T::typeAssistant) continue;
    if (isSidechain(entry)) continue;
    const auto time = entryTime(entry);
    // Entries before `since` are left out, so an answer from an earlier time cannot settle this
    // request.
    if (!time || *time < since) continue;
    last = &entry;
    lastTime = time;
  }
  if (!last) return Decision::waiting;

  const platform::Json* content = finishedTurnContent(*last);
  if (!content || !lastTime) return Decision::waiting;

  const std::string line = answerLine(*content);
  // A deferral is returned without looking at sub-agents, as their work matters only when the
  // context is about to be cleared.
  if (answers(line, "defer clear: " + request)) return Decision::deferred;
  if (!answers(line, "ready to clear: " + request)) return Decision::waiting;

  if (subagentWroteAfter(progress.transcript, *lastTime)) return Decision::waiting;
  return Decision::ready;
}

}  // namespace talvo::runtime
