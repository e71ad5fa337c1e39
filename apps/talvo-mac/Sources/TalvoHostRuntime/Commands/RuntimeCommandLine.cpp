#include "TalvoHostRuntime/Commands/RuntimeCommandLine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <istream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string_view>
#include <system_error>

#include "TalvoHostRuntime/Hosts/BundledRuntime.h"
#include "TalvoHostRuntime/Hosts/HeadlessHost.h"
#include "TalvoHostRuntime/System/HTTPKeepAliveSession.h"
#include "TalvoHostRuntime/System/RuntimeDescriptor.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/System/RuntimeHTTPProxy.h"
#include "TalvoHostRuntime/System/RuntimeTerminal.h"
#include "TalvoHostRuntime/Commands/RuntimeSuperviseCommand.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgressQueue.h"

extern char** environ;

namespace talvo::runtime::RuntimeCommandLine {

namespace {

constexpr const char* controlLogName = "control.log";
/// The detached half of `hook`, which posts a context's queued progress events.
constexpr const char* postCommand = "post-progress";
/// What it answers once it has started and will post the queue.
constexpr std::string_view posterAcknowledgement = "posting\n";
/// Generous for a start on a loaded machine; past it the hook posts itself.
constexpr std::chrono::milliseconds posterAcknowledgementWait{1000};
/// How long a hook whose poster never took charge starts posts of its own,
/// inside the agent's 5-second hook budget; the rest waits for the next poster.
constexpr std::chrono::milliseconds ownPostWindow{1000};
/// How long a poster that emptied the queue waits for the next event, its
/// connection kept: a busy turn's hooks then find it at work and start none.
constexpr std::chrono::milliseconds posterLinger{1500};
/// Longer than anyone posting for a while holds the poster's lock (a window
/// of up to 3 s, then one post's connect and answer, 2 s each); a poster held
/// up past it posts everything anyway.
constexpr std::chrono::milliseconds posterLockWait{10'000};

/// How long a launch that ends waits for its terminal to have read what was
/// written to it; tmux answers at once.
constexpr std::chrono::milliseconds terminalReadWait{3000};

std::string systemError(int number) { return std::strerror(number); }

/// Whether the private tmux server accepts connections on its socket.
bool tmuxServerRunning(const RuntimeConnection& connection) {
  const std::string path = connection.tmuxSocket();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return true;  // cannot tell; let tmux's answer stand
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  const int reason = errno;
  ::close(fd);
  return connected || (reason != ENOENT && reason != ECONNREFUSED);
}

/// Past this, the next deferred action starts the control log anew.
constexpr off_t controlLogLimit = 64 * 1024;

/// Makes the control log owner-only, creating it empty when missing: the
/// deferred run only appends to it, and would create it under the tmux
/// server's umask. Each deferred result is appended, so one action's result
/// is never lost to the next; the log is emptied once it outgrows its bound.
void restrictControlLog(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throwSystemError("Cannot write " + path);
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > controlLogLimit) (void)::ftruncate(fd, 0);
  const bool restricted = ::fchmod(fd, 0600) == 0;
  const int error = errno;
  ::close(fd);
  if (!restricted) throwSystemError("Cannot restrict " + path, error);
}

void exportEnvironment(const RuntimeEnvironment& environment) {
  for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
}

/// This process's whole environment, for a child that must reach the backend
/// exactly as this process would.
RuntimeEnvironment ownEnvironment() {
  RuntimeEnvironment environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string_view::npos) environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return environment;
}

/// Reads until `expected` came whole; false on anything else, on the end of
/// the stream, or once `wait` has passed.
bool receivesExactly(int fd, std::string_view expected, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string received;
  while (received.size() < expected.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[64];
    const ssize_t count = ::recv(fd, buffer, std::min(sizeof buffer, expected.size() - received.size()), 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    received.append(buffer, static_cast<std::size_t>(count));
    if (expected.substr(0, received.size()) != received) return false;
  }
  return true;
}

/// Tells the hook that started this poster that the queue is in hand, on the
/// socket that is its standard input. MSG_NOSIGNAL: the hook may have given
/// up waiting and gone.
void acknowledgePoster() {
  (void)::send(STDIN_FILENO, posterAcknowledgement.data(), posterAcknowledgement.size(), MSG_NOSIGNAL);
}

/// Replaces the process; returns only when that failed, with errno set.
void execute(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
}

class Invocation {
 public:
  Invocation(const std::vector<std::string>& arguments, std::istream& input, std::ostream& output,
             std::ostream& error, const std::shared_ptr<platform::Clock>& clock)
      : arguments_(arguments), input_(input), output_(output), error_(error), clock_(clock) {}

  /// Runs the subcommand; throws its failure.
  void run() {
    if (arguments_.empty()) throw RuntimeFailure(std::string(usage));
    const std::string& command = arguments_[0];
    if (command == "supervise") {
      RuntimeSuperviseCommand::loop({});
      return;
    }
    if (arguments_.size() == 1) throw RuntimeFailure(std::string(usage));
    // The hook that started a poster waits for its word: said before anything
    // is read, it costs the hook no more than this program's start.
    if (command == postCommand && arguments_.size() == 3) {
      RuntimeContext::validateName(arguments_[2]);
      acknowledgePoster();
    }
    auto connection = RuntimeFiles::read<RuntimeConnection>(arguments_[1]);
    runtime_ = std::make_unique<BundledRuntime>(std::move(connection), nullptr, RuntimeProcess::liveRunner(),
                                                liveHTTPSend(), clock_);
    if (command == "supervise-once") return print(RuntimeSuperviseCommand::once(*runtime_));
    if (command == "launch") return launch();
    if (command == "hook") return hook();
    if (command == postCommand) return postProgress();
    if (command == "control") return control();
    if (command == "control-later") return controlLater();
    throw RuntimeFailure("Unknown runtime command");
  }

  /// Waits for the sign-in reports this process started, unless a silent
  /// early return of `hook` skipped that.
  void flush() {
    if (runtime_ && !skipFlush_) runtime_->authReporter().flush();
  }

  /// How the agent that `launch` ran ended (its wait status).
  std::optional<int> agentEnded() const { return agentEnded_; }

 private:
  const RuntimeConnection& connection() const { return runtime_->connection(); }

  void print(const std::string& text) { output_ << text << '\n' << std::flush; }

  std::optional<RuntimeContext> find(const std::string& name) const {
    for (auto& context : runtime_->contexts())
      if (context.name == name) return std::move(context);
    return std::nullopt;
  }

  void launch() {
    if (arguments_.size() != 3) throw RuntimeFailure("Unknown context");
    const auto context = find(arguments_[2]);
    if (!context) throw RuntimeFailure("Unknown context");
    // Running the agent anywhere but its workspace would give it the wrong files and settings.
    if (::chdir(context->workspace(connection()).c_str()) != 0)
      throw RuntimeFailure("Could not enter the context workspace: " + systemError(errno));
    if (context->host == RuntimeHostKind::headless) {
      exportEnvironment(context->headlessEnvironment(connection()));
      execute(connection().channel(), {"headless"});
      throw RuntimeFailure("Could not launch the session host: " + systemError(errno));
    }
    // This process has the tmux server's environment; the proxies (and the
    // certificates trusted through them) are the starter's.
    if (const auto proxies = context->takeStartProxies(connection())) {
      for (const auto name : networkVariables) ::unsetenv(std::string(name).c_str());
      exportEnvironment(*proxies);
    }
    exportEnvironment(context->launchEnvironment(connection()));
    // The agent runs as this terminal's job, not in this process's place:
    // tmux drops what a pane's program wrote but it had not read yet once that
    // program has ended, so this process ends only after the terminal has
    // read everything the agent wrote (the agent may print why it failed and
    // exit at once).
    std::vector<std::string> agent{connection().claude};
    const auto arguments = context->claudeArguments(connection());
    agent.insert(agent.end(), arguments.begin(), arguments.end());
    try {
      agentEnded_ = RuntimeTerminal::runJob(agent, ownEnvironment());
    } catch (const std::system_error& error) {
      throw RuntimeFailure("Could not launch Claude Code: " + systemError(error.code().value()));
    }
  }

  void hook() {
    if (arguments_.size() != 3) return skip();
    const auto context = find(arguments_[2]);
    if (!context) return skip();
    const std::string body{std::istreambuf_iterator<char>(input_), std::istreambuf_iterator<char>()};
    const Json payload = platform::parseJson(body);
    if (!payload.is_object()) return skip();
    // The poster reads the file again, maybe from another directory.
    const std::string file = std::filesystem::absolute(arguments_[1]).string();
    const auto outcome = RuntimeProgress::recordAndQueue(payload, connection(), file, *context, runtime_->send(),
                                                         runtime_->clock(), started_ + RuntimeProgress::hookLockWait);
    // An event not queued is never dropped without a word.
    if (const std::string said = outcome.sentence(); !said.empty()) error_ << said << '\n' << std::flush;
    if (outcome.queued) postInBackground(context->directory(connection()), file, context->name);
  }

  /// The agent waits for its hooks, and a post costs a round trip to the
  /// backend: the queue is left to a poster in a session of its own that holds
  /// none of the agent's streams, so the hook ends once its event is queued.
  /// A poster at work posts it before it lets go; otherwise a new one is
  /// started, and when none takes charge (it died first, or an older build
  /// without this subcommand answered), the queue is posted here.
  void postInBackground(const std::string& directory, const std::string& file, const std::string& name) {
    // Only a look: the lock is let go at once, for the new poster to take.
    if (!RuntimeProgressPoster::take(directory)) return;
    if (startPoster(file, name)) return;
    if (auto poster = RuntimeProgressPoster::take(directory)) {
      HTTPKeepAliveSession session;
      poster->drain(session, runtime_->clock(), ownPostWindow);
    }
  }

  /// Starts `post-progress` detached and waits for its word that it will post
  /// the queue, on a socket that is the child's standard input; false when it
  /// ended, or said anything else, first.
  bool startPoster(const std::string& file, const std::string& name) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    const RuntimeDescriptor ours(ends[0]);
    {
      const RuntimeDescriptor theirs(ends[1]);
      try {
        RuntimeProcess::spawn({connection().helper(), postCommand, file, name}, ownEnvironment(),
                              RuntimeStdio{theirs.get(), -1, -1}, RuntimeSpawnFlags::newSession);
      } catch (const std::system_error&) {
        return false;
      }
    }
    return receivesExactly(ours.get(), posterAcknowledgement, posterAcknowledgementWait);
  }

  /// Posts the context's queue once the poster's lock is free (the hook was
  /// told it is in charge as soon as this started). Waiting, not giving up at
  /// once: the holder may be a hook or a local check that posts only for a
  /// while and leaves the rest (among it the event of the hook that started
  /// this one) behind.
  void postProgress() {
    skip();
    if (arguments_.size() != 3) return;
    const std::string directory =
        (std::filesystem::path(connection().accountDirectory()) / arguments_[2]).string();
    if (auto poster = RuntimeProgressPoster::await(directory, posterLockWait, runtime_->clock())) {
      HTTPKeepAliveSession session;
      poster->drain(session, runtime_->clock(), std::nullopt, posterLinger);
    }
  }

  void skip() { skipFlush_ = true; }

  void control() {
    if (arguments_.size() < 3) throw RuntimeFailure("A context action is required.");
    const std::string& action = arguments_[2];
    const std::string log = (std::filesystem::path(connection().accountDirectory()) / controlLogName).string();
    const std::vector<std::string> rest(arguments_.begin() + 1, arguments_.end());

    std::optional<RuntimeContext> target;
    if (arguments_.size() >= 4) target = find(arguments_[3]);
    const bool disruptive = isDisruptive(action);
    const bool headless = target && target->host == RuntimeHostKind::headless;

    if (disruptive && headless) {
      const auto host = HeadlessHost::pid(*target, connection());
      // Inside the target's own host: stopping or clearing it now would cut off this reply.
      if (host && HeadlessHost::isAncestor(*host)) {
        std::vector<std::string> later{"control-later"};
        later.insert(later.end(), rest.begin(), rest.end());
        restrictControlLog(log);
        HeadlessHost::spawnDetached(connection().helper(), later, connection().environment(), log, true);
        return print(deferralLine(action, log));
      }
    }
    if (action == "set-host") {
      const auto kind = arguments_.size() == 5 ? runtimeHostKindFromString(arguments_[4]) : std::nullopt;
      if (!kind) throw RuntimeFailure(std::string(setHostUsage));
      return print(runtime_->perform("set-host", arguments_[3], {.host = kind}));
    }
    if (disruptive && !headless && std::getenv("TMUX") != nullptr && deferThroughTmux(action, rest, log)) return;
    print(runtime_->perform(action, arguments_.size() >= 4 ? arguments_[3] : std::string()));
  }

  /// Hands the action to the private tmux server as a background job; false
  /// when that server is not running, so no pane of it can be the caller.
  bool deferThroughTmux(const std::string& action, const std::vector<std::string>& rest, const std::string& log) {
    // The name travels through a tmux command line: a name the rule refuses
    // is refused here, before anything runs.
    if (arguments_.size() >= 4) RuntimeContext::validateName(arguments_[3]);
    restrictControlLog(log);
    std::vector<std::string> words{connection().helper(), "control"};
    words.insert(words.end(), rest.begin(), rest.end());
    const RuntimeResult result = runtime_->tmux({"run-shell", "-b", deferredShellCommand(words, log)});
    if (result.status != 0) {
      if (!tmuxServerRunning(connection())) return false;
      throw RuntimeFailure(result.output);
    }
    print(deferralLine(action, log));
    return true;
  }

  static std::string deferralLine(const std::string& action, const std::string& log) {
    return "Requested " + action + "; result will be written to " + log + ".";
  }

  void controlLater() {
    if (arguments_.size() < 3) throw RuntimeFailure("A context action is required.");
    if (!clock_->sleepFor(deferral)) throw RuntimeCancellation();
    print(runtime_->perform(arguments_[2], arguments_.size() >= 4 ? arguments_[3] : std::string()));
  }

  const std::vector<std::string>& arguments_;
  std::istream& input_;
  std::ostream& output_;
  std::ostream& error_;
  std::shared_ptr<platform::Clock> clock_;
  /// The hook's budget counts from here.
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::unique_ptr<BundledRuntime> runtime_;
  bool skipFlush_ = false;
  std::optional<int> agentEnded_;
};

}  // namespace

