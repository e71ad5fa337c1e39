#pragma once
// Where the stand-in's sign-in comes from, as the real program decides it:
// its own credentials (the "auth" scenario), or a key in the settings it reads.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace claude_standin {

/// The setting sources of "--setting-sources <list>"; all of them without it.
std::vector<std::string> settingSources(const std::optional<std::string>& option);

/// The settings files of the sources, in their order: "user"
/// $HOME/.claude/settings.json, "project" ./.claude/settings.json, "local"
/// ./.claude/settings.local.json.
std::vector<std::filesystem::path> settingsFiles(const std::vector<std::string>& sources);

/// The key a settings file signs in with: "apiKeyHelper", or an "env" entry
/// ANTHROPIC_API_KEY or ANTHROPIC_AUTH_TOKEN, from the sources' files.
/// Nothing when none has one.
std::optional<std::string> settingsKeySource(const std::vector<std::string>& sources);

/// The auth scenario: CLAUDE_STANDIN_AUTH, else the first line of
/// $HOME/.claude-standin/auth, else "signed-in".
std::string authScenario();

/// Whether the auth scenario leaves the program's own credentials empty.
bool signedOutScenario(const std::string& scenario);

/// The sentence the prompt shows while nothing signs the program in.
inline constexpr const char* notLoggedInNotice = "Not logged in \u00B7 run /login";

}  // namespace claude_standin
