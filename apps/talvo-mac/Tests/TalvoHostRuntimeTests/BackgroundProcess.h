/*
 * Starts a child process in the constructor and ties its life to the object. A positive pid_ means
 * the child has not been reaped yet; running() and stop() both reset it to -1 once they reap, so
 * no signal goes to a number the system may have reused.
 */
#pragma once
// A long-running helper program for a test (a bus daemon, a TLS server),
// terminated and reaped when the object goes away.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace talvo::runtime::testsupport {

class BackgroundProcess {
 public:
  /// Runs argv[0] found on PATH, with this process's environment plus `extra`
  /// ("KEY=value" entries override), output to `outputPath`.
  explicit BackgroundProcess(std::vector<std::string> argv, std::vector<std::string> extra = {},
                             const std::string& outputPath = "/dev/null") {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text(*entry);
      bool overridden = false;
      // The key is compared with its "=" included, so an extra "HOME=/tmp" replaces "HOME=/root"
      // but leaves "HOMEPAGE=x" alone.
      for (const auto& e : extra) overridden |= text.substr(0, text.find('=') + 1) == e.substr(0, e.find('=') + 1);
      if (!overridden) environment.push_back(text);
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    // The pointers reach into the strings' own storage, so both vectors must stay unchanged from
    // here until the spawn.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    for (auto& e : environment) env.push_back(e.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Duplicating descriptor 1 after it is opened makes both streams share one file offset, so
    // errors and output do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    int result = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (result != 0) throw std::system_error(result, std::generic_category(), argv[0]);
  }
  ~BackgroundProcess() { stop(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    // Each running() call also reaps, so the loop ends as soon as the child does; 100 waits of 20
    // ms give it about two seconds before SIGKILL.
    for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace talvo::runtime::testsupport
