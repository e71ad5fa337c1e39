// The app's own performance, each figure beside its yardstick from the same run:
//
//   start-up   the real TalvoMac, from exec to the first paint of its main
//              window, against MinimalWindow (one QMainWindow) started the
//              same way; rounds alternate which goes first
//   idle       the real TalvoMac linked to the demo backend (stream open,
//              refresh, tray) and MinimalWindow side by side: CPU time over
//              the idle span, peak and settled resident memory
//   conversation  in a child of this program: the app's shell and views over
//              a demo backend with 10,000 events, offscreen: selecting the
//              automatic pick to its first painted page, paging bottom to
//              top, 100 events a second arriving at the bottom and in the
//              middle; the worst frame of each and the memory after
//
// Run by scripts/bench inside a private profile (bus, keyring, token file).
// Targets: start-up <= 2x the minimal program, idle CPU < 0.5 % of a core,
// settled RSS < 150 MB with the conversation open, first page < 200 ms,
// no frame > 50 ms.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScrollBar>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>
#include <QWindow>

#include "TalvoMac/App/AppEnvironment.h"
#include "TalvoMac/App/AppIdentity.h"
#include "TalvoMac/App/AppModel.h"
#include "TalvoMac/Conversation/ConversationListView.h"
#include "TalvoMac/Conversation/ConversationView.h"
#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Platform/Icons.h"
#include "TalvoMac/Shell/AppShell.h"
#include "TalvoMac/Shell/MainWindow.h"
#include "TalvoMac/Shell/TrayIcon.h"
#include "TalvoMac/Style/TalvoStyle.h"
#include "TalvoMac/Window/ContentView.h"
#include "TalvoMac/Window/MainSplitView.h"

// Runs as one of two processes from the same main. The parent starts a demo backend, runs the app
// and the minimal window against it, and takes its figures from a pipe, from /proc and from files.
// For the conversation it starts its own binary again with --conversation; that child builds the
// app's shell in process, drives it through real event loops and prints pairs of key and value,
// which the parent gathers into Figures and reduces to medians. A Backend has to be started before
// whatever uses its URL and is stopped after it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The steady clock keeps a span right when the wall clock is set during a run; fractions of a
// millisecond are kept.
double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the two middle
// values: {3, 1, 10, 2} sorts to 1, 2, 3, 10 and gives 2.5. No values give 0, which is how a
// figure that was not reported appears in the tables.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Because this does not return, callers may use what they have just checked, such as an optional
// that has to be filled, without another branch.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "app bench: %s\n", why.c_str());
  std::exit(1);
}

// ---- processes -------------------------------------------------------------

struct Child {
  // -1 means there is no process to signal or reap; stop() relies on it.
  pid_t pid = -1;
  int errorPipe = -1;  // the child's standard error, when piped
};

/// Starts `words` with `extra` added to the environment; standard error piped
/// back or written to `errorFile`.
Child spawn(const std::vector<std::string>& words, const std::map<std::string, std::string>& extra,
            const std::string& errorFile = {}, const std::string& outputFile = "/dev/null") {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Without an '=' find gives npos and the whole entry counts as the name. Inherited entries
    // that `extra` names are left out, not followed by a second one, since a lookup could
    // otherwise find the old value first.
    const std::string name = text.substr(0, text.find('='));
    if (!extra.contains(name)) environment.push_back(text);
  }
  for (const auto& [name, value] : extra) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers lead into the strings' own buffers, so `environment` must not change from here
  // until posix_spawn has returned.
  for (auto& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  // posix_spawn wants writable char pointers, which the const `words` cannot give; the copy has to
  // outlive the call.
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (auto& word : copy) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output is truncated, so a result file holds one run only, while an error file is appended to:
  // the idle rounds reuse the same names and each round's messages are kept.
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Child child;
  int pipeEnds[2] = {-1, -1};
  if (errorFile.empty()) {
    // Close-on-exec keeps both pipe ends out of the started program and of children started later.
    // The duplicate on descriptor 2 does not carry the flag, so the child's standard error stays
    // connected.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) fail("no pipe");
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  // No search of PATH takes place: words[0] has to be a path to the program, and `words` must not
  // be empty.
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) fail("cannot start " + words[0]);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up its copy of the write end. While it stayed open, the read end would never
  // report the end of the stream, and a child that died early would be noticed only at the
  // timeout.
  if (pipeEnds[1] >= 0) {
    ::close(pipeEnds[1]);
    child.errorPipe = pipeEnds[0];
  }
  return child;
}

