// A stand-in for Claude Code's command-line program, for tests.
//
// Commands are looked up in a table by their leading arguments; each command
// reads its scenario from an environment variable, or, because the runtime
// hands its children only a fixed base environment, from a file under $HOME:
//
//   claude [--setting-sources <list>] auth status --json
//       An option after the subcommand is refused ("error: unknown option …",
//       status 1). With either signed-out scenario, a key in a settings file
//       of the sources read (Auth.h) still signs in: the object names its
//       method, status 0.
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
//       custom                $HOME/.claude-standin/status-output verbatim; status 0
//       A signed-in object carries the account it is signed in to, as the real
//       program's does: the fields of the object in $HOME/.claude-standin/account
//       (email, subscriptionType, …), else the email someone@example.com alone.
//
//   claude --version
//       CLAUDE_STANDIN_VERSION, else the first line of $HOME/.claude-standin/version:
//       hang never answers; anything else (default "1.0.42 (Claude Code)") is
//       printed as the version line.
//
//   claude auth login
//       CLAUDE_STANDIN_LOGIN, else the first line of $HOME/.claude-standin/login:
//       browser (default)  the sign-in link in colour sequences, written in two
//                          pieces, then signs in and runs until terminated
//       code               the link and "Paste code here if prompted > ", as
//                          the real program words them; reads lines, records
//                          the last byte for byte in
//                          $HOME/.claude-standin/code; a line without "#" gets
//                          "That doesn't look like the full code. …" and the
//                          next line is read; for the expected code (first line
//                          of $HOME/.claude-standin/expected-code, default
//                          "standin#code") signs in and exits 0, else the
//                          server's refusal "Couldn't log in: That code wasn't
//                          accepted. …" on standard error and status 1
//       exit-0             the link, then exits 0 still signed out
//       fail               an error on standard error; status 1
//       ignore-term        the link; ignores SIGTERM (noting each one in
//                          $HOME/.claude-standin/signals) and runs on
//       close-input        closes standard input, prints the link and the code
//                          prompt, runs until terminated
//       Signing in writes "signed-in" to $HOME/.claude-standin/auth: the
//       account (above) is the one signed in to, its plan included.
//
//   claude <any other arguments>
//       the interactive session of a tmux pane (Interactive.cpp).
//
// Every call is appended to $HOME/.claude-standin/calls.jsonl (arguments,
// working directory and environment) so tests can see how the program was run.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Auth.h"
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
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string_view::npos) environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  const Json call{{"arguments", std::vector<std::string>(arguments.begin(), arguments.end())},
                  {"directory", std::filesystem::current_path(ignored).string()},
                  {"environment", environment}};
  const std::string line = talvo::platform::dumpJson(call) + "\n";
  const int fd = ::open((standinDirectory() / "calls.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

[[noreturn]] void runForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

/// The account's own fields of a signed-in status: $HOME/.claude-standin/account
/// when it holds an object, else the email alone.
Json accountFields() {
  std::ifstream stream(standinDirectory() / "account", std::ios::binary);
  if (stream) {
    const auto account = talvo::platform::tryParseJson(std::string((std::istreambuf_iterator<char>(stream)), {}));
    if (account && account->is_object()) return *account;
  }
  return Json{{"email", "someone@example.com"}};
}

std::string statusObject(bool loggedIn) {
  Json status{{"loggedIn", loggedIn}, {"authMethod", loggedIn ? "claude.ai" : "none"}, {"apiProvider", "firstParty"}};
  if (loggedIn) status.update(accountFields());
  return talvo::platform::dumpJson(status);
}

/// "--setting-sources" given before the subcommand.
std::optional<std::string> sourcesOption;

int authStatus(Arguments rest) {
  if (!rest.empty()) {
    std::cerr << "error: unknown option '" << rest.front() << "'\n";
    return 1;
  }
  const std::string which = claude_standin::authScenario();
  if (claude_standin::signedOutScenario(which)) {
    if (const auto key = claude_standin::settingsKeySource(claude_standin::settingSources(sourcesOption))) {
      const char* method = *key == "apiKeyHelper" ? "api_key_helper"
                           : *key == "ANTHROPIC_API_KEY" ? "api_key"
                                                         : "oauth_token";
      std::cout << talvo::platform::dumpJson(Json{{"loggedIn", true}, {"authMethod", method},
                                                  {"apiProvider", "firstParty"}, {"apiKeySource", *key}})
                << "\n";
      return 0;
    }
  }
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
  if (which == "hang") runForever();
  if (which == "custom") {
    std::ifstream stream(standinDirectory() / "status-output", std::ios::binary);
    std::cout << stream.rdbuf();
    return 0;
  }
  std::cerr << "claude-standin: unknown auth scenario " << which << "\n";
  return 64;
}

int version(Arguments) {
  const std::string which = scenario("CLAUDE_STANDIN_VERSION", "version", "1.0.42 (Claude Code)");
  if (which == "hang") runForever();
  std::cout << which << "\n";
  return 0;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream << bytes;
}

void signIn() { writeFile(standinDirectory() / "auth", "signed-in\n"); }

/// Writes and flushes at once, as a program talking to a pipe would not by itself.
void say(const std::string& text) {
  std::cout << text << std::flush;
}

const char* const signInLink = "https://claude.example/oauth/authorize?client=standin&state=4f2a";

int authLogin(Arguments) {
  const std::string which = scenario("CLAUDE_STANDIN_LOGIN", "login", "browser");
  const std::string link = std::string("\x1B[4m\x1B[36m") + signInLink + "\x1B[0m";
  if (which == "browser") {
    say("Opening your browser to sign in\xE2\x80\xA6\nIf it didn't open, visit: " + link.substr(0, 7));  // inside the colour sequence
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    say(link.substr(7) + ").\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    signIn();
    say("Signed in.\n");
    runForever();
  }
  if (which == "code" || which == "close-input") {
    if (which == "close-input") ::close(STDIN_FILENO);
    say("Opening browser to sign in\xE2\x80\xA6\nIf the browser didn't open, visit:\n" + link +
        "\nPaste code here if prompted > ");
    if (which == "close-input") runForever();
    const std::string expected = scenario("CLAUDE_STANDIN_EXPECTED_CODE", "expected-code", "standin#code");
    for (;;) {
      std::string line;
      char c = 0;
      while (::read(STDIN_FILENO, &c, 1) == 1) {
        line += c;
        if (c == '\n') break;
      }
      if (line.empty()) return 1;
      writeFile(standinDirectory() / "code", line);
      // A code without its "#" part is refused and another awaited.
      if (line.find('#') == std::string::npos) {
        say("That doesn't look like the full code. Copy all of it, including the # in the middle.\n");
        continue;
      }
      if (line != expected + "\n") {
        std::cerr << "Couldn't log in: That code wasn't accepted. It may be incomplete, expired, already used, or "
                     "from an earlier sign-in attempt. Sign in again to get a new code.\n";
        return 1;
      }
      signIn();
      say("Login successful.\n");
      return 0;
    }
  }
  if (which == "exit-0") {
    say("Visit " + link + " to sign in.\n");
    return 0;
  }
  if (which == "fail") {
    std::cerr << "Login failed: the sign-in service is unavailable.\n";
    return 1;
  }
  if (which == "ignore-term") {
    static int signalsFile = -1;
    signalsFile = ::open((standinDirectory() / "signals").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    struct sigaction noteOnly {};
    noteOnly.sa_handler = [](int) {
      if (signalsFile < 0) return;
      const ssize_t written = ::write(signalsFile, "TERM\n", 5);
      static_cast<void>(written);
    };
    ::sigaction(SIGTERM, &noteOnly, nullptr);
    say("Visit " + link + " to sign in.\n");
    runForever();
  }
  std::cerr << "claude-standin: unknown login scenario " << which << "\n";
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
      {{"auth", "login"}, authLogin},
      {{"--version"}, version},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  recordCall(arguments);
  // Options of the program itself come before a subcommand.
  Arguments subcommand(arguments);
  if (subcommand.size() >= 2 && subcommand[0] == "--setting-sources") {
    sourcesOption = subcommand[1];
    subcommand = subcommand.subspan(2);
  }
  for (const auto& command : commands()) {
    if (subcommand.size() < command.prefix.size()) continue;
    if (!std::equal(command.prefix.begin(), command.prefix.end(), subcommand.begin())) continue;
    return command.run(subcommand.subspan(command.prefix.size()));
  }
  // Anything else is an interactive session, as in a context's tmux pane.
  return claude_standin::runInteractive(arguments);
}
