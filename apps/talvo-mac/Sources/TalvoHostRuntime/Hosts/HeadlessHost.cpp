#include "TalvoHostRuntime/Hosts/HeadlessHost.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>

#include "TalvoHostRuntime/Programs/ChannelProgram.h"
#include "TalvoHostRuntime/Hosts/HeadlessProgress.h"
#include "TalvoHostRuntime/System/RuntimeDescriptor.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/System/RuntimeProcess.h"
#include "TalvoHostRuntime/Supervision/RuntimeSupervisorPolicy.h"
#include "TalvoPlatform/Iso8601.h"
#include "TalvoPlatform/Text.h"

namespace talvo::runtime {
namespace {

/// The file's content, or nothing when it cannot be read: missing, not a
/// regular file, or larger than a state file may be.
std::optional<std::string> readWhole(const std::string& path) {
  try {
    return RuntimeFiles::readData(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::string procFile(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

/// NUL-terminated strings; a last one without its NUL still counts.
std::vector<std::string> nulSeparated(const std::string& content) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start < content.size()) {
    auto end = content.find('\0', start);
    if (end == std::string::npos) end = content.size();
    items.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

/// The text after the last "/", trailing slashes ignored.
std::string_view lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

/// A decimal signed 32-bit number: an optional sign, then digits only.
std::optional<std::int32_t> decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || (text.front() == '-' && text.size() == 1)) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// The parent process ID from /proc/<pid>/stat.
std::optional<pid_t> parentOf(pid_t pid) {
  const auto stat = readWhole(procFile(pid, "stat"));
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid …", where comm may itself hold spaces and parentheses.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(*stat);
  rest.remove_prefix(close + 1);
  const auto fields = rest.find_first_not_of(' ');
  if (fields == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(fields);
  const auto afterState = rest.find(' ');
  if (afterState == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(afterState + 1);
  const auto end = rest.find(' ');
  return decimal(rest.substr(0, end));
}

bool sameDirectory(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  if (fs::path(a).lexically_normal() == fs::path(b).lexically_normal()) return true;
  std::error_code error;
  return fs::equivalent(a, b, error) && !error;
}

std::optional<platform::Json> heartbeat(const RuntimeContext& context, const RuntimeConnection& connection) {
  const auto content = readWhole(context.heartbeatFile(connection));
  if (!content) return std::nullopt;
  auto json = platform::tryParseJson(*content);
  if (!json || !json->is_object()) return std::nullopt;
  return json;
}

}  // namespace

namespace HeadlessHost {

std::optional<pid_t> pid(const RuntimeContext& context, const RuntimeConnection& connection) {
  const auto content = readWhole(context.headlessPIDFile(connection));
  if (!content || !platform::isValidUtf8(*content)) return std::nullopt;
  const auto number = decimal(platform::trimWhitespace(*content));
  if (!number || *number <= 1) return std::nullopt;
  if (!isHost(*number, context, connection)) return std::nullopt;
  return *number;
}

bool isHost(pid_t pid, const RuntimeConnection& connection) {
  const auto list = arguments(pid);
  if (!list || list->empty() || list->back() != ChannelProgram::headlessArgument) return false;
  const std::string channel = connection.channel();
  const auto expected = lastPathComponent(channel);
  for (const auto& argument : *list) {
    if (lastPathComponent(argument) == expected) return true;
  }
  return false;
}

bool isHost(pid_t pid, const RuntimeContext& context, const RuntimeConnection& connection) {
  if (!isHost(pid, connection)) return false;
  // Every host of every context looks alike by its arguments; its environment
  // says which context it serves, so a reused number never stands for another
  // context's host.
  const auto variables = environment(pid);
  if (!variables) return true;
  const auto directory = variables->find("TALVO_HEADLESS_DIR");
  return directory != variables->end() && sameDirectory(directory->second, context.directory(connection));
}

std::optional<std::vector<std::string>> arguments(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto content = readWhole(procFile(pid, "cmdline"));
  if (!content) return std::nullopt;
  return nulSeparated(*content);
}

std::optional<RuntimeEnvironment> environment(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto content = readWhole(procFile(pid, "environ"));
  if (!content) return std::nullopt;
  RuntimeEnvironment variables;
  for (const auto& entry : nulSeparated(*content)) {
    const auto equals = entry.find('=');
    if (equals != std::string::npos) variables.emplace(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return variables;
}

bool running(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0 || !arguments(pid)) return false;
  // The argument list reads empty for a zombie, but also for a moment while
  // the process execs (as the launch turns into the host): ask for the state.
  const auto stat = readWhole(procFile(pid, "stat"));
  const auto close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  const char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

bool isAncestor(pid_t pid) {
  pid_t current = ::getppid();
  for (;;) {
    if (current < 2) return false;
    if (current == pid) return true;
    const auto parent = parentOf(current);
    if (!parent || *parent <= 1) return false;
    current = *parent;
  }
}

std::optional<double> heartbeatAge(const RuntimeContext& context, const RuntimeConnection& connection,
                                   platform::TimePoint now) {
  std::optional<platform::TimePoint> time;
  if (const auto json = heartbeat(context, connection)) {
    if (const auto ts = platform::lenient::string(*json, ChannelProgram::heartbeatTimeKey)) {
      time = platform::parseIso8601(*ts);
    }
  }
  if (!time) time = RuntimeFiles::modificationTime(context.headlessPIDFile(connection));
  if (!time) return std::nullopt;
  return std::chrono::duration<double>(now - *time).count();
}

bool pollSucceeded(const RuntimeContext& context, const RuntimeConnection& connection) {
  const auto json = heartbeat(context, connection);
  return json && platform::lenient::string(*json, ChannelProgram::heartbeatPollKey).has_value();
}

bool ready(const RuntimeContext& context, const RuntimeConnection& connection) {
  const auto progress = HeadlessProgress::read(context, connection);
  return progress && progress->state != ChannelProgram::stateStarting && pollSucceeded(context, connection);
}

std::string logTail(const RuntimeContext& context, const RuntimeConnection& connection, int lines) {
  std::string bytes;
  try {
    // One byte more than the tail: it tells whether the tail begins inside a word.
    bytes = RuntimeFiles::readTail(context.headlessLog(connection), logTailBytes + 1);
  } catch (const std::system_error&) {
    return {};
  }
  std::string_view text(bytes);
  if (text.size() > logTailBytes) {
    // The word the cut went through may be the end of a password whose URL
    // lies before the cut, which nothing could tell as one: it goes whole.
    const auto space = text.find_first_of(" \t\n\r\v\f");
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
  }
  // A stray byte from an earlier run must not blank every later tail.
  // The log may name a proxy with its password: the tail is shown.
  const std::string content = platform::hideURLPasswords(platform::repairUtf8(text));
  std::vector<std::string_view> pieces;
  std::string_view rest(content);
  for (auto feed = rest.find('\n'); feed != std::string_view::npos; feed = rest.find('\n')) {
    pieces.push_back(rest.substr(0, feed));
    rest.remove_prefix(feed + 1);
  }
  pieces.push_back(rest);
  // Keeping lines + 1 pieces gives the last `lines` lines of a log that ends
  // with a line feed, and one more of a log that does not.
  const std::size_t keep = std::min(pieces.size(), static_cast<std::size_t>(std::max(lines, 0)) + 1);
  const auto first = pieces.end() - static_cast<std::ptrdiff_t>(keep);
  std::string tail;
  for (auto piece = first; piece != pieces.end(); ++piece) {
    if (piece != first) tail += '\n';
    tail += *piece;
  }
  return platform::trimWhitespace(tail);
}

pid_t spawnDetached(const std::string& executable, const std::vector<std::string>& arguments,
                    const RuntimeEnvironment& environment, const std::string& log, bool append) {
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  pid_t child = 0;
  try {
    const RuntimeDescriptor output(
        ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600));
    if (!output.valid()) throwSystemError(log);
    child = RuntimeProcess::spawn(argv, environment, RuntimeStdio{-1, output.get(), -1}, RuntimeSpawnFlags::newSession);
  } catch (const std::system_error& error) {
    throw RuntimeFailure("Could not start " + std::string(lastPathComponent(executable)) + ": " +
                         std::strerror(error.code().value()));
  }
  // Nobody else waits for a detached child; reap it so it never lingers as a zombie.
  std::thread([child] {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return child;
}

HeadlessControlReply control(const RuntimeContext& context, const RuntimeConnection& connection,
                             const std::string& action, std::chrono::duration<double> timeout,
                             const HTTPSend& send) {
  const std::string token = platform::trimWhitespace(RuntimeFiles::readData(context.headlessSecretFile(connection)));
  HTTPRequest request;
  request.method = "POST";
  // Always the loopback address itself: the token never leaves this machine.
  request.url = "http://127.0.0.1:" + std::to_string(context.port) + std::string(ChannelProgram::controlPath);
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  request.body = platform::dumpJson(platform::Json{{std::string(ChannelProgram::controlActionKey), action}});
  request.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  const HTTPResponse response = send(request);
  try {
    return HeadlessControlReply::fromJson(platform::parseJson(response.body));
  } catch (const std::exception&) {
    throw RuntimeFailure(context.name + "'s session host did not answer (HTTP " + std::to_string(response.status) +
                         ").");
  }
}

}  // namespace HeadlessHost

RuntimeLocalHealth RuntimeSupervisorPolicy::headless(bool alive, std::optional<double> heartbeatAge,
                                                     const std::optional<HeadlessProgress>& progress) {
  RuntimeLocalHealth health;
  const std::string* state = progress ? &progress->state : nullptr;
  const auto is = [&](std::string_view word) { return state != nullptr && *state == word; };
  health.signInRequired = is(ChannelProgram::stateAuthRequired);
  health.present = alive;
  if (!alive) return health;
  const double staleAfter = std::chrono::duration<double>(heartbeatStaleAfter).count();
  health.dead = !heartbeatAge || *heartbeatAge >= staleAfter;
  health.limited = is(ChannelProgram::stateLimited);
  health.busy = is(ChannelProgram::stateBusy) || (progress && !progress->activeAgents.empty());
  health.waiting = is(ChannelProgram::stateWaiting);
  health.knownIdle = is(ChannelProgram::stateIdle);
  if (progress) health.lastActivity = progress->updatedAt;
  return health;
}

}  // namespace talvo::runtime
