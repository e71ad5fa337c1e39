// Claude Code's sign-in check and the sign-in report of each context.
#include <exception>
#include <filesystem>
#include <system_error>

#include "TalvoHostRuntime/Hosts/BundledRuntime.h"
#include "TalvoHostRuntime/Programs/ChannelProgram.h"
#include "TalvoHostRuntime/Programs/CodingAgentProgram.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"

namespace talvo::runtime {

std::optional<Json> claudeAuthStatusObject(std::string_view output) {
  const auto first = output.find('{');
  const auto last = output.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last <= first) return std::nullopt;
  auto json = platform::tryParseJson(output.substr(first, last - first + 1));
  if (!json || !json->is_object()) return std::nullopt;
  return json;
}

void BundledRuntime::requireClaudeSignIn(const RuntimeContext& context) const {
  RuntimeCommand command;
  command.executable = connection_.claude;
  command.arguments = {std::string(CodingAgentProgram::settingSourcesOption), std::string(context.settingSources())};
  command.arguments.insert(command.arguments.end(), CodingAgentProgram::authStatusArguments.begin(),
                           CodingAgentProgram::authStatusArguments.end());
  // Project settings are those of the directory it runs in: in the home
  // directory they would be the user's own.
  command.directory = context.workspace(connection_);
  command.environment = connection_.environment();
  const RuntimeResult result = run_(command, RuntimeProcess::defaultTimeout);
  if (result.status != 0) throw RuntimeAuthenticationRequired();
  const auto status = claudeAuthStatusObject(result.output);
  if (!status) throw RuntimeAuthenticationRequired();
  const auto loggedIn = status->find(std::string(CodingAgentProgram::loggedInKey));
  if (loggedIn == status->end() || !loggedIn->is_boolean() || !loggedIn->get<bool>()) {
    throw RuntimeAuthenticationRequired();
  }
}

void BundledRuntime::checkClaudeAuth(const RuntimeContext& context) const {
  std::exception_ptr failure;
  std::string message;
  try {
    std::error_code ignored;
    if (!std::filesystem::is_directory(context.workspace(connection_), ignored)) context.generate(connection_);
    requireClaudeSignIn(context);
    return;
  } catch (const std::exception& error) {
    failure = std::current_exception();
    message = error.what();
  }
  // The context's files are on disk even though its agent does not start.
  context.generate(connection_);
  try {
    authReporter_->enqueue(context, message, false, clock_->now());
  } catch (const std::exception&) {
    // The caller learns of the failed check either way.
  }
  std::rethrow_exception(failure);
}

void BundledRuntime::reconcileAuth(const RuntimeContext& context, const RuntimeLocalHealth& local,
                                   std::optional<platform::TimePoint> now) const {
  const platform::TimePoint at = now.value_or(clock_->now());
  const auto enqueue = [&](const std::optional<std::string>& message, bool clear) {
    try {
      authReporter_->enqueue(context, message, clear, at);
    } catch (const std::exception&) {
      // Another process holds the report's lock; its change wins this round.
    }
  };
  if (!context.desiredRunning) return enqueue(std::nullopt, true);
  if (local.signInRequired) {
    // The agent's record asks until a turn reaches it, also after the user
    // has signed in again: Claude Code's own answer decides.
    try {
      requireClaudeSignIn(context);
    } catch (const std::exception&) {
      return enqueue(std::string(HeadlessProgress::signInStatus), false);
    }
    return enqueue(std::nullopt, true);
  }
  const auto report = authReporter_->saved(context);
  if (!report) return;
  if (report->clearing) return enqueue(std::nullopt, false);
  try {
    requireClaudeSignIn(context);
  } catch (const std::exception&) {
    return enqueue(std::nullopt, false);
  }
  const auto progress = HeadlessProgress::read(context, connection_);
  const bool progressWantsSignIn = progress && progress->state == ChannelProgram::stateAuthRequired;
  enqueue(std::nullopt, local.present && !local.dead && !progressWantsSignIn);
}

}  // namespace talvo::runtime