/// Reads the child's standard error until a line equal to `wanted`; false on
/// its end or after `timeout`.
bool waitForLine(const Child& child, const std::string& wanted, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Holds an unfinished line between reads, since a read may stop anywhere: "war" followed by
  // "n\nfirst paint\n" yields the lines "warn" and "first paint".
  std::string pending;
  while (Clock::now() < deadline) {
    pollfd fd{child.errorPipe, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Waits at least 1 ms, so a remainder rounded down to 0 does not turn into a busy loop. A
    // timeout or an interrupted poll goes back to the deadline check.
    if (::poll(&fd, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
    char buffer[4096];
    const ssize_t count = ::read(child.errorPipe, buffer, sizeof buffer);
    // Zero means that every write end is closed, normally because the child has ended; the wanted
    // line can no longer come.
    if (count <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(count));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      if (pending.substr(0, end) == wanted) return true;
      pending.erase(0, end + 1);
    }
  }
  return false;
}

void stop(Child& child) {
  // The test matters beyond tidiness: kill with -1 would signal every process this user may
  // signal. After SIGTERM the call blocks until the child is reaped, and starts the wait again
  // when a signal interrupts it.
  if (child.pid > 0) {
    ::kill(child.pid, SIGTERM);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (child.errorPipe >= 0) ::close(child.errorPipe);
  // Back to -1 for both fields, so a second stop() does nothing and cannot hit a process or
  // descriptor that has since taken the same number.
  child = Child{};
}

struct Backend {
  Child process;
  std::string url;
  // Requests are looked up here: streamOpened() reads it to learn that the app is linked.
  fs::path log;
};

// Returns once the backend has written its address. `name` must be new within `folder`: a URL file
// left by an earlier backend would end the wait at once with an old address, which is why the
// conversation rounds put their number into it.
Backend startBackend(const fs::path& folder, const std::string& name, const std::vector<std::string>& options) {
  Backend backend;
  const fs::path urlFile = folder / (name + ".url");
  backend.log = folder / (name + ".jsonl");
  std::vector<std::string> words{TALVO_DEMO_BACKEND, "--url-file", urlFile.string(), "--log", backend.log.string()};
  words.insert(words.end(), options.begin(), options.end());
  backend.process = spawn(words, {}, (folder / (name + ".err")).string());
  // Up to 300 tries 100 ms apart, so about 30 seconds. A file that does not exist yet leaves the
  // URL empty and counts as one more try.
  for (int i = 0; i < 300 && backend.url.empty(); ++i) {
    std::ifstream in(urlFile);
    std::getline(in, backend.url);
    if (backend.url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (backend.url.empty()) fail("the demo backend did not start");
  return backend;
}

// ---- /proc -----------------------------------------------------------------

/// User plus system CPU seconds of a process.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program's name in brackets and may itself hold spaces or brackets, so
  // counting starts after the last ')'. A process that is gone gives no text and counts as 0
  // seconds.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // The text after the name begins with field 3, hence the start at 3; fields 14 and 15 are user
  // and system time in clock ticks. With 100 ticks a second, 120 and 30 make 1.5 s. Time of child
  // processes is not in these two.
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// A line of /proc/<pid>/status in MB ("VmRSS", "VmHWM").
double statusMB(const std::string& pid, const std::string& key) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon makes the key match as a whole. The number is in kB and the conversion stops at
    // the unit: "VmRSS:  102400 kB" gives 100 MB. A key that is not there gives 0.
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}
double statusMB(pid_t pid, const std::string& key) { return statusMB(std::to_string(pid), key); }

/// The processes the app started (the runtime, agents), all generations.
std::vector<pid_t> descendants(pid_t root) {
  // Parent by process id, read for the whole system in one pass; the tree is then worked out from
  // this map alone.
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    // A process may end between the listing and this read; its empty text is passed over.
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    parents[std::stoi(name)] = parent;
  }
  std::vector<pid_t> found{root};
  // The list grows while it is walked, which brings in the later generations; an index is used
  // because push_back may move the elements. With 11 started by 10 and 12 by 11, a root of 10
  // grows to 10, 11, 12.
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == found[i]) found.push_back(pid);
    }
  }
  // The root was only the seed: callers count its own time separately.
  found.erase(found.begin());
  return found;
}

// The first number of the file is the average over the last minute. It is printed at both ends of
// a run so that figures from a busy machine can be recognised.
double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

// ---- start-up and idle -----------------------------------------------------

struct Programs {
  std::string app = TALVO_MAC_BINARY;
  std::string minimal = TALVO_MINIMAL_WINDOW;
};

// Both programs get the same settings, so neither is favoured. Callers copy the map before they
// add the backend's address; the shared one stays as it is.
const std::map<std::string, std::string>& reportingEnvironment() {
  static const std::map<std::string, std::string> environment{{"QT_QPA_PLATFORM", "offscreen"},
                                                              {"TALVO_MAC_REPORT_FIRST_PAINT", "1"}};
  return environment;
}

// The clock starts before the spawn, so loading the program and its libraries is part of the
// figure, and it is read before stop(), so shutting down is not. The child is stopped before a
// missing paint is reported, since fail() would otherwise leave it running.
double startOnce(const std::string& program, const std::string& backendURL) {
  auto environment = reportingEnvironment();
  environment["TALVO_BACKEND_URL"] = backendURL;
  const auto start = Clock::now();
  Child child = spawn({program}, environment);
  const bool painted = waitForLine(child, "first paint", std::chrono::seconds(60));
  const double ms = msSince(start);
  stop(child);
  if (!painted) fail(program + " reported no first paint");
  return ms;
}

