/*
 * Turns context actions and the new-context form into argument lists for scripts/talvo-context.sh
 * under the repository root, run through /bin/bash. Names and directories are checked while the
 * line is built, so a bad value ends in a HostError and no command. context() and start() both
 * finish in script(), which puts the script path first; tmuxEnvironment() relies on that layout
 * when it reads the verb from the second argument. Nothing is run here: the caller gets the
 * HostCommand back.
 */
#include "TalvoMac/Host/HostCommand.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoMac/Host/HostAccount.h"
#include "TalvoMac/Host/HostTools.h"
#include "TalvoPlatform/Text.h"

namespace talvo::mac {
namespace {

constexpr std::string_view defaultContext = "talvo";

void validateName(std::string_view name) {
  if (!runtime::RuntimeContext::isValidName(name)) throw HostError(std::string(HostTexts::invalidName));
}

HostCommand script(std::vector<std::string> arguments, std::string_view repoRoot) {
  std::string root = HostCommand::absolutePath(repoRoot);
  // absolutePath() keeps the single slash of "/", so plain joining would give
  // "//scripts/talvo-context.sh" for that root.
  arguments.insert(arguments.begin(), root == "/" ? "/scripts/talvo-context.sh" : root + "/scripts/talvo-context.sh");
  return HostCommand{"/bin/bash", std::move(arguments), std::move(root)};
}

}  // namespace

std::vector<std::string> ContextAction::arguments() const {
  switch (kind) {
    case Kind::stop: return {"stop", name};
    case Kind::restart: return {"restart", name};
    case Kind::clear:
      if (now) return {"clear", name, "--now"};
      return {"clear", name};
    case Kind::show: return {"show", name};
    case Kind::list: return {"list"};
  }
  return {};
}

std::string HostCommand::absolutePath(std::string_view path) {
  std::string expanded = platform::trimWhitespace(path);
  // "~user" is another user's home: not ours to guess, so it stays relative.
  if (expanded == "~" || expanded.starts_with("~/")) expanded = HostAccount::homeDirectory() + expanded.substr(1);
  if (!expanded.starts_with('/')) throw HostError(std::string(HostTexts::notAbsolute));
  // Works on the text alone: symbolic links stay unresolved and the directory need not exist. With
  // home "/home/u", "~/src/../work/" becomes "/home/u/work/" here, and the loop drops the last
  // slash.
  std::string normal = std::filesystem::path(expanded).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

HostCommand HostCommand::context(const ContextAction& action, std::string_view repoRoot) {
  auto arguments = action.arguments();
  // list yields one element and has no name to check; the other kinds put it second.
  if (arguments.size() > 1) validateName(arguments[1]);
  if (action.kind == ContextAction::Kind::stop && action.name == defaultContext)
    throw HostError(std::string(HostTexts::cannotStopDefault));
  return script(std::move(arguments), repoRoot);
}

HostCommand HostCommand::start(const ContextStartOptions& options, std::string_view repoRoot) {
  validateName(options.name);
  if (options.name == defaultContext) throw HostError(std::string(HostTexts::defaultExists));
  std::string directory = absolutePath(options.directory);
  static constexpr std::array<std::string_view, 4> providers{"claude", "codex", "gemini", "antigravity"};
  if (!options.provider.empty() && std::find(providers.begin(), providers.end(), options.provider) == providers.end())
    throw HostError(std::string(HostTexts::unknownProvider));
  std::vector<std::string> arguments{"start", options.name, std::move(directory)};
  const std::array<std::pair<const char*, const std::string*>, 4> pairs{{{"--provider", &options.provider},
                                                                         {"--model", &options.model},
                                                                         {"--effort", &options.effort},
                                                                         {"--charter", &options.charter}}};
  for (const auto& [flag, value] : pairs) {
    // An empty value drops its flag too, so the script never gets "--model" with nothing after it.
    if (value->empty()) continue;
    arguments.emplace_back(flag);
    arguments.push_back(*value);
  }
  return script(std::move(arguments), repoRoot);
}

std::optional<HostCommand> HostCommand::tmuxEnvironment(const HostTools& tools) const {
  if (arguments.size() < 2) return std::nullopt;
  const std::string& verb = arguments[1];
  if (verb != "start" && verb != "restart" && verb != "clear") return std::nullopt;
  const auto tmux = tools.paths.find("tmux");
  if (tmux == tools.paths.end()) throw HostError(std::string(HostTexts::noTmux));
  // tmux itself reads the lone ";" as the end of a command, so one call starts the server and then
  // sets PATH; no shell is involved.
  return HostCommand{tmux->second, {"start-server", ";", "set-environment", "-g", "PATH", tools.searchPath()}, directory};
}

std::string HostCommand::attachCommand(std::string_view name) {
  validateName(name);
  const std::string session = name == defaultContext ? "slow-agent" : "talvo-" + std::string(name);
  // The "=" asks tmux for an exact match; without it "talvo-web" could also find "talvo-web2". The
  // quotes keep zsh from expanding a leading "=".
  return "tmux attach -t '=" + session + "'";
}

}  // namespace talvo::mac
