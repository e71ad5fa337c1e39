/*
 * Finds the command-line programs the app runs and builds the environments they run in. discover
 * asks the user's login shell for each program, and resolve combines the answers with a list of
 * known directories into one path per program found and an ordered directory list, which
 * searchPath joins into a PATH. bundled skips the shell and looks for claude alone.
 * commandEnvironment adjusts an environment it is given, while vendorEnvironment starts from a
 * small fixed set and adds the network settings.
 */
#include "TalvoMac/Host/HostTools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <QJsonArray>

#include "TalvoHostRuntime/System/RuntimeHTTPProxy.h"
#include "TalvoMac/App/AppTasks.h"
#include "TalvoPlatform/Log.h"

extern char** environ;

namespace talvo::mac {
namespace {

const platform::Logger& toolsLog() {
  static const platform::Logger logger("io.talvo.mac", "HostTools");
  return logger;
}

// The cast is needed because isdigit is undefined for negative values, which bytes above 127 have
// where char is signed.
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The last digit always stays: "007" becomes "7" and "000" becomes "0".
std::string_view withoutLeadingZeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

std::string nodeVersionManagerDirectory(const std::string& home, const HostEnvironment& environment) {
  if (const auto found = environment.find("NVM_DIR"); found != environment.end()) return found->second;
  return home + "/.nvm";
}

// A directory that is absent or can't be opened gives an empty list, the normal case without nvm.
// The entries come in no particular order; knownDirectories sorts them.
std::vector<std::string> installedNodeVersions(const std::string& nvmDirectory) {
  std::vector<std::string> versions;
  std::error_code error;
  std::filesystem::directory_iterator entries(nvmDirectory + "/versions/node", error);
  if (error) return versions;
  for (const auto& entry : entries) versions.push_back(entry.path().filename().string());
  return versions;
}

std::string parentDirectory(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// A relative path would depend on the working directory, and a colon would split into two entries
// once the directory is joined into PATH. This also drops lines a shell prints that are not paths,
// such as an alias definition.
bool isCandidatePath(const std::string& path) { return path.starts_with('/') && path.find(':') == std::string::npos; }

}  // namespace

// The order matters: discover probes in this order, and resolve puts the directories of earlier
// names first.
const std::vector<std::string>& HostTools::names() {
  static const std::vector<std::string> all{"claude", "tmux", "bun", "codex", "agy", "python3"};
  return all;
}

std::vector<std::string> HostTools::missing() const {
  std::vector<std::string> absent;
  for (const auto& name : names())
    if (!paths.contains(name)) absent.push_back(name);
  return absent;
}

std::string HostTools::searchPath() const {
  std::string joined;
  for (const auto& directory : directories) {
    if (!joined.empty()) joined += ':';
    joined += directory;
  }
  return joined;
}

QJsonObject HostTools::toJson() const {
  QJsonObject found;
  for (const auto& [name, path] : paths) found.insert(QString::fromStdString(name), QString::fromStdString(path));
  QJsonArray list;
  for (const auto& directory : directories) list.append(QString::fromStdString(directory));
  return QJsonObject{{QStringLiteral("paths"), found}, {QStringLiteral("directories"), list}};
}

// All or nothing: a missing part or a single value that is not a string rejects the whole object.
// The paths are not checked against the disk here, so a stored program may have gone since.
std::optional<HostTools> HostTools::fromJson(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject object = value.toObject();
  const QJsonValue found = object.value(QStringLiteral("paths"));
  const QJsonValue list = object.value(QStringLiteral("directories"));
  if (!found.isObject() || !list.isArray()) return std::nullopt;
  HostTools tools;
  const QJsonObject foundObject = found.toObject();
  for (auto entry = foundObject.begin(); entry != foundObject.end(); ++entry) {
    if (!entry.value().isString()) return std::nullopt;
    tools.paths.emplace(entry.key().toStdString(), entry.value().toString().toStdString());
  }
  for (const auto& directory : list.toArray()) {
    if (!directory.isString()) return std::nullopt;
    tools.directories.push_back(directory.toString().toStdString());
  }
  return tools;
}

HostTools HostTools::bundled() { return bundled(HostAccount::homeDirectory(), isExecutableFile); }

HostTools HostTools::bundled(const std::string& home, const IsExecutable& isExecutable) {
  HostTools tools;
  tools.directories = {home + "/.local/bin", "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"};
  for (const auto& directory : tools.directories) {
    // The first directory that has claude wins. Without a match paths stays empty, but the
    // directories are still returned.
    if (const std::string claude = directory + "/claude"; isExecutable(claude)) {
      tools.paths.emplace("claude", claude);
      break;
    }
  }
  return tools;
}

QCoro::Task<HostTools> HostTools::discover(DiscoveryOptions options) {
  const std::string home = options.home ? *options.home : HostAccount::homeDirectory();
  const HostEnvironment environment = options.environment ? *options.environment : processEnvironment();
  std::string shell;
  if (options.loginShell) {
    shell = *options.loginShell;
  } else {
    // The account lookup may wait on the network (LDAP, sssd).
    shell = co_await onRuntimeWorker([](std::stop_token) { return HostAccount::current().shell; });
  }
  // An empty, relative or non-executable shell falls back to /bin/sh, so the probes always have an
  // absolute path to start.
  if (shell.empty() || !shell.starts_with('/') || !isExecutableFile(shell)) shell = "/bin/sh";
  const auto known = knownDirectories(home, environment,
                                      installedNodeVersions(nodeVersionManagerDirectory(home, environment)));

  // An interactive login shell reads the files where version managers extend
  // PATH. One probe at a time; a stuck one would hang the rest the same way.
  std::map<std::string, std::string> probes;
  for (const auto& name : names()) {
    // The name goes into the shell line unquoted, which works because names() holds only plain
    // words.
    HostCommand probe{shell, {"-l", "-i", "-c", "command -v " + name}, home};
    std::optional<HostProcessResult> result;
    try {
      // Only a time-out is handled here; other errors, such as a shell that can't be launched,
      // leave discover as exceptions.
      result = co_await HostProcess::run(std::move(probe), environment, options.probeTimeout);
    } catch (const HostProcessTimeout&) {
      toolsLog().notice(shell + " did not answer the probe for " + name +
                        " in time; the remaining tools are looked for in the known directories only.");
      // Answers already collected are kept and still go to resolve.
      break;
    }
    // A non-zero status means the shell doesn't know the name. Only standard output is kept, so
    // warnings the shell writes to standard error are not taken for paths.
    if (result->status == 0) probes.emplace(name, result->stdout);
  }
  co_return resolve(probes, known, isExecutableFile);
}

std::vector<std::string> HostTools::knownDirectories(const std::string& home, const HostEnvironment& environment,
                                                     std::vector<std::string> nodeVersions) {
  // The order is the order of preference, since resolve takes the first directory that holds a
  // program.
  std::vector<std::string> list{home + "/.local/bin", home + "/.bun/bin", "/opt/homebrew/bin"};
  if (const auto bin = environment.find("NVM_BIN"); bin != environment.end()) list.push_back(bin->second);
  // Newest first: v20.1.0 comes before v9.11.0, because runs of digits are compared as numbers.
  std::stable_sort(nodeVersions.begin(), nodeVersions.end(),
                   [](const std::string& left, const std::string& right) { return compareNatural(left, right) > 0; });
  const std::string nvm = nodeVersionManagerDirectory(home, environment);
  for (const auto& version : nodeVersions) list.push_back(nvm + "/versions/node/" + version + "/bin");
  list.insert(list.end(), {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"});
  // NVM_BIN often names one of the version directories too; the repeat is dropped and its earlier
  // place kept.
  return uniqueDirectories(list);
}

// Chooses a path for each name without touching the disk itself: isExecutable decides what exists.
// A name without a match is left out of paths, which is what missing() reports.
HostTools HostTools::resolve(const std::map<std::string, std::string>& probes,
                             const std::vector<std::string>& knownDirectories, const IsExecutable& isExecutable) {
  HostTools tools;
  std::vector<std::string> found;
  for (const auto& name : names()) {
    std::vector<std::string> candidates;
    if (const auto probe = probes.find(name); probe != probes.end()) {
      std::string_view rest = probe->second;
      // Each line of the answer is a candidate, as startup files may print text before it. With
      // "Welcome" and then "/opt/x/claude", the first pass cuts at index 7 and the second finds no
      // line feed and takes the rest; "Welcome" is rejected below because it has no leading slash.
      // Empty lines are skipped.
      while (!rest.empty()) {
        const auto end = rest.find('\n');
        if (end != 0) candidates.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
    }
    // These come after the shell's answers, so the program the user's own shell would run is
    // preferred.
    for (const auto& directory : knownDirectories) candidates.push_back(directory + "/" + name);
    const auto path = std::find_if(candidates.begin(), candidates.end(), [&](const std::string& candidate) {
      return isCandidatePath(candidate) && isExecutable(candidate);
    });
    if (path == candidates.end()) continue;
    tools.paths.emplace(name, *path);
    found.push_back(parentDirectory(*path));
  }
  // Directories of programs that were found go ahead of the known ones, so a bare name on the
  // search path tends to lead to the same program. uniqueDirectories then keeps the first of each.
  found.insert(found.end(), knownDirectories.begin(), knownDirectories.end());
  tools.directories = uniqueDirectories(found);
  return tools;
}

std::vector<std::string> HostTools::uniqueDirectories(const std::vector<std::string>& directories) {
  std::vector<std::string> kept;
  for (const auto& directory : directories) {
    // The comparison is by text, so "/bin" and "/bin/" count as two directories.
    if (!isCandidatePath(directory) || std::find(kept.begin(), kept.end(), directory) != kept.end()) continue;
    kept.push_back(directory);
  }
  return kept;
}

// Works on its own copy of the environment. PATH is replaced, not extended.
HostEnvironment HostTools::commandEnvironment(HostEnvironment environment, const std::string& searchPath) {
  environment["PATH"] = searchPath;
  // With TMUX set, tmux takes itself to be running inside another session and refuses to attach.
  for (const char* name : {"TMUX", "TMUX_PANE", "TALVO_CLEAR_DETACHED"}) environment.erase(name);
  return environment;
}

HostEnvironment HostTools::vendorEnvironment(const std::string& claude) {
  // The home the app finds the program in and runs it in, so a private HOME
  // (a test's, the demo's) is never mixed with the account's own.
  HostAccount account = HostAccount::current();
  account.home = HostAccount::homeDirectory();
  return vendorEnvironment(claude, account, processEnvironment());
}

HostEnvironment HostTools::vendorEnvironment(const std::string& claude, const HostAccount& account,
                                             const HostEnvironment& appEnvironment) {
  // Nothing else of the app's environment is passed on apart from what networkEnvironment picks.
  // For /home/x/.local/bin/claude the PATH starts with /home/x/.local/bin, followed by the system
  // directories.
  HostEnvironment environment{{"HOME", account.home},
                              {"USER", account.name},
                              {"LOGNAME", account.name},
                              {"PATH", parentDirectory(claude) + ":/usr/bin:/bin:/usr/sbin:/sbin"},
                              {"LANG", "en_US.UTF-8"}};
  const runtime::EnvironmentLookup app = [&appEnvironment](const std::string& name) -> std::optional<std::string> {
    if (const auto found = appEnvironment.find(name); found != appEnvironment.end()) return found->second;
    return std::nullopt;
  };
  // merge only adds keys that are not there yet, so the fixed values above win.
  environment.merge(runtime::networkEnvironment(app));
  return environment;
}

// Variables that are not set are left out rather than passed on empty.
HostEnvironment HostTools::desktopSession(const HostEnvironment& environment) {
  HostEnvironment session;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
    if (const auto found = environment.find(name); found != environment.end()) session.insert(*found);
  return session;
}

bool HostTools::isExecutableFile(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a program counts. The check for a regular file is
  // needed because directories usually carry the execute permission too.
  if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

HostEnvironment HostTools::processEnvironment() {
  HostEnvironment environment;
  // environ itself can be null, for example after clearenv.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // Splits at the first equals sign, so "A=b=c" gives A the value "b=c". If a name occurs twice,
    // the first entry is kept.
    environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return environment;
}

// Returns -1, 0 or 1, comparing runs of digits by value and all else byte by byte. For "v20.1.0"
// and "v9.11.0" the v is equal, then the runs "20" and "9" differ in length, so the result is 1.
int HostTools::compareNatural(std::string_view left, std::string_view right) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < left.size() && j < right.size()) {
    if (isDigit(left[i]) && isDigit(right[j])) {
      std::size_t leftEnd = i;
      while (leftEnd < left.size() && isDigit(left[leftEnd])) ++leftEnd;
      std::size_t rightEnd = j;
      while (rightEnd < right.size() && isDigit(right[rightEnd])) ++rightEnd;
      const auto a = withoutLeadingZeros(left.substr(i, leftEnd - i));
      const auto b = withoutLeadingZeros(right.substr(j, rightEnd - j));
      // Without leading zeros the longer run is the larger number, and runs of equal length
      // compare correctly as text. Nothing is converted to an integer, so a run of any length
      // can't overflow.
      if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
      if (const int order = a.compare(b); order != 0) return order < 0 ? -1 : 1;
      i = leftEnd;
      j = rightEnd;
      continue;
    }
    const auto a = static_cast<unsigned char>(left[i]);
    const auto b = static_cast<unsigned char>(right[j]);
    if (a != b) return a < b ? -1 : 1;
    ++i;
    ++j;
  }
  // One text is used up: the one with something left is greater, so "v1" sorts before "v1.2".
  // Texts that differ only in leading zeros, such as "1.02" and "1.2", reach the end as equal.
  if (i < left.size()) return 1;
  if (j < right.size()) return -1;
  return 0;
}

}  // namespace talvo::mac
