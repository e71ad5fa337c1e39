// A stand-in for talvo-channel, the channel program, for tests.
//
//   talvo-channel headless          the headless session host
//   talvo-channel --context <name>  the MCP channel server of a tmux context
//
// Tests install it as "<runtime directory>/talvo-channel" (a link or a copy) so
// that its arguments identify it the way the runtime expects.
//
// Both roles keep the heartbeat file named by TALVO_CHANNEL_HEARTBEAT_FILE:
// {"ts": ISO 8601} every heartbeat, with "last_poll_ok" once the (pretended)
// backend poll succeeded. The headless host also writes, in TALVO_HEADLESS_DIR:
// headless.pid, headless.secret, progress.json, activity.json (version 1), and
// answers POST /control on 127.0.0.1:TALVO_HEADLESS_PORT with the bearer token.
// For the tests it records what it was started with in standin-launch.json and
// every control request in control-requests.jsonl, both in TALVO_HEADLESS_DIR.
//
// With TALVO_BACKEND_URL (http) set, both roles also poll the backend, as a
// channel does for its turns: GET /api/v1/contexts/<context>/channel/poll with
// the account's headers and "instance" (one per run) in the query, every
// TALVO_CHANNEL_STANDIN_BACKEND_POLL_MS (2000); on an orderly end (SIGTERM,
// standard input closed) they report the stop with POST
// /api/v1/contexts/<context>/channel/stop {"instance": …}. The answers do not
// change the heartbeat file, which pretends the poll as the scenario says.
// The stop goes out at once, without waiting for a poll under way.
//
// Scenarios come from the environment (defaults first):
//   TALVO_CHANNEL_STANDIN_SCENARIO   idle | sign-in | starting | exit
//       idle: "starting", then the state below once ready;
//       sign-in: "starting", then "auth_required";
//       starting: stays "starting" forever;
//       exit: writes a few lines to standard error and exits 3 at once.
//   TALVO_CHANNEL_STANDIN_STATE      idle | busy | waiting | limited   (state once ready)
//   TALVO_CHANNEL_STANDIN_AGENTS     comma-separated active sub-agents once ready
//   TALVO_CHANNEL_STANDIN_READY_MS   200   time in "starting"
//   TALVO_CHANNEL_STANDIN_READY_FILE if set, "starting" lasts until this file exists too
//   TALVO_CHANNEL_STANDIN_POLL       ok | never
//   TALVO_CHANNEL_STANDIN_POLL_MS    100   time until the first successful poll
//   TALVO_CHANNEL_STANDIN_HEARTBEAT_MS 1000
//   TALVO_CHANNEL_STANDIN_TERM       exit | ignore   (what SIGTERM does)
//   TALVO_CHANNEL_STANDIN_CONTROL    ok | fail | slow | garbage
//       ok: 200 {"ok":true,...}; fail: 409 {"ok":false,...};
//       slow: ok after TALVO_CHANNEL_STANDIN_CONTROL_MS (3000);
//       garbage: 404 with an HTML page.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "TalvoPlatform/Iso8601.h"
#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Time.h"

extern char** environ;

namespace {

using WallClock = std::chrono::system_clock;
using Json = talvo::platform::Json;
using namespace std::chrono_literals;

volatile std::sig_atomic_t terminateRequested = 0;

void onTerminate(int) { terminateRequested = 1; }

bool terminating() { return terminateRequested != 0; }

std::string variable(const char* name, const std::string& fallback = {}) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : fallback;
}

std::chrono::milliseconds milliseconds(const char* name, int fallback) {
  const std::string text = variable(name);
  if (text.empty()) return std::chrono::milliseconds(fallback);
  return std::chrono::milliseconds(std::stol(text));
}

