/*
 * Turns one account's settings into the paths, child environment and tmux calls of the host
 * runtime, and codes them to and from JSON. The account directory hangs on a hash of backend URL
 * and user ID, while the tmux socket directory hangs on the state directory, so accounts sharing a
 * state directory share one server. save validates, then prepares both directories and writes the
 * file last; fromJson checks the address again. The text parsers of the enumerations search the
 * output of toString, so reading and writing use one spelling.
 */
#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeHTTPProxy.h"
#include "TalvoHostRuntime/System/RuntimeURL.h"
#include "TalvoPlatform/BackendAddress.h"
#include "TalvoPlatform/Identifiers.h"

namespace talvo::runtime {
namespace {

constexpr std::string_view kSignInSentence = "Sign in to Talvo before starting a context.";
constexpr std::string_view kPrivateDirectorySentence =
    "The private tmux directory is not owned exclusively by this user.";

std::string joinPath(const std::string& directory, std::string_view component) {
  return (std::filesystem::path(directory) / component).string();
}

std::string loginName() {
  const uid_t uid = getuid();
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when there is no fixed limit, hence the 16384-byte start. ERANGE means
  // the entry did not fit, and the loop below doubles the buffer until it does.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
  // pw_name points into buffer, so the name must be copied into the returned string before buffer
  // is destroyed.
  if (found != nullptr && found->pw_name != nullptr) return found->pw_name;
  // A user without a password-database entry (some containers): the uid names it.
  return std::to_string(uid);
}

/// The directory part of a path, as a file URL would drop its last component.
std::string directoryPart(const std::string& path) {
  // parent_path only drops the empty last component of "/a/b/" and would give "/a/b". With the
  // trailing slashes gone first, the result is "/a". The size test keeps a lone "/" from becoming
  // empty.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return std::filesystem::path(trimmed).parent_path().string();
}

bool isExecutableFile(const std::string& path) {
  // A relative path would depend on the working directory of whichever process uses it, so it
  // counts as not executable.
  if (path.empty() || path.front() != '/') return false;
  struct stat info {};
  // stat follows symbolic links, so a link to a program is accepted. The regular-file test is
  // needed because a searchable directory would also pass the X_OK check.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string toString(RuntimeMode mode) {
  switch (mode) {
    case RuntimeMode::bundled: return "Bundled";
    case RuntimeMode::developer: return "Developer (repo checkout)";
  }
  return {};
}

std::optional<RuntimeMode> runtimeModeFromString(std::string_view text) {
  // The match is exact, including case: "Bundled" is found, "bundled" gives nullopt. A new mode
  // must also be added to allRuntimeModes, or its text can be written but not read back.
  for (auto mode : allRuntimeModes)
    if (toString(mode) == text) return mode;
  return std::nullopt;
}

std::string toString(RuntimePermission permission) {
  switch (permission) {
    case RuntimePermission::automatic: return "auto";
    case RuntimePermission::bypass: return "bypass";
  }
  return {};
}

std::optional<RuntimePermission> runtimePermissionFromString(std::string_view text) {
  for (auto permission : allRuntimePermissions)
    if (toString(permission) == text) return permission;
  return std::nullopt;
}

std::vector<std::string> arguments(RuntimePermission permission) {
  switch (permission) {
    // This mode takes two separate arguments, a flag and its value, while bypass is a single flag.
    // Callers must splice in the whole vector rather than count on a fixed length.
    case RuntimePermission::automatic: return {"--permission-mode", "auto"};
    case RuntimePermission::bypass: return {"--dangerously-skip-permissions"};
  }
  return {};
}

std::string toString(RuntimeHostKind host) {
  switch (host) {
    case RuntimeHostKind::tmux: return "tmux";
    case RuntimeHostKind::headless: return "headless";
  }
  return {};
}

std::optional<RuntimeHostKind> runtimeHostKindFromString(std::string_view text) {
  for (auto host : allRuntimeHostKinds)
    if (toString(host) == text) return host;
  return std::nullopt;
}

std::string trimSlashes(std::string_view text) {
  const auto first = text.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of('/');
  // For "/a/b/" first is 1 and last is 3, so three characters are kept: "a/b". Slashes inside the
  // text stay, and text made only of slashes has already returned empty.
  return std::string(text.substr(first, last - first + 1));
}

RuntimeConnection::RuntimeConnection(std::string backendURL, std::string userID, RuntimeHeaders headers,
                                     std::string runtimeDirectory, std::string stateDirectory, std::string claude,
                                     RuntimePermission permission, std::string home, std::optional<std::string> hostID,
                                     std::optional<RuntimeHostKind> newContextHost,
                                     std::optional<bool> newContextsInheritUserSettings)
    : backendURL(trimSlashes(backendURL)),
      userID(std::move(userID)),
      headers(std::move(headers)),
      runtimeDirectory(std::move(runtimeDirectory)),
      stateDirectory(std::move(stateDirectory)),
      claude(std::move(claude)),
      permission(permission),
      home(std::move(home)),
      hostID(std::move(hostID)),
      newContextHost(newContextHost),
      newContextsInheritUserSettings(newContextsInheritUserSettings) {}

std::string RuntimeConnection::accountID() const {
  // The line feed keeps the two fields apart: without it "ab" + "c" and "a" + "bc" would give the
  // same identifier. The URL is trimmed again because backendURL is a public field that can be set
  // after construction. Changing this formula moves every account to another directory and another
  // set of tmux session names, leaving the existing ones behind.
  return platform::sha256Hex(trimSlashes(backendURL) + "\n" + userID).substr(0, 16);
}

std::string RuntimeConnection::accountDirectory() const { return joinPath(stateDirectory, accountID()); }

std::string RuntimeConnection::file() const { return joinPath(accountDirectory(), "connection.json"); }

std::string RuntimeConnection::helper() const { return runtimeDirectory + "/TalvoRuntime"; }

std::string RuntimeConnection::channel() const { return runtimeDirectory + "/talvo-channel"; }

std::string RuntimeConnection::tmux() const { return runtimeDirectory + "/tmux"; }

std::string RuntimeConnection::socketDirectory() const {
  // The hash keeps the path short however long the state directory is, which matters because a
  // Unix socket address holds only about a hundred bytes. The directory is hashed as written, so
  // "/a" and "/a/" lead to different servers.
  return "/tmp/talvo-host-" + std::to_string(getuid()) + "-" + platform::sha256Hex(stateDirectory).substr(0, 12);
}

RuntimeEnvironment RuntimeConnection::environment() const {
  const std::string user = loginName();
  // Where only a proxy reaches the backend, every child needs it as well.
  RuntimeEnvironment environment = networkEnvironment(processEnvironment());
  // map::merge adds only names that are not there yet, so an entry already taken from the network
  // variables would win over one listed here. PATH starts with the directory of claude: for
  // /opt/x/bin/claude that is /opt/x/bin, ahead of the system directories.
  environment.merge(RuntimeEnvironment{
      {"HOME", home},
      {"USER", user},
      {"LOGNAME", user},
      {"PATH", directoryPart(claude) + ":/usr/bin:/bin:/usr/sbin:/sbin"},
      {"LANG", "en_US.UTF-8"},
      {"TERM", "xterm-256color"},
      {"SHELL", "/bin/sh"},
      {"TMUX_TMPDIR", socketDirectory()},
  });
  return environment;
}

RuntimeCommand RuntimeConnection::tmuxCommand(const std::vector<std::string>& arguments) const {
  RuntimeCommand command;
  command.executable = tmux();
  // These are options of tmux itself and must stand before the caller's arguments, which begin
  // with the tmux command. "-L" gives only a name; the directory it is looked up in comes from
  // TMUX_TMPDIR in the environment set below.
  command.arguments = {"-L", std::string(tmuxServer), "-f", "/dev/null"};
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  command.directory = accountDirectory();
  command.environment = environment();
  return command;
}

std::string RuntimeConnection::tmuxSocket() const {
  // For uid 501 this gives /tmp/talvo-host-501-<hash>/tmux-501/talvo. It has to agree with the
  // "-L" name and the TMUX_TMPDIR that tmuxCommand uses, or it points at a socket nobody listens
  // on.
  return (std::filesystem::path(socketDirectory()) / ("tmux-" + std::to_string(getuid())) / tmuxServer).string();
}

void RuntimeConnection::validateBackendURL(const std::string& url) {
  // The transport parses with the same code, so "the host" here is where requests go.
  const auto parsed = RuntimeURL::parse(url);
  // An address that does not parse falls through to the same failure as one with a refused scheme
  // or host.
  if (parsed && (parsed->scheme == "https" || (parsed->scheme == "http" && platform::admitsPlainHTTP(parsed->host)))) {
    return;
  }
  // Signed in, but to an address the account's headers may not travel to.
  throw RuntimeFailure(platform::insecureBackendSentence);
}

void RuntimeConnection::validate() const {
  // The account is checked before the address and the tools, so someone who is signed out is asked
  // to sign in rather than told about a missing tool.
  if (userID.empty() || headers.empty()) throw RuntimeFailure(std::string(kSignInSentence));
  validateBackendURL(backendURL);
  for (const auto& tool : {tmux(), helper(), channel(), claude}) {
    if (!isExecutableFile(tool))
      throw RuntimeFailure("Missing runtime tool: " + tool + ". Rebuild Talvo or install Claude Code in Settings.");
  }
}

void RuntimeConnection::save() const {
  // Runs before anything is created, so a refused connection leaves no directories behind.
  validate();
  RuntimeFiles::directory(accountDirectory());
  const std::string socket = socketDirectory();
  // lstat is used here and below because it does not follow links: a symbolic link at this path is
  // seen as a link and refused, even if it points to a proper directory.
  struct stat info {};
  // Something other than a directory in the way is refused, not replaced.
  if (lstat(socket.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
    throw RuntimeFailure(std::string(kPrivateDirectorySentence));
  RuntimeFiles::directory(socket);
  // Checked again after the directory call, since the directory may have existed before with
  // another owner or mode. The mask 07777 includes the setuid, setgid and sticky bits, so 01700 is
  // refused as well as 0755.
  if (lstat(socket.c_str(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot read the attributes of " + socket);
  // Another user could otherwise reach the tmux server and type into the agents.
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 07777) != 0700)
    throw RuntimeFailure(std::string(kPrivateDirectorySentence));
  // Comes last, so connection.json is written only once the socket directory has passed its
  // checks.
  RuntimeFiles::write(*this, file());
}

Json RuntimeConnection::toJson() const {
  Json json = Json::object();
  json["backendURL"] = backendURL;
  json["userID"] = userID;
  // The account's auth headers are stored as they are, which is why RuntimeWorkspace::settings
  // denies the agent reading any connection.json.
  json["headers"] = headers;
  json["runtimeDirectory"] = runtimeDirectory;
  json["stateDirectory"] = stateDirectory;
  json["claude"] = claude;
  json["permission"] = toString(permission);
  json["home"] = home;
  platform::setIfPresent(json, "hostID", hostID);
  // Left out when unset, so that reading gives nullopt again and "no choice made" stays distinct
  // from an explicit "headless".
  if (newContextHost) json["newContextHost"] = toString(*newContextHost);
  platform::setIfPresent(json, "newContextsInheritUserSettings", newContextsInheritUserSettings);
  return json;
}

RuntimeConnection RuntimeConnection::fromJson(const Json& value) {
  namespace strict = platform::strict;
  const Json& json = strict::object(value, "connection");
  RuntimeConnection connection;
  // Trimmed like the account identifier, so no request path gets a doubled "/".
  connection.backendURL = trimSlashes(strict::requiredString(json, "backendURL"));
  connection.userID = strict::requiredString(json, "userID");
  for (const auto& [name, headerValue] : strict::requiredObject(json, "headers").items()) {
    if (!headerValue.is_string()) throw platform::JsonError("The header \"" + name + "\" is not a string.");
    connection.headers.emplace(name, headerValue.get<std::string>());
  }
  connection.runtimeDirectory = strict::requiredString(json, "runtimeDirectory");
  connection.stateDirectory = strict::requiredString(json, "stateDirectory");
  connection.claude = strict::requiredString(json, "claude");
  const std::string permission = strict::requiredString(json, "permission");
  const auto parsedPermission = runtimePermissionFromString(permission);
  // Unknown text is an error rather than a fall back to automatic, so a misspelled mode cannot
  // silently change what the agent may do.
  if (!parsedPermission) throw platform::JsonError("Unknown permission \"" + permission + "\".");
  connection.permission = *parsedPermission;
  connection.home = strict::requiredString(json, "home");
  connection.hostID = strict::optionalString(json, "hostID");
  // A missing key leaves the field empty, but a key with an unknown host fails the whole read.
  if (const auto host = strict::optionalString(json, "newContextHost")) {
    connection.newContextHost = runtimeHostKindFromString(*host);
    if (!connection.newContextHost) throw platform::JsonError("Unknown host \"" + *host + "\".");
  }
  connection.newContextsInheritUserSettings = strict::optionalBool(json, "newContextsInheritUserSettings");
  // A hand-edited file must not send the account's headers in the clear.
  validateBackendURL(connection.backendURL);
  // The tools have not been looked at by this point; validate does that, so a connection can be
  // read while one of its programs is missing.
  return connection;
}

}  // namespace talvo::runtime