void startUp(const Programs& programs, const Backend& backend, int rounds) {
  std::vector<double> app, minimal, ratios;
  // A first pair warms the file cache for both; it is not counted.
  startOnce(programs.minimal, backend.url);
  startOnce(programs.app, backend.url);
  for (int round = 0; round < rounds; ++round) {
    double a = 0, m = 0;
    // Even rounds start the minimal program first, odd rounds the app, so an advantage of going
    // second falls on both.
    if (round % 2 == 0) {
      m = startOnce(programs.minimal, backend.url);
      a = startOnce(programs.app, backend.url);
    } else {
      a = startOnce(programs.app, backend.url);
      m = startOnce(programs.minimal, backend.url);
    }
    app.push_back(a);
    minimal.push_back(m);
    // The ratio is taken within a round, where both programs met much the same load, and the
    // median of these is reported, not the ratio of the two medians. A round of 300 ms against 200
    // ms adds 1.5.
    ratios.push_back(a / m);
  }
  std::printf("\nstart-up to first paint, %d rounds (median; worst)\n", rounds);
  std::printf("  TalvoMac            %8.1f ms  (%.1f)\n", median(app), *std::max_element(app.begin(), app.end()));
  std::printf("  minimal QMainWindow %8.1f ms  (%.1f)\n", median(minimal),
              *std::max_element(minimal.begin(), minimal.end()));
  std::printf("  ratio (per round)   %8.2fx    target <= 2.00x\n", median(ratios));
  std::fflush(stdout);
}

// Looks only at what was logged from byte `from` on. The idle rounds share one backend and one
// log, so without the offset a later round would find the stream of an earlier one and start
// measuring too soon.
bool streamOpened(const fs::path& log, std::uintmax_t from) {
  std::ifstream in(log);
  in.seekg(static_cast<std::streamoff>(from));
  for (std::string line; std::getline(in, line);) {
    // The quotes belong to the search, so a longer path that merely begins the same way does not
    // match.
    if (line.find("\"/api/v1/ledger/stream\"") != std::string::npos) return true;
  }
  return false;
}

// CPU figures are percentages of one core and memory is in MB. All but the helper count are
// doubles so that one member pointer type can select them in idle().
struct IdleFigures {
  double appCPU = 0, treeCPU = 0, minimalCPU = 0;
  double appPeak = 0, appSettled = 0, minimalPeak = 0, minimalSettled = 0;
  int helpers = 0;
};