/// Sleeps in small steps so that SIGTERM is honoured promptly.
void sleepUnlessTerminated(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (!terminating() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
}

/// Readers take files in one piece: write a temporary file, then rename it.
void writeFile(const std::filesystem::path& path, const std::string& content) {
  const auto temporary = path.string() + ".standin-" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + temporary + ": " + std::strerror(errno));
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      throw std::runtime_error("cannot write " + temporary + ": " + std::strerror(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::filesystem::rename(temporary, path);
}

void appendLine(const std::filesystem::path& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t ignored = ::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string isoNow() { return talvo::platform::formatIso8601(WallClock::now(), true); }

double referenceNow() { return talvo::platform::secondsSinceReferenceDate(WallClock::now()); }

std::string randomToken() {
  std::random_device device;
  std::string token;
  constexpr char digits[] = "0123456789abcdef";
  for (int i = 0; i < 48; ++i) token += digits[device() % 16];
  return token;
}

std::vector<std::string> commaList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const auto comma = text.find(',', start);
    const auto item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) items.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

/// The heartbeat file, shared by both roles.
class Heartbeat {
 public:
  explicit Heartbeat(std::filesystem::path path) : path_(std::move(path)) {}

  void beat(bool pollSucceeded) {
    if (path_.empty()) return;
    Json object{{"ts", isoNow()}};
    if (pollSucceeded) {
      if (!lastPoll_) lastPoll_ = isoNow();
      object["last_poll_ok"] = *lastPoll_;
    }
    writeFile(path_, talvo::platform::dumpJson(object));
  }

  bool showsPoll() const { return lastPoll_.has_value(); }

 private:
  std::filesystem::path path_;
  std::optional<std::string> lastPoll_;
};

/// The backend side of a channel: polls while it runs and says goodbye at
/// its end, on a thread of its own so a slow backend never holds the heartbeat.
class BackendPoll {
 public:
  BackendPoll(std::string context, std::chrono::milliseconds every)
      : context_(std::move(context)), every_(every), instance_(randomToken().substr(0, 16)) {
    url_ = variable("TALVO_BACKEND_URL");
    if (url_.rfind("http://", 0) != 0 || context_.empty()) return;
    client_ = std::make_unique<httplib::Client>(url_);
    client_->set_connection_timeout(2);
    client_->set_read_timeout(2);
    client_->set_write_timeout(2);
    const auto header = [&](const char* name, const char* variableName) {
      const std::string value = variable(variableName);
      if (!value.empty()) headers_.emplace(name, value);
    };
    header("X-Talvo-User-Id", "TALVO_USER_ID");
    header("X-Talvo-Auth-Token", "TALVO_AUTH_TOKEN");
    header("Authorization", "TALVO_AUTH_HEADER");
    header("X-Talvo-Host-Id", "TALVO_HOST_ID");
    thread_ = std::thread([this] { run(); });
  }

  /// Stops polling and reports the stop at once, on a connection of its own:
  /// Claude Code kills its servers half a second after asking them to end,
  /// and waiting for a poll under way to a distant backend can outlast that.
  ~BackendPoll() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    wake_.notify_all();
    client_->stop();  // cuts short a poll under way
    httplib::Client report(url_);
    report.set_connection_timeout(2);
    report.set_read_timeout(2);
    report.set_write_timeout(2);
    report.Post(path("stop").c_str(), headers_, talvo::platform::dumpJson(Json{{"instance", instance_}}),
                "application/json");
    thread_.join();
  }
  BackendPoll(const BackendPoll&) = delete;
  BackendPoll& operator=(const BackendPoll&) = delete;

 private:
  std::string path(const char* what) const {
    // Context names are letters, digits, "-" and "_": nothing to escape.
    return "/api/v1/contexts/" + context_ + "/channel/" + what;
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (!ended_) {
      lock.unlock();
      client_->Get((path("poll") + "?instance=" + instance_).c_str(), headers_);
      lock.lock();
      wake_.wait_for(lock, every_, [this] { return ended_; });
    }
  }

  std::string context_;
  std::chrono::milliseconds every_;
  std::string instance_;
  std::string url_;
  std::unique_ptr<httplib::Client> client_;
  httplib::Headers headers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ended_ = false;
  std::thread thread_;
};

struct Scenario {
  std::string name = variable("TALVO_CHANNEL_STANDIN_SCENARIO", "idle");
  std::string readyState = variable("TALVO_CHANNEL_STANDIN_STATE", "idle");
  std::vector<std::string> agents = commaList(variable("TALVO_CHANNEL_STANDIN_AGENTS"));
  std::chrono::milliseconds readyAfter = milliseconds("TALVO_CHANNEL_STANDIN_READY_MS", 200);
  std::string readyFile = variable("TALVO_CHANNEL_STANDIN_READY_FILE");
  bool polls = variable("TALVO_CHANNEL_STANDIN_POLL", "ok") != "never";
  std::chrono::milliseconds pollAfter = milliseconds("TALVO_CHANNEL_STANDIN_POLL_MS", 100);
  std::chrono::milliseconds heartbeatEvery = milliseconds("TALVO_CHANNEL_STANDIN_HEARTBEAT_MS", 1000);
  bool ignoresTerm = variable("TALVO_CHANNEL_STANDIN_TERM", "exit") == "ignore";
  std::string control = variable("TALVO_CHANNEL_STANDIN_CONTROL", "ok");
  std::chrono::milliseconds controlDelay = milliseconds("TALVO_CHANNEL_STANDIN_CONTROL_MS", 3000);
  std::chrono::milliseconds backendPollEvery = milliseconds("TALVO_CHANNEL_STANDIN_BACKEND_POLL_MS", 2000);
};

/// Runs `tick` every 20 ms until SIGTERM (or `done`), beating the heart on the way.
template <class Tick>
void runLoop(const Scenario& scenario, Heartbeat& heartbeat, Tick tick) {
  const auto started = std::chrono::steady_clock::now();
  auto nextBeat = started;
  while (!terminating()) {
    const auto now = std::chrono::steady_clock::now();
    const bool polled = scenario.polls && now - started >= scenario.pollAfter;
    if (!tick(now - started)) return;
    // The first successful poll shows at once rather than at the next beat.
    if (now >= nextBeat || (polled && !heartbeat.showsPoll())) {
      heartbeat.beat(polled);
      nextBeat = now + scenario.heartbeatEvery;
    }
    std::this_thread::sleep_for(20ms);
  }
}

class HeadlessHost {
 public:
  HeadlessHost(Scenario scenario, std::filesystem::path directory, int port, std::string context,
               std::vector<std::string> arguments)
      : arguments_(std::move(arguments)),
        scenario_(std::move(scenario)),
        directory_(std::move(directory)),
        port_(port),
        context_(std::move(context)),
        token_(randomToken()) {}

  int run() {
    recordLaunch();
    writeFile(directory_ / "headless.secret", token_ + "\n");
    writeProgress("starting", {});
    writeActivity("starting", "Session host started");
    if (!startServer()) return 1;
    writeFile(directory_ / "headless.pid", std::to_string(::getpid()) + "\n");

    Heartbeat heartbeat(variable("TALVO_CHANNEL_HEARTBEAT_FILE"));
    BackendPoll backend(context_, scenario_.backendPollEvery);
    bool settled = false;
    runLoop(scenario_, heartbeat, [&](std::chrono::steady_clock::duration elapsed) {
      if (!settled && scenario_.name != "starting" && elapsed >= scenario_.readyAfter &&
          (scenario_.readyFile.empty() || std::filesystem::exists(scenario_.readyFile))) {
        settled = true;
        if (scenario_.name == "sign-in") {
          writeProgress("auth_required", {});
          writeActivity("auth_required", "Claude needs you to sign in");
        } else {
          writeProgress(scenario_.readyState, scenario_.agents);
          writeActivity(scenario_.readyState, "Ready");
        }
      }
      return true;
    });

    server_.stop();
    if (serverThread_.joinable()) serverThread_.join();
    return 0;
  }

 private:
  void recordLaunch() {
    Json environment = Json::object();
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const auto equals = text.find('=');
      if (equals == std::string::npos) continue;
      const std::string name = text.substr(0, equals);
      // The auth values are secrets: record only that they arrived.
      const bool secret = name == "TALVO_AUTH_TOKEN" || name == "TALVO_AUTH_HEADER";
      environment[name] = secret ? Json(!text.substr(equals + 1).empty()) : Json(text.substr(equals + 1));
    }
    Json record{{"pid", ::getpid()},
                {"directory", std::filesystem::current_path().string()},
                {"arguments", arguments_},
                {"environment", environment}};
    writeFile(directory_ / "standin-launch.json", talvo::platform::dumpJson(record));
  }

  void writeProgress(const std::string& state, const std::vector<std::string>& agents) {
    std::lock_guard lock(filesLock_);
    Json progress{{"state", state}, {"activeAgents", agents}, {"updatedAt", referenceNow()}};
    if (state == "limited") {
      progress["limit"] = Json{{"kind", "usage_limit"},
                               {"message", "You've hit your limit"},
                               {"resetsAt", referenceNow() + 3600.0}};
    }
    writeFile(directory_ / "progress.json", talvo::platform::dumpJson(progress));
  }

  void writeActivity(const std::string& state, const std::string& note) {
    std::lock_guard lock(filesLock_);
    steps_.push_back(Json{{"at", isoNow()}, {"kind", "note"}, {"text", note}});
    Json activity{{"v", 1}, {"state", state}, {"updated_at", isoNow()}, {"current", nullptr},
                  {"pending", nullptr}, {"steps", steps_}};
    writeFile(directory_ / "activity.json", talvo::platform::dumpJson(activity));
  }

  static void reply(httplib::Response& response, int status, bool ok, const std::string& message) {
    response.status = status;
    response.set_content(talvo::platform::dumpJson(Json{{"ok", ok}, {"message", message}}), "application/json");
  }

  void control(const httplib::Request& request, httplib::Response& response) {
    const std::string authorization = request.get_header_value("Authorization");
    const bool authorized = authorization == "Bearer " + token_;
    std::string action;
    if (auto body = talvo::platform::tryParseJson(request.body); body && body->is_object()) {
      if (auto found = body->find("action"); found != body->end() && found->is_string()) action = *found;
    }
    appendLine(directory_ / "control-requests.jsonl",
               talvo::platform::dumpJson(Json{{"action", action},
                                              {"authorized", authorized},
                                              {"contentType", request.get_header_value("Content-Type")},
                                              {"body", request.body}}));
    if (!authorized) return reply(response, 401, false, "The control token is not valid.");
    if (action != "clear" && action != "clear-now") return reply(response, 400, false, "Unknown action.");

    if (scenario_.control == "garbage") {
      response.status = 404;
      response.set_content("<html><body><h1>404 Not Found</h1></body></html>", "text/html");
      return;
    }
    if (scenario_.control == "fail") return reply(response, 409, false, context_ + " deferred clearing to preserve work.");
    if (scenario_.control == "slow") sleepUnlessTerminated(scenario_.controlDelay);

    writeProgress("idle", {});
    writeActivity("idle", action == "clear" ? "Cleared after a wrap-up" : "Cleared");
    reply(response, 200, true,
          action == "clear" ? "Cleared " + context_ + ". Workspace notes are preserved."
                            : "Cleared " + context_ + " without a wrap-up.");
  }

  bool startServer() {
    server_.Post("/control", [this](const httplib::Request& request, httplib::Response& response) {
      control(request, response);
    });
    if (!server_.bind_to_port("127.0.0.1", port_)) {
      std::cerr << "talvo-channel: cannot listen on 127.0.0.1:" << port_ << std::endl;
      return false;
    }
    serverThread_ = std::thread([this] {
      server_.listen_after_bind();
      listenEnded_ = true;
    });
    // stop() does nothing until the server runs, and a SIGTERM that came
    // before would leave run() joining a server that never ends.
    while (!server_.is_running() && !listenEnded_) std::this_thread::sleep_for(1ms);
    return true;
  }

  std::vector<std::string> arguments_;
  Scenario scenario_;
  std::filesystem::path directory_;
  int port_;
  std::string context_;
  std::string token_;
  std::mutex filesLock_;
  Json steps_ = Json::array();
  httplib::Server server_;
  std::thread serverThread_;
  std::atomic<bool> listenEnded_ = false;
};

