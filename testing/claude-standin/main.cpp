// A stand-in for Claude Code's command-line program, for tests.
//
// Commands are looked up in a table by their leading arguments; each command
// reads its scenario from an environment variable, or, because the runtime
// hands its children only a fixed base environment, from a file under $HOME:
//
//   claude auth status --json
//       CLAUDE_STANDIN_AUTH, else the first line of $HOME/.claude-standin/auth:
//       signed-in (default)   {"loggedIn":true,...}, status 0
//       signed-out            {"loggedIn":false,...}, status 1
//       signed-out-status-0   {"loggedIn":false,...}, status 0
//       signed-in-status-1    {"loggedIn":true,...}, status 1
//       banner                a warning line, the signed-in object, a line feed; status 0
//       two-objects           two signed-in objects one after the other; status 0
//       not-boolean           {"loggedIn":"true"}, status 0
//       garbage               text without any JSON; status 0
//       crash                 a message on standard error; status 2
//       hang                  never answers (ends on SIGTERM)
//
//   claude <any other arguments>
//       the interactive session of a tmux pane (Interactive.cpp).
//
// Every call is appended to $HOME/.claude-standin/calls.jsonl (arguments and
// working directory) so tests can see how the program was run.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Interactive.h"
#include "TalvoPlatform/Json.h"

namespace {

using Json = talvo::platform::Json;
using Arguments = std::span<const std::string>;

std::filesystem::path standinDirectory() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/nonexistent") / ".claude-standin";
}

/// The scenario of one command: its variable, else its file under $HOME, else the default.
std::string scenario(const char* variable, const char* file, const std::string& fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') return value;
  std::ifstream stream(standinDirectory() / file);
  std::string line;
  if (stream && std::getline(stream, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) return line;
  }
  return fallback;
}

void recordCall(Arguments arguments) {
  std::error_code ignored;
  std::filesystem::create_directories(standinDirectory(), ignored);
  const Json call{{"arguments", std::vector<std::string>(arguments.begin(), arguments.end())},
                  {"directory", std::filesystem::current_path(ignored).string()}};
  const std::string line = talvo::platform::dumpJson(call) + "\n";
  const int fd = ::open((standinDirectory() / "calls.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string statusObject(bool loggedIn) {
  Json status{{"loggedIn", loggedIn}, {"authMethod", loggedIn ? "claude.ai" : "none"}, {"apiProvider", "firstParty"}};
  if (loggedIn) status["email"] = "someone@example.com";
  return talvo::platform::dumpJson(status);
}

int authStatus(Arguments) {
  const std::string which = scenario("CLAUDE_STANDIN_AUTH", "auth", "signed-in");
  if (which == "signed-in") {
    std::cout << statusObject(true) << "\n";
    return 0;
  }
  if (which == "signed-out") {
    std::cout << statusObject(false) << "\n";
    return 1;
  }
  if (which == "signed-out-status-0") {
    std::cout << statusObject(false) << "\n";
    return 0;
  }
  if (which == "signed-in-status-1") {
    std::cout << statusObject(true) << "\n";
    return 1;
  }
  if (which == "banner") {
    std::cout << "Warning: a newer version of Claude Code is available.\n" << statusObject(true) << "\n";
    return 0;
  }
  if (which == "two-objects") {
    std::cout << statusObject(true) << "\n" << statusObject(true) << "\n";
    return 0;
  }
  if (which == "not-boolean") {
    std::cout << R"({"loggedIn":"true"})" << "\n";
    return 0;
  }
  if (which == "garbage") {
    std::cout << "Not logged in. Run claude to sign in.\n";
    return 0;
  }
  if (which == "crash") {
    std::cerr << "claude: internal error\n";
    return 2;
  }
  if (which == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::cerr << "claude-standin: unknown auth scenario " << which << "\n";
  return 64;
}

struct Command {
  std::vector<std::string_view> prefix;
  std::function<int(Arguments)> run;
};

/// Commands by their leading arguments; the first whose prefix matches runs
/// with the arguments after it.
const std::vector<Command>& commands() {
  static const std::vector<Command> table{
      {{"auth", "status", "--json"}, authStatus},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  recordCall(arguments);
  for (const auto& command : commands()) {
    if (arguments.size() < command.prefix.size()) continue;
    if (!std::equal(command.prefix.begin(), command.prefix.end(), arguments.begin())) continue;
    return command.run(Arguments(arguments).subspan(command.prefix.size()));
  }
  // Anything else is an interactive session, as in a context's tmux pane.
  return claude_standin::runInteractive(arguments);
}
