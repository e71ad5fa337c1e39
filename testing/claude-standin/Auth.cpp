/*
 * Settles two questions for the session: which scenario its own credentials follow, and whether a
 * settings file supplies a key instead. The option's source names become file paths, and these are
 * searched in order until one names a key. The session counts as signed out only when the scenario
 * says so and no key is found.
 */
#include "Auth.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TalvoPlatform/Json.h"

namespace claude_standin {

namespace {

// Returns the name of the setting, not its value. A file that is absent, is not valid JSON or is
// not an object counts as having no key.
std::optional<std::string> keyIn(const std::filesystem::path& file) {
  std::ifstream stream(file);
  if (!stream) return std::nullopt;
  const auto settings = talvo::platform::tryParseJson(std::string((std::istreambuf_iterator<char>(stream)), {}));
  if (!settings || !settings->is_object()) return std::nullopt;
  if (const auto helper = settings->find("apiKeyHelper"); helper != settings->end() && helper->is_string())
    return "apiKeyHelper";
  if (const auto env = settings->find("env"); env != settings->end() && env->is_object()) {
    // apiKeyHelper wins over both variables, and the first of these over the second; a value that
    // is not a string is passed over.
    for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"})
      if (const auto value = env->find(name); value != env->end() && value->is_string()) return name;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> settingSources(const std::optional<std::string>& option) {
  // No option means all three sources, but an empty one gives an empty list and so no settings
  // files. "user,,local" gives "user" and "local".
  if (!option) return {"user", "project", "local"};
  std::vector<std::string> sources;
  std::stringstream stream(*option);
  for (std::string part; std::getline(stream, part, ',');)
    if (!part.empty()) sources.push_back(part);
  return sources;
}

std::vector<std::filesystem::path> settingsFiles(const std::vector<std::string>& sources) {
  const char* home = std::getenv("HOME");
  const std::filesystem::path user = std::filesystem::path(home != nullptr ? home : "/nonexistent") / ".claude";
  std::vector<std::filesystem::path> files;
  // Unknown names add no file. The project and local paths are relative, so they follow the
  // working directory at the time they are opened.
  for (const auto& source : sources) {
    if (source == "user") files.push_back(user / "settings.json");
    if (source == "project") files.push_back(std::filesystem::path(".claude") / "settings.json");
    if (source == "local") files.push_back(std::filesystem::path(".claude") / "settings.local.json");
  }
  return files;
}

std::optional<std::string> settingsKeySource(const std::vector<std::string>& sources) {
  for (const auto& file : settingsFiles(sources))
    if (auto found = keyIn(file)) return found;
  return std::nullopt;
}

std::string authScenario() {
  // An empty variable counts as unset. A set one also hides the file, including a "signed-out"
  // that the session writes there when its login expires.
  if (const char* value = std::getenv("CLAUDE_STANDIN_AUTH"); value != nullptr && *value != '\0') return value;
  const char* home = std::getenv("HOME");
  std::ifstream stream(std::filesystem::path(home != nullptr ? home : "/nonexistent") / ".claude-standin" / "auth");
  std::string line;
  if (stream && std::getline(stream, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) return line;
  }
  return "signed-in";
}

// Just these two names count; any other scenario leaves the credentials in place.
bool signedOutScenario(const std::string& scenario) {
  return scenario == "signed-out" || scenario == "signed-out-status-0";
}

}  // namespace claude_standin
