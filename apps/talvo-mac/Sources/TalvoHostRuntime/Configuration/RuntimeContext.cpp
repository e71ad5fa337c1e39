/*
 * Guards the name of a context, derives its directory, files and tmux names from that name, and
 * codes its settings to and from JSON. The name ends up as a path component and inside a tmux
 * target, so both the constructor and read enforce the name rule, while fromJson leaves it to its
 * caller. All paths start from the connection's account directory, so the same context name under
 * another account leads elsewhere.
 */
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"

#include <filesystem>
#include <utility>

#include "TalvoHostRuntime/Programs/ChannelProgram.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"

namespace talvo::runtime {
namespace {

// Plain ASCII ranges keep the answer independent of the locale, so bytes of accented letters are
// refused.
bool isLowerAlphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

RuntimeContext::RuntimeContext(std::string name, int port, std::string model, std::string effort,
                               std::string charter, RuntimeHostKind host, bool inheritUserSettings) {
  // Must come before the move below, which leaves the parameter without a dependable value.
  validateName(name);
  this->name = std::move(name);
  this->port = port;
  this->model = std::move(model);
  this->effort = std::move(effort);
  this->charter = std::move(charter);
  this->host = host;
  this->inheritUserSettings = inheritUserSettings;
}

bool RuntimeContext::isValidName(std::string_view name) {
  // "auto" would pass the character rule, so it is excluded by itself.
  if (name == "auto") return false;
  // The empty test has to come first, because front() on an empty view is undefined.
  if (name.empty() || name.size() > 32 || !isLowerAlphanumeric(name.front())) return false;
  // "a-1" passes and "-a" does not, so a name cannot look like a command-line option. Neither "/",
  // "." nor ":" is admitted, which keeps a name to one path component and out of tmux's target
  // syntax.
  for (char c : name.substr(1))
    if (!isLowerAlphanumeric(c) && c != '_' && c != '-') return false;
  return true;
}

void RuntimeContext::validateName(std::string_view name) {
  if (!isValidName(name))
    throw RuntimeFailure("Use 1\u201332 lowercase letters, numbers, hyphens or underscores. auto is reserved.");
}

std::string RuntimeContext::directory(const RuntimeConnection& connection) const {
  return (std::filesystem::path(connection.accountDirectory()) / name).string();
}

std::string RuntimeContext::workspace(const RuntimeConnection& connection) const {
  return (std::filesystem::path(directory(connection)) / RuntimeWorkspace::workspaceName).string();
}

std::string RuntimeContext::stateFile(const RuntimeConnection& connection) const {
  return (std::filesystem::path(directory(connection)) / ChannelProgram::progressName).string();
}

std::string RuntimeContext::contextFile(const RuntimeConnection& connection) const {
  return (std::filesystem::path(directory(connection)) / RuntimeWorkspace::contextFileName).string();
}

std::string RuntimeContext::session(const RuntimeConnection& connection) const {
  // Accounts of one state directory share a tmux server, so the account ID keeps their equally
  // named contexts apart.
  return "talvo-" + connection.accountID() + "-" + name;
}

std::string RuntimeContext::target(const RuntimeConnection& connection) const {
  // Without "=", tmux also accepts a prefix: with "work" stopped, its target could reach the
  // session of "work-2".
  return "=" + session(connection) + ":";
}

Json RuntimeContext::toJson() const {
  return Json{
      {"name", name},
      {"port", port},
      {"model", model},
      {"effort", effort},
      {"charter", charter},
      {"desiredRunning", desiredRunning},
      {"host", toString(host)},
      {"inheritUserSettings", inheritUserSettings},
  };
}

RuntimeContext RuntimeContext::fromJson(const Json& value) {
  namespace strict = platform::strict;
  const Json& json = strict::object(value, "context");
  RuntimeContext context;
  context.name = strict::requiredString(json, "name");
  const auto port = strict::requiredInt(json, "port");
  // Tested before the cast, so a number too large for a port is refused rather than narrowed. Both
  // 0 and 65535 pass.
  if (port < 0 || port > 65535) throw platform::JsonError("The port " + std::to_string(port) + " is out of range.");
  context.port = static_cast<int>(port);
  context.model = strict::requiredString(json, "model");
  context.effort = strict::requiredString(json, "effort");
  context.charter = strict::requiredString(json, "charter");
  context.desiredRunning = strict::requiredBool(json, "desiredRunning");
  // A file without this key keeps the field's default, tmux, and not the headless default that
  // applies to new contexts.
  if (const auto host = strict::optionalString(json, "host")) {
    const auto parsed = runtimeHostKindFromString(*host);
    if (!parsed) throw platform::JsonError("Unknown host \"" + *host + "\".");
    context.host = *parsed;
  }
  context.inheritUserSettings = strict::optionalBool(json, "inheritUserSettings").value_or(false);
  return context;
}

RuntimeContext RuntimeContext::read(const std::string& folder) {
  const std::filesystem::path directory(folder);
  const std::string file = (directory / RuntimeWorkspace::contextFileName).string();
  RuntimeContext context = RuntimeFiles::read<RuntimeContext>(file);
  // The name must equal the folder's, or a copied folder would yield a context whose paths lead
  // back to the original. The folder must come without a trailing "/", since filename() would then
  // be empty and nothing would match.
  if (!isValidName(context.name) || context.name != directory.filename().string())
    throw platform::JsonError("The context file " + file + " names another context.");
  return context;
}

}  // namespace talvo::runtime