int runHeadless(std::vector<std::string> arguments) {
  Scenario scenario;
  if (scenario.name == "exit") {
    std::cerr << "talvo-channel: starting the session host\n"
              << "talvo-channel: Claude could not be started\n"
              << "talvo-channel: giving up" << std::endl;
    return 3;
  }
  const std::string directory = variable("TALVO_HEADLESS_DIR");
  const std::string port = variable("TALVO_HEADLESS_PORT");
  if (directory.empty() || port.empty()) {
    std::cerr << "talvo-channel: TALVO_HEADLESS_DIR and TALVO_HEADLESS_PORT are required" << std::endl;
    return 2;
  }
  HeadlessHost host(scenario, directory, std::stoi(port), variable("TALVO_CONTEXT"), std::move(arguments));
  std::cout << "talvo-channel: session host for " << variable("TALVO_CONTEXT") << " on port " << port << std::endl;
  const int status = host.run();
  std::cout << "talvo-channel: session host stopped" << std::endl;
  return status;
}

int runChannelServer(const std::string& context) {
  Scenario scenario;
  // Claude Code ends the server by closing its standard input. The reader may
  // outlive this function (SIGTERM), so the flag is static.
  static std::atomic<bool> inputClosed = false;
  std::thread([] {
    char buffer[4096];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    inputClosed = true;
  }).detach();
  Heartbeat heartbeat(variable("TALVO_CHANNEL_HEARTBEAT_FILE"));
  BackendPoll backend(context, scenario.backendPollEvery);
  runLoop(scenario, heartbeat, [](std::chrono::steady_clock::duration) { return !inputClosed.load(); });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  Scenario scenario;
  struct sigaction action {};
  action.sa_handler = scenario.ignoresTerm ? SIG_IGN : onTerminate;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  try {
    if (argc == 2 && arguments[1] == "headless") return runHeadless(arguments);
    if (argc == 3 && arguments[1] == "--context") return runChannelServer(arguments[2]);
  } catch (const std::exception& error) {
    std::cerr << "talvo-channel: " << error.what() << std::endl;
    return 1;
  }
  std::cerr << "usage: talvo-channel headless | talvo-channel --context <name>" << std::endl;
  return 2;
}
