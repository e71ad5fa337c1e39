// The host files of a context and the environments of its processes.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/Programs/ChannelProgram.h"
#include "TalvoHostRuntime/System/RuntimeHTTPProxy.h"

namespace talvo::runtime {
namespace {

// The path operator adds a separator only where one is needed: "/a/b" and "/a/b/" both give
// "/a/b/x" for the name "x".
std::string inDirectory(const std::string& directory, std::string_view name) {
  return (std::filesystem::path(directory) / name).string();
}

// A missing header gives an empty string, so launchEnvironment still sets its variable, with an
// empty value.
std::string headerValue(const RuntimeConnection& connection, const std::string& name) {
  const auto found = connection.headers.find(name);  // exact name, case included
  return found == connection.headers.end() ? std::string() : found->second;
}

// A TMPDIR that is set but empty counts as unset and gives "/tmp".
std::string temporaryDirectory() {
  const char* value = std::getenv("TMPDIR");
  return value != nullptr && *value != '\0' ? std::string(value) : std::string("/tmp");
}

// The source wins: a name already in the target is overwritten, and names the source lacks stay as
// they were. The environments below depend on this, since each merge overrides the layers before
// it.
void mergeInto(RuntimeEnvironment& target, const RuntimeEnvironment& source) {
  for (const auto& [name, value] : source) target[name] = value;
}

}  // namespace

std::string RuntimeContext::headlessLog(const RuntimeConnection& connection) const {
  return inDirectory(directory(connection), ChannelProgram::headlessLogName);
}

std::string RuntimeContext::headlessPIDFile(const RuntimeConnection& connection) const {
  return inDirectory(directory(connection), ChannelProgram::headlessPIDName);
}

std::string RuntimeContext::headlessSecretFile(const RuntimeConnection& connection) const {
  return inDirectory(directory(connection), ChannelProgram::headlessSecretName);
}

std::string RuntimeContext::headlessActivityFile(const RuntimeConnection& connection) const {
  return inDirectory(directory(connection), ChannelProgram::activityName);
}

std::string RuntimeContext::heartbeatFile(const RuntimeConnection& connection) const {
  return inDirectory(directory(connection), ChannelProgram::heartbeatName);
}

// Each option and its value are separate elements, so a value with spaces needs no quoting. An
// empty model or effort leaves out its option as well: with inherited user settings, no model and
// the effort "high", the list is --permission-mode auto, --setting-sources with its value, then
// --effort high.
std::vector<std::string> RuntimeContext::headlessArguments(const RuntimeConnection& connection) const {
  std::vector<std::string> result{"--permission-mode",
                                  connection.permission == RuntimePermission::bypass ? "bypassPermissions" : "auto"};
  if (!inheritUserSettings) result.emplace_back("--strict-mcp-config");
  result.insert(result.end(), {"--setting-sources", std::string(settingSources())});
  if (!model.empty()) result.insert(result.end(), {"--model", model});
  if (!effort.empty()) result.insert(result.end(), {"--effort", effort});
  return result;
}

RuntimeEnvironment RuntimeContext::channelEnvironment(const RuntimeConnection& connection) const {
  RuntimeEnvironment environment{
      {"TALVO_BACKEND_URL", connection.backendURL},
      {"TALVO_USER_ID", connection.userID},
      {"TALVO_CONTEXT", name},
      {"TALVO_CONTEXT_CHARTER", charter},
      {"TALVO_CHANNEL_PORT", std::to_string(port)},
      {"TALVO_CLAIM_ESCALATIONS", "1"},
      {"TALVO_HARNESS_ROLE", "conversational"},
      {"TALVO_HARNESS_KIND", "talvo-mac"},
      {"TALVO_HARNESS_CAPABILITIES", "context_commands"},
      {"TALVO_CHANNEL_HEARTBEAT_FILE", heartbeatFile(connection)},
  };
  // Without a host ID the variable is left out, not set empty; a value from an earlier layer then
  // survives the merge in headlessEnvironment.
  if (connection.hostID) environment["TALVO_HOST_ID"] = *connection.hostID;
  return environment;
}

RuntimeEnvironment RuntimeContext::launchEnvironment(const RuntimeConnection& connection) const {
  RuntimeEnvironment environment = connection.environment();
  // These four replace entries of the same name from connection.environment(), even when a header
  // is missing and its value is empty.
  mergeInto(environment, {
                             {"TALVO_AUTH_HEADER", headerValue(connection, "Authorization")},
                             {"TALVO_AUTH_TOKEN", headerValue(connection, "X-Talvo-Auth-Token")},
                             {"TALVO_USER_ID", connection.userID},
                             {"TALVO_CONTEXT", name},
                         });
  return environment;
}

// Built in layers, later ones winning: the launch environment, the channel's variables, then the
// headless ones. TALVO_USER_ID and TALVO_CONTEXT occur in the first two with the same values, so
// their order does not matter for these.
RuntimeEnvironment RuntimeContext::headlessEnvironment(const RuntimeConnection& connection) const {
  RuntimeEnvironment environment = launchEnvironment(connection);
  mergeInto(environment, channelEnvironment(connection));
  // Compact, "/" unescaped; invalid UTF-8 throws the encoder's error.
  const std::string encodedArguments = Json(headlessArguments(connection)).dump();
  // HeadlessHost::isHost compares TALVO_HEADLESS_DIR with directory(connection) to tell which
  // context a process serves; a different value here would make it reject the context's own host.
  // The port must likewise stay the one HeadlessHost::control posts to.
  mergeInto(environment, {
                             {"TMPDIR", temporaryDirectory()},
                             {"TALVO_HEADLESS_DIR", directory(connection)},
                             {"TALVO_HEADLESS_PORT", std::to_string(port)},
                             {"TALVO_HEADLESS_CLAUDE", connection.claude},
                             {"TALVO_HEADLESS_WORKSPACE", workspace(connection)},
                             {"TALVO_HEADLESS_ARGS", encodedArguments},
                         });
  return environment;
}

std::string RuntimeContext::startProxiesFile(const RuntimeConnection& connection) const {
  return inDirectory(directory(connection), "start-proxies.json");
}

// Records the network variables of the calling process for a later takeStartProxies. Errors are
// not caught here, so they reach the caller.
void RuntimeContext::saveStartProxies(const RuntimeConnection& connection) const {
  RuntimeFiles::data(platform::dumpJson(Json(networkEnvironment(processEnvironment()))), startProxiesFile(connection));
}

// Meant to be read once: taking the proxies also removes their file. An empty object gives an
// empty environment, which differs from the nothing returned for a missing or malformed file.
std::optional<RuntimeEnvironment> RuntimeContext::takeStartProxies(const RuntimeConnection& connection) const {
  try {
    const std::string data = RuntimeFiles::readData(startProxiesFile(connection));
    // Removed before parsing, so content that does not decode is not left for the next call.
    removeStartProxies(connection);
    const Json saved = platform::parseJson(data);
    if (!saved.is_object()) return std::nullopt;
    RuntimeEnvironment proxies;
    for (const auto& [name, value] : saved.items()) {
      // Entries are judged one by one: an unlisted name or a value that is not a string is skipped
      // and the others are kept.
      const bool known = std::find(networkVariables.begin(), networkVariables.end(), name) != networkVariables.end();
      if (known && value.is_string()) proxies.emplace(name, value.get<std::string>());
    }
    return proxies;
  } catch (const std::exception&) {
    // Needed when the read itself threw, before the removal above; after a parse error it merely
    // repeats that removal.
    removeStartProxies(connection);
    return std::nullopt;
  }
}

// Passing an error code keeps a missing file or a failed delete from throwing, so this can be
// called whether or not the file exists, including from the handler in takeStartProxies.
void RuntimeContext::removeStartProxies(const RuntimeConnection& connection) const {
  std::error_code ignored;
  std::filesystem::remove(startProxiesFile(connection), ignored);
}

}  // namespace talvo::runtime