IdleFigures idleOnce(const Programs& programs, const Backend& backend, const fs::path& folder, int seconds) {
  auto environment = reportingEnvironment();
  environment["TALVO_BACKEND_URL"] = backend.url;
  // Has to be read before the app starts, or its stream request could already lie in front of the
  // offset.
  const std::uintmax_t logSize = fs::exists(backend.log) ? fs::file_size(backend.log) : 0;
  // Standard error goes to a file because nothing would read a pipe during the idle span, and a
  // full pipe would block the program being measured.
  Child app = spawn({programs.app}, environment, (folder / "idle-app.err").string());
  Child minimal = spawn({programs.minimal}, environment, (folder / "idle-minimal.err").string());
  // Linked: the ledger stream is open. Then the start-up work settles.
  const auto start = Clock::now();
  while (!streamOpened(backend.log, logSize)) {
    if (msSince(start) > 60'000) fail("the app opened no ledger stream");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));

  // Finds the descendants anew on each call, so a helper started during the span is included in
  // the second reading.
  const auto tree = [&] {
    double total = cpuSeconds(app.pid);
    for (pid_t pid : descendants(app.pid)) total += cpuSeconds(pid);
    return total;
  };
  const double app0 = cpuSeconds(app.pid), tree0 = tree(), minimal0 = cpuSeconds(minimal.pid);
  const auto began = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Divides by the time that really passed, as a sleep may run over. 0.12 CPU seconds in 60 s come
  // to 0.2 % of a core.
  const double span = msSince(began) / 1000.0;
  IdleFigures figures;
  figures.appCPU = (cpuSeconds(app.pid) - app0) / span * 100;
  figures.treeCPU = (tree() - tree0) / span * 100;
  figures.minimalCPU = (cpuSeconds(minimal.pid) - minimal0) / span * 100;
  figures.helpers = static_cast<int>(descendants(app.pid).size());
  // VmHWM is the highest resident size since the process started, so it includes start-up; VmRSS
  // is the size at this moment.
  figures.appPeak = statusMB(app.pid, "VmHWM");
  figures.appSettled = statusMB(app.pid, "VmRSS");
  figures.minimalPeak = statusMB(minimal.pid, "VmHWM");
  figures.minimalSettled = statusMB(minimal.pid, "VmRSS");
  stop(app);
  stop(minimal);
  return figures;
}

void idle(const Programs& programs, const Backend& backend, const fs::path& folder, int rounds, int seconds) {
  std::vector<IdleFigures> runs;
  for (int i = 0; i < rounds; ++i) runs.push_back(idleOnce(programs, backend, folder, seconds));
  const auto pick = [&](double IdleFigures::*field) {
    std::vector<double> values;
    for (const IdleFigures& run : runs) values.push_back(run.*field);
    return median(values);
  };
  std::printf("\nidle, linked (stream open), %d s after a 10 s settle, %d rounds (median)\n", seconds, rounds);
  // The helper count is that of the last round; the other figures are medians over the rounds.
  std::printf("  CPU   TalvoMac %.3f %% of a core (with its %d helper processes %.3f %%), minimal %.3f %%"
              "   target < 0.5 %%\n",
              pick(&IdleFigures::appCPU), runs.back().helpers, pick(&IdleFigures::treeCPU), pick(&IdleFigures::minimalCPU));
  std::printf("  RSS   TalvoMac peak %.1f MB, settled %.1f MB; minimal peak %.1f MB, settled %.1f MB\n",
              pick(&IdleFigures::appPeak), pick(&IdleFigures::appSettled), pick(&IdleFigures::minimalPeak),
              pick(&IdleFigures::minimalSettled));
  std::fflush(stdout);
}

// ---- the conversation, in-process ------------------------------------------

/// Times every event the loop dispatches; paints of the window are frames.
class TimedApplication : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    // The network's threads dispatch too: only the loop that paints counts.
    if (QThread::currentThread() != thread()) return QApplication::notify(receiver, event);
    // From here on only the application's own thread gets through, so the counters and the hook
    // need no lock.
    const QEvent::Type type = event->type();
    const auto start = Clock::now();
    // Delivering one event often sends others from inside, and each of those comes through here
    // again. Only the outermost counts as a dispatch; its time already includes the nested ones.
    // The spin helpers run their loops from plain code, not from a handler, so what they dispatch
    // starts at depth 0.
    ++depth_;
    const bool result = QApplication::notify(receiver, event);
    --depth_;
    const double ms = msSince(start);
    if (depth_ == 0) worstDispatch = std::max(worstDispatch, ms);
    // An update request makes a window repaint its dirty widgets together, so its duration stands
    // for a whole frame, where a Paint event covers a single widget.
    if (type == QEvent::UpdateRequest) worstPaint = std::max(worstPaint, ms);
    // Runs after the widget has painted and after the time was taken, so the hook's own work is
    // not in this event's figure.
    if (type == QEvent::Paint && afterPaint) afterPaint(receiver);
    return result;
  }

  // Call right before a measured span, and set `lastBeat` to now as well: otherwise the first beat
  // would report the pause before the span as its worst gap.
  void resetFrames() {
    worstDispatch = 0;
    worstPaint = 0;
    worstGap = 0;
  }

  double worstDispatch = 0;
  double worstPaint = 0;
  /// The longest time between two beats of a 2 ms timer: nothing could be drawn meanwhile.
  double worstGap = 0;
  std::function<void(QObject*)> afterPaint;

 private:
  int depth_ = 0;
};

/// Runs the event loop until `done` holds or `timeoutMs` passed; false on timeout.
/// A real event loop, so that timers are served as the app's own loop serves them.
bool spinUntil(const std::function<bool()>& done, int timeoutMs) {
  // When the condition already holds, the loop is not run and no pending event is delivered.
  if (done()) return true;
  const auto start = Clock::now();
  QEventLoop loop;
  QTimer check;
  bool met = false;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    // The condition is tested before the time limit, so one that comes true on the last check
    // still counts. Checks are 5 ms apart; moments that need to be finer are recorded in the paint
    // hook.
    met = done();
    if (met || msSince(start) > timeoutMs) loop.quit();
  });
  check.start(5);
  loop.exec();
  return met;
}

