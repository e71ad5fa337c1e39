/*
 * Lets a test run the command-line program against an account of its own and look at the exit
 * status and both output streams. CommandLineAccount builds the directories and the saved
 * connection first; its run() then prepares the environment and passes it to runProgram, which
 * spawns the child and blocks until it ends. Contexts and the tmux server are added only when a
 * test asks for them, and the destructor shuts that server down.
 */
#pragma once
// Runs the built TalvoRuntime as a child process over a private account whose
// runtime directory links the real binary, tmux and the channel stand-in.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "SettingsTestSupport.h"
#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/System/RuntimeProcess.h"

extern char** environ;

namespace talvo::runtime::clitest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::writeFile;

struct Outcome {
  // The exit code, or 128 plus the signal number when a signal ended the program.
  int status = -1;
  std::string output;
  std::string error;
};

/// This process's environment, with `changes` applied (an absent value removes the variable).
inline std::map<std::string, std::string> currentEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes = {}) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    // Splits at the first "=", so "A=b=c" gives the name A and the value "b=c". An entry without
    // "=" is dropped.
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      environment[name] = *value;
    else
      environment.erase(name);
  }
  return environment;
}

/// NUL-ended C strings for posix_spawn's argv or envp, alive as long as this.
class SpawnStrings {
 public:
  explicit SpawnStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
    // Pointers are taken only once the strings are in their final place. A short string may keep
    // its characters inside the object itself, so a copied SpawnStrings would point into the
    // original's strings; copying is therefore deleted.
    for (auto& text : strings_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  SpawnStrings(const SpawnStrings&) = delete;
  SpawnStrings& operator=(const SpawnStrings&) = delete;

  char** data() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

/// The program and its arguments, for posix_spawn.
inline std::vector<std::string> commandWords(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return words;
}

/// "NAME=value" entries, for posix_spawn.
inline std::vector<std::string> environmentEntries(const std::map<std::string, std::string>& environment) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  return entries;
}

/// Runs the program to its end with exactly the given environment and input.
inline Outcome runProgram(const std::string& program, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& environment, const std::string& input,
                          const fs::path& scratch) {
  fs::create_directories(scratch);
  // Plain files instead of pipes let the child write any amount while the parent just waits, with
  // no full pipe to block on. Runs that share a scratch directory must not overlap, as each one
  // truncates the same output files.
  const fs::path in = scratch / "stdin", out = scratch / "stdout", err = scratch / "stderr";
  writeFile(in, input);
  SpawnStrings argv(commandWords(program, arguments));
  SpawnStrings envp(environmentEntries(environment));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // Unlike posix_spawnp, this does not search PATH, so the program must be given as a path.
  const int result = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) throw std::system_error(result, std::generic_category(), program);
  int status = 0;
  // A signal handled in this process can interrupt the wait, which is then simply taken up again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives 3, while an end by SIGKILL (9) gives 128 + 9 = 137. The files are read
  // only after the wait, when the program has finished writing.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), readFile(out), readFile(err)};
}

// Polls on the calling thread about every 20 ms, so the condition is called many times and must
// bear repeating. A slow condition can stretch the wait past the limit.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline catches a condition that came true during the final sleep,
  // and means a limit of zero still checks once.
  return condition();
}

/// A saved account whose runtime directory holds the real TalvoRuntime.
class CommandLineAccount {
 public:
  explicit CommandLineAccount(const std::string& backendURL = "http://127.0.0.1:9") {
    const fs::path runtimeDirectory = root.path() / "runtime";
    fs::create_directories(runtimeDirectory);
    fs::create_directories(root.path() / "home");
    // Links rather than copies, so the account always runs the binary as currently built.
    // create_symlink throws if the name is already taken, which a new temporary directory rules
    // out.
    fs::create_symlink(TALVO_RUNTIME_BINARY, runtimeDirectory / "TalvoRuntime");
    fs::create_symlink("/usr/bin/tmux", runtimeDirectory / "tmux");
    fs::create_symlink(fs::path(TALVO_TESTING_BIN_DIR) / "talvo-channel-standin", runtimeDirectory / "talvo-channel");
    connection = RuntimeConnection(backendURL, "user-cli",
                                   {{"X-Talvo-User-Id", "user-cli"}, {"X-Talvo-Auth-Token", "token-cli"}},
                                   runtimeDirectory.string(), (root.path() / "state").string(),
                                   (fs::path(TALVO_TESTING_BIN_DIR) / "claude-standin").string(),
                                   RuntimePermission::automatic, (root.path() / "home").string());
    connection.save();
  }
  ~CommandLineAccount() {
    // The server is told to quit before its socket directory goes, since tmux reaches a server
    // through its socket.
    RuntimeProcess::run(connection.tmuxCommand({"kill-server"}));
    std::error_code ignored;
    // The error_code overload reports a failure instead of throwing; an exception leaving a
    // destructor would end the whole test program.
    fs::remove_all(connection.socketDirectory(), ignored);
  }
  CommandLineAccount(const CommandLineAccount&) = delete;
  CommandLineAccount& operator=(const CommandLineAccount&) = delete;

  /// Runs TalvoRuntime with these arguments; TMUX and TMUX_PANE are removed
  /// from the environment unless `changes` sets them.
  Outcome run(const std::vector<std::string>& arguments, const std::string& input = {},
              std::map<std::string, std::optional<std::string>> changes = {}) const {
    // try_emplace leaves an entry the caller already supplied, so a test can set TMUX itself.
    // Otherwise the empty value makes currentEnvironment erase the variable, and tests started
    // from inside a tmux session do not pass that session on to the child.
    changes.try_emplace("TMUX", std::nullopt);
    changes.try_emplace("TMUX_PANE", std::nullopt);
    return runProgram(TALVO_RUNTIME_BINARY, arguments, currentEnvironment(changes), input, root.path() / "io");
  }

  /// Stores a context as a start would, without starting anything.
  RuntimeContext addContext(const std::string& name, RuntimeHostKind host, bool desiredRunning = false) const {
    RuntimeContext context(name, static_cast<int>(RuntimeFiles::freePort()), "", "", "", host);
    // Set before generate, so the flag is already in place when the context is generated.
    context.desiredRunning = desiredRunning;
    context.generate(connection);
    return context;
  }

  /// Starts the account's private tmux server with a session of its own.
  void startTmuxServer() const {
    // Detached, as a test has no terminal to attach. The sleep keeps the session open for up to
    // ten minutes, because a tmux server by default exits with its last session.
    RuntimeProcess::run(connection.tmuxCommand({"new-session", "-d", "-s", "keeper", "sleep 600"}));
  }

  std::string file() const { return connection.file(); }
  std::string controlLog() const { return (fs::path(connection.accountDirectory()) / "control.log").string(); }

  // Declared before connection and so destroyed after it: the directory is still there while the
  // destructor's body runs tmux.
  testsupport::TemporaryDirectory root;
  RuntimeConnection connection;
};

}  // namespace talvo::runtime::clitest