bool isDisruptive(std::string_view action) {
  static constexpr std::array<std::string_view, 5> disruptive{"clear", "clear-now", "restart", "stop", "delete"};
  return std::find(disruptive.begin(), disruptive.end(), action) != disruptive.end();
}

std::string deferredShellCommand(const std::vector<std::string>& words, const std::string& log) {
  const std::string line = "sleep " + std::to_string(deferral.count()) + "; env -u TMUX -u TMUX_PANE " +
                           RuntimeCommand::shellLine(words) + " >>" + RuntimeCommand::quote(log) + " 2>&1";
  // run-shell expands #{…} and #(…) in its text after the shell quoting is
  // done; "##" is tmux's literal "#".
  std::string escaped;
  for (const char c : line) {
    escaped += c;
    if (c == '#') escaped += '#';
  }
  return escaped;
}

int run(const std::vector<std::string>& arguments, std::istream& input, std::ostream& output, std::ostream& error,
        const std::shared_ptr<platform::Clock>& clock) {
  const bool silent = !arguments.empty() && (arguments[0] == "hook" || arguments[0] == postCommand);
  // A launch is its pane's program: what it or its agent wrote last (why
  // they failed) must reach the pane before it ends.
  const bool launching = !arguments.empty() && arguments[0] == "launch";
  Invocation invocation(arguments, input, output, error, clock);
  try {
    invocation.run();
  } catch (const std::exception& failure) {
    invocation.flush();
    if (silent) return 0;
    output.flush();
    error << failure.what() << '\n' << std::flush;
    if (launching) RuntimeTerminal::awaitRead(terminalReadWait);
    return 1;
  }
  invocation.flush();
  if (const auto ended = invocation.agentEnded()) {
    output.flush();
    RuntimeTerminal::awaitRead(terminalReadWait);
    return RuntimeTerminal::endAs(*ended);
  }
  return 0;
}

}  // namespace talvo::runtime::RuntimeCommandLine