/// No polling timer of its own: the idle spans measure the app, not the bench.
void spinFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Asks the demo backend to send `count` events at the given rate and returns when the request is
// answered. That says nothing about the events having reached the list, so the caller waits for
// them itself.
void push(QNetworkAccessManager& network, const std::string& url, int count, int perSecond) {
  QUrl address(QString::fromStdString(url + "/demo/push"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("count"), QString::number(count));
  query.addQueryItem(QStringLiteral("per_second"), QString::number(perSecond));
  query.addQueryItem(QStringLiteral("context"), QStringLiteral("docs"));
  address.setQuery(query);
  QNetworkReply* reply = network.post(QNetworkRequest(address), QByteArray());
  bool finished = false;
  QObject::connect(reply, &QNetworkReply::finished, reply, [&finished] { finished = true; });
  if (!spinUntil([&] { return finished; }, 10'000) || reply->error() != QNetworkReply::NoError) fail("the push was refused");
  reply->deleteLater();
}

int conversation(int argc, char** argv, const std::string& backendURL, int idleSeconds) {
  // Set before the application object exists, because Qt chooses its platform plugin while that
  // object is constructed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("TALVO_BACKEND_URL", QByteArray::fromStdString(backendURL));
  TimedApplication app(argc, argv);
  talvo::mac::AppIdentity::apply(app);
  // The tray measurement closes the only main window. Without this, Qt could take that as the end
  // of the application and cut short the loops that spin through the idle span.
  QApplication::setQuitOnLastWindowClosed(false);
  talvo::mac::PortalAppearance appearance;
  // Keeps a pointer to a local, as the icons below do; both are taken back at the end of this
  // function, before the locals go.
  talvo::mac::Appearance::setCurrent(&appearance);
  const talvo::mac::ThemeIcons icons;
  talvo::mac::Icons::setCurrent(&icons);
  talvo::mac::installTalvoStyle(app);
  talvo::mac::provideKitSymbols();

  QTimer beat;
  // A coarse timer may shift its beats to save wake-ups, and that slack would be read as a blocked
  // loop.
  beat.setTimerType(Qt::PreciseTimer);
  auto lastBeat = Clock::now();
  QObject::connect(&beat, &QTimer::timeout, [&] {
    app.worstGap = std::max(app.worstGap, msSince(lastBeat));
    lastBeat = Clock::now();
  });

  QNetworkAccessManager network;
  {
    talvo::mac::AppShell shell(talvo::mac::AppEnvironment::live());
    shell.showMain();
    shell.tray().show();
    // The guide the fresh profile presents stands for a finished set-up: put away.
    talvo::mac::SetupModel& setup = shell.model().setup();
    // The guide may present itself again after a change, so each change is checked. Putting it
    // away is posted to the loop, since doing it here would change the model in the middle of its
    // own signal.
    QObject::connect(&setup, &talvo::mac::SetupModel::changed, &app, [&setup] {
      if (setup.isPresented()) QTimer::singleShot(0, &setup, [&setup] { setup.setPresented(false); });
    });
    setup.setPresented(false);
    talvo::mac::ContentRoot& root = shell.window().content().root();
    // Looked up on each use: there is no session content until the app is linked, and the result
    // is null until then.
    const auto split = [&]() -> talvo::mac::MainSplitView* {
      talvo::mac::SessionContent* content = root.sessionContent();
      return content != nullptr ? content->splitView() : nullptr;
    };
    // The first page of the pick the session opens on: its view appears, the
    // newest page is fetched, the rows are painted.
    std::optional<Clock::time_point> viewShown;
    std::optional<double> initialPage;
    std::string initialPick;
    app.afterPaint = [&](QObject* receiver) {
      talvo::mac::MainSplitView* view = split();
      talvo::mac::ConversationView* conversation = view != nullptr ? view->conversationView() : nullptr;
      // Only the first page counts, and only once the poll below has seen the view and set the
      // starting time.
      if (initialPage || !viewShown || conversation == nullptr) return;
      auto* widget = qobject_cast<QWidget*>(receiver);
      // The paint must be of a widget inside the list, and the list must have entries; an empty
      // list painting its background is not a page.
      if (widget != nullptr && conversation->list()->isAncestorOf(widget) && conversation->list()->entryCount() > 0) {
        initialPage = msSince(*viewShown);
        initialPick = conversation->context();
      }
    };
    const bool linked = spinUntil(
        [&] {
          talvo::mac::MainSplitView* view = split();
          if (view == nullptr || view->conversationView() == nullptr) return false;
          // The wait also notes the start: the first check that sees the conversation view sets
          // the time from which the hook above counts.
          if (!viewShown) viewShown = Clock::now();
          const auto names = view->rowNames();
          return initialPage && std::find(names.begin(), names.end(), "auto") != names.end() &&
                 view->conversationView()->header() != talvo::mac::ConversationView::Header::loading;
        },
        60'000);
    if (!linked) fail("the app showed no linked session with a painted page");
    std::printf("initial_page_ms %.2f\n", *initialPage);
    spinFor(2000);

    // Select another context, then the automatic pick: every context's events in one list.
    talvo::mac::MainSplitView* view = split();
    const auto names = view->rowNames();
    // A missing name gives the size of the list, one past the last row. "auto" is known to be
    // there from the wait above.
    const auto rowOf = [&](const std::string& name) {
      return static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin());
    };
    const int row = rowOf("auto");
    // Moves to a context other than the one the session opened on, because selecting the current
    // row again changes nothing: from "talvo" to "docs", from anything else to "talvo".
    view->list()->setCurrentRow(rowOf(initialPick == "talvo" ? "docs" : "talvo"));
    spinFor(2000);
    std::optional<double> firstPage;
    const auto selected = Clock::now();
    app.afterPaint = [&](QObject* receiver) {
      talvo::mac::ConversationView* conversation = view->conversationView();
      // Late paints of the context just left also arrive here; the name check keeps them from
      // ending the measurement.
      if (firstPage || conversation == nullptr || conversation->context() != "auto") return;
      talvo::mac::ConversationListView* list = conversation->list();
      auto* widget = qobject_cast<QWidget*>(receiver);
      if (widget != nullptr && list->isAncestorOf(widget) && list->entryCount() > 0) firstPage = msSince(selected);
    };
    view->list()->setCurrentRow(row);
    if (!spinUntil([&] { return firstPage.has_value(); }, 30'000)) {
      talvo::mac::ConversationView* shown = view->conversationView();
      fail("the automatic pick showed no page: row " + std::to_string(row) + " selected " +
           view->selectedRow().value_or("none") + ", showing " + (shown ? shown->context() : "nothing") + " with " +
           std::to_string(shown ? shown->list()->entryCount() : 0) + " rows; window visible " +
           std::to_string(shell.window().isVisible()) + " exposed " +
           std::to_string(shell.window().windowHandle() && shell.window().windowHandle()->isExposed()) + " list visible " +
           std::to_string(shown && shown->list()->isVisible()) + " size " + std::to_string(shown ? shown->list()->height() : 0));
    }
    // The hook refers to locals and would run on each paint of the spans that follow, so it is
    // removed before frames are timed.
    app.afterPaint = nullptr;
    talvo::mac::ConversationView* conversation = view->conversationView();
    talvo::mac::ConversationListView* list = conversation->list();
    spinUntil([&] { return conversation->header() != talvo::mac::ConversationView::Header::loading; }, 30'000);
    spinFor(2000);
    std::printf("first_page_ms %.2f\n", *firstPage);
    std::printf("first_page_events %zu\n", list->entryCount());
    std::printf("rss_first_page_mb %.1f\n", statusMB("self", "VmRSS"));
    std::fflush(stdout);

    // Bottom to top a page at a time, as Page Up would; "Earlier messages" at the top.
    QScrollBar* bar = list->verticalScrollBar();
    auto* earlier = conversation->findChild<QAbstractButton*>(QStringLiteral("EarlierMessages"));
    int steps = 0, loads = 0;
    bool top = false;
    QTimer pager;
    // One action per tick, about 60 a second. While a page loads, nothing is done; above the top
    // the bar goes up one page; at the top the button fetches older events. Only a bar at 0 with
    // no header left means that the start of the conversation is reached.
    QObject::connect(&pager, &QTimer::timeout, [&] {
      using Header = talvo::mac::ConversationView::Header;
      if (conversation->header() == Header::loading) return;
      if (bar->value() > 0) {
        // Goes through the slider's own action, so handlers that react to a user's scrolling run
        // as well, which setting the value directly would not ensure.
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        ++steps;
      } else if (conversation->header() == Header::earlierMessages && earlier != nullptr) {
        earlier->click();
        ++loads;
      } else if (conversation->header() == Header::none) {
        top = true;
      }
    });
    app.resetFrames();
    const auto pagingStart = Clock::now();
    // Restarted here so that the settling time since the last beat is not counted as a frame.
    lastBeat = Clock::now();
    beat.start(2);
    pager.start(16);
    if (!spinUntil([&] { return top; }, 600'000)) fail("paging did not reach the start");
    pager.stop();
    beat.stop();
    std::printf("paging_seconds %.1f\npaging_steps %d\npaging_loads %d\nevents_shown %zu\n",
                msSince(pagingStart) / 1000, steps, loads, list->entryCount());
    std::printf("paging_worst_gap_ms %.2f\npaging_worst_dispatch_ms %.2f\npaging_worst_paint_ms %.2f\n", app.worstGap,
                app.worstDispatch, app.worstPaint);
    std::fflush(stdout);

    // Arrivals at 100 a second for 10 s, at the bottom and then in the middle.
    for (const char* where : {"bottom", "middle"}) {
      if (std::strcmp(where, "bottom") == 0) {
        list->scrollToBottom();
      } else {
        bar->setValue(bar->maximum() / 2);
      }
      spinFor(1000);
      // The anchor is the first built row whose rectangle ends below 0, so a row from -60 to -20
      // is passed over and one from -20 to 20 is taken. Its position before and after shows
      // whether arrivals shift what the reader is looking at.
      const std::vector<std::string> built = list->builtIDs();
      std::string anchorID;
      int anchorTop = 0;
      for (const std::string& id : built) {
        const auto rect = list->rowRect(id);
        if (rect && rect->bottom() > 0) {
          anchorID = id;
          anchorTop = rect->top();
          break;
        }
      }
      const int offsetBefore = list->scrollOffset();
      const std::size_t before = list->entryCount();
      app.resetFrames();
      lastBeat = Clock::now();
      beat.start(2);
      push(network, backendURL, 1000, 100);
      // 1000 events at 100 a second need about 10 s, and twice that is allowed. Falling short does
      // not end the run: the number that arrived is printed and shown in the report.
      const bool arrived = spinUntil([&] { return list->entryCount() >= before + 1000; }, 20'000);
      // The beat keeps running for this half second, so the layout and painting of the last
      // arrivals are still measured.
      spinFor(500);
      beat.stop();
      const auto anchorNow = list->rowRect(anchorID);
      std::printf("%s_arrived %zu\n%s_complete %d\n", where, list->entryCount() - before, where, arrived ? 1 : 0);
      std::printf("%s_worst_gap_ms %.2f\n%s_worst_dispatch_ms %.2f\n%s_worst_paint_ms %.2f\n", where, app.worstGap,
                  where, app.worstDispatch, where, app.worstPaint);
      // 999999 stands for an anchor that no longer has a rectangle, so a lost row cannot pass for
      // one that did not move.
      std::printf("%s_anchor_moved_px %d\n%s_offset_before %d\n%s_offset_after %d\n%s_offset_max %d\n", where,
                  anchorNow ? anchorNow->top() - anchorTop : 999999, where, offsetBefore, where, list->scrollOffset(),
                  where, list->maximumScrollOffset());
      std::fflush(stdout);
    }

    spinFor(5000);
    std::printf("rss_settled_mb %.1f\nrss_peak_mb %.1f\nevents_final %zu\n", statusMB("self", "VmRSS"),
                statusMB("self", "VmHWM"), list->entryCount());
    std::fflush(stdout);

    // Idle in the tray: the window closed, the session linked, the events loaded.
    if (idleSeconds > 0) {
      shell.window().close();
      spinFor(5000);
      // Covers all threads of this process but not its children, and resolves finer than the clock
      // ticks that cpuSeconds() reads.
      const auto cpu = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
        return seconds(usage.ru_utime) + seconds(usage.ru_stime);
      };
      const double before = cpu();
      const auto began = Clock::now();
      spinFor(idleSeconds * 1000);
      std::printf("tray_idle_cpu_percent %.3f\nrss_tray_idle_mb %.1f\n", (cpu() - before) / (msSince(began) / 1000) * 100,
                  statusMB("self", "VmRSS"));
      std::fflush(stdout);
    }
  }
  // Done after the shell's block has ended and destroyed the shell, and before the two objects
  // themselves go out of scope.
  talvo::mac::Icons::setCurrent(nullptr);
  talvo::mac::Appearance::setCurrent(nullptr);
  return 0;
}

using Figures = std::map<std::string, double>;

// Each round has its own backend and its own process, so memory and loaded events do not carry
// over from one round to the next.
Figures conversationRound(const fs::path& folder, int round, int events, int idleSeconds) {
  const std::string name = "conversation-" + std::to_string(round);
  Backend backend = startBackend(folder, "events-" + std::to_string(round), {"--events", std::to_string(events)});
  // The link leads to the running binary whatever the working directory or the name it was started
  // by.
  const std::vector<std::string> words{fs::read_symlink("/proc/self/exe").string(), "--conversation", backend.url,
                                       std::to_string(idleSeconds)};
  Child child = spawn(words, {}, (folder / (name + ".err")).string(), (folder / (name + ".out")).string());
  int status = 0;
  // The child ends by itself when it has printed its figures, so it is waited for and not stopped,
  // which would cut the run short.
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  child.pid = -1;
  // Stopped before the status is looked at, because fail() would leave the backend running. A
  // child ended by a signal is a failure too.
  stop(backend.process);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream error(folder / (name + ".err"));
    std::string text((std::istreambuf_iterator<char>(error)), std::istreambuf_iterator<char>());
    // At most the last 3000 characters are shown: of 5000, those from position 2000 on.
    fail("a conversation round failed:\n" + text.substr(text.size() > 3000 ? text.size() - 3000 : 0));
  }
  Figures figures;
  // Reads pairs until one does not parse, so the child may print nothing but a key without spaces
  // and a number to standard output. Any other text would end the loop and drop the figures after
  // it.
  std::ifstream out(folder / (name + ".out"));
  std::string key;
  double value = 0;
  while (out >> key >> value) figures[key] = value;
  return figures;
}

void conversations(const fs::path& folder, int rounds, int events, int idleSeconds) {
  std::vector<Figures> runs;
  for (int i = 0; i < rounds; ++i) runs.push_back(conversationRound(folder, i, events, idleSeconds));
  // Rounds without the key are left out. With no idle span asked for, the child prints no tray
  // figures and the table shows them as 0.
  const auto pick = [&](const std::string& key) {
    std::vector<double> values;
    for (const Figures& run : runs) {
      if (auto it = run.find(key); it != run.end()) values.push_back(it->second);
    }
    return median(values);
  };
  const auto worst = [&](const std::string& key) {
    double value = 0;
    for (const Figures& run : runs) {
      if (auto it = run.find(key); it != run.end()) value = std::max(value, it->second);
    }
    return value;
  };
  std::printf("\nconversation of %d events (automatic pick), in-process, offscreen, %d rounds (median; worst round)\n",
              events, rounds);
  std::printf("  opening pick, view shown to first painted page (fetch included) %7.1f ms (%.1f)   target < 200 ms\n",
              pick("initial_page_ms"), worst("initial_page_ms"));
  std::printf("  select the automatic pick to first painted page                  %7.1f ms (%.1f), %g rows   target < 200 ms\n",
              pick("first_page_ms"), worst("first_page_ms"), pick("first_page_events"));
  std::printf("  RSS after the first page      %7.1f MB\n", pick("rss_first_page_mb"));
  std::printf("  paging bottom to top: %g steps, %g loads, %.1f s, %g rows at the end\n", pick("paging_steps"),
              pick("paging_loads"), pick("paging_seconds"), pick("events_shown"));
  // Builds its keys from the prefix, so "paging", "bottom" and "middle" must stay the same as in
  // the names the child prints.
  const auto frames = [&](const char* label, const std::string& prefix) {
    std::printf("  %-28s worst frame %6.1f ms (%.1f), longest event %6.1f ms, longest paint %6.1f ms   target <= 50 ms\n",
                label, pick(prefix + "_worst_gap_ms"), worst(prefix + "_worst_gap_ms"),
                pick(prefix + "_worst_dispatch_ms"), pick(prefix + "_worst_paint_ms"));
  };
  frames("paging bottom to top", "paging");
  frames("100 events/s at the bottom", "bottom");
  std::printf("    arrived %g of 1000; list at the bottom after: offset %g of %g\n", pick("bottom_arrived"),
              pick("bottom_offset_after"), pick("bottom_offset_max"));
  frames("100 events/s in the middle", "middle");
  std::printf("    arrived %g of 1000; first visible row moved %g px; offset %g -> %g of %g\n", pick("middle_arrived"),
              pick("middle_anchor_moved_px"), pick("middle_offset_before"), pick("middle_offset_after"),
              pick("middle_offset_max"));
  std::printf("  RSS settled, all events open  %7.1f MB (peak %.1f)   target < 150 MB\n", pick("rss_settled_mb"),
              pick("rss_peak_mb"));
  std::printf("  idle in the tray (window closed, events loaded) CPU %.3f %% of a core, RSS %.1f MB   target < 0.5 %%\n",
              pick("tray_idle_cpu_percent"), pick("rss_tray_idle_mb"));
  std::fflush(stdout);
}

int number(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // Rejects empty text, anything after the digits such as "12x", and values outside 0 to
  // 1,000,000. The upper limit also keeps seconds times 1000 within an int, which the tray span
  // relies on.
  if (end == text || *end != '\0' || value < 0 || value > 1'000'000) fail(std::string("bad number ") + text);
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first because the child must not parse options or make a folder of its own; its output
  // already goes to the parent's files.
  if (argc == 4 && std::strcmp(argv[1], "--conversation") == 0) return conversation(argc, argv, argv[2], number(argv[3]));

  int startRounds = 9, idleRounds = 3, idleSeconds = 60, conversationRounds = 3, events = 10000;
  std::string only;
  // Takes flags and values in pairs and leaves out a last flag without a value, which the parity
  // check after the loop catches: "--events" alone makes argc 2, while "--events 500" makes it 3.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--start-rounds") startRounds = number(argv[i + 1]);
    else if (flag == "--idle-rounds") idleRounds = number(argv[i + 1]);
    else if (flag == "--idle-seconds") idleSeconds = number(argv[i + 1]);
    else if (flag == "--conversation-rounds") conversationRounds = number(argv[i + 1]);
    else if (flag == "--events") events = number(argv[i + 1]);
    else if (flag == "--only") only = argv[i + 1];
    else fail("unknown option " + flag);
  }
  if (argc % 2 == 0) fail("every option takes a value");
  // Checked before any program is started. The children inherit these variables through spawn(),
  // so they run in the same profile.
  if (qEnvironmentVariable("TALVO_USER_ID").isEmpty() || qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").isEmpty()) {
    fail("run me through scripts/bench: I need the private profile's bus, keyring and token");
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Has to be a writable array, since mkdtemp replaces the X's in place. The folder stays after
  // the run, and its path is printed last so that the logs can be read.
  char folderTemplate[] = "/tmp/talvo-app-bench.XXXXXX";
  if (::mkdtemp(folderTemplate) == nullptr) fail("no temporary folder");
  const fs::path folder = folderTemplate;

  const unsigned cores = std::thread::hardware_concurrency();
  std::printf("machine: %u cores, load average %.2f at the start\n", cores, loadAverage());
  std::fflush(stdout);
  const Programs programs;
  // Start-up and idle share one backend without extra options. It is stopped before the
  // conversation rounds, which start their own with the number of events asked for.
  if (only.empty() || only == "startup" || only == "idle") {
    Backend backend = startBackend(folder, "demo", {});
    if (only.empty() || only == "startup") startUp(programs, backend, startRounds);
    if (only.empty() || only == "idle") idle(programs, backend, folder, idleRounds, idleSeconds);
    stop(backend.process);
  }
  if (only.empty() || only == "conversation") conversations(folder, conversationRounds, events, idleSeconds);
  std::printf("\nload average %.2f at the end; logs in %s\n", loadAverage(), folder.c_str());
  return 0;
}
