#pragma once
// The demo backend: answers every call the app and the runtime make, from the
// demo data, on a FakeBackend. The ledger grows as turns are posted; the
// stream carries each new event to every open connection.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DemoData.h"
#include "testing/FakeBackend.h"

namespace talvo::testing::demo {

class DemoBackend {
 public:
  struct Options {
    /// 0: a free port.
    int port = 0;
    /// Where the build put the clip and the images.
    std::filesystem::path assets;
    /// A generated conversation of this many events instead of the demo's own.
    std::optional<std::size_t> events;
    /// Each request as one JSON line; none when empty.
    std::filesystem::path log;
    std::chrono::milliseconds replyDelay{1000};
    std::chrono::milliseconds commentInterval{15000};
    /// How long after the start the second prompt times out.
    std::chrono::seconds promptLifetime{180};
    /// Pair codes wait for an approval (the phone's, or POST /demo/pairing/approve)
    /// instead of completing on their second poll.
    bool manualPairing = false;
    /// Where the contexts this computer started are kept across a restart; nowhere when empty.
    std::filesystem::path state;
    /// The phone approves a pair code at this poll (a person reading it out takes longer).
    int pairPolls = 2;
    /// This many requests for a pair code fail (503) before one is made.
    int pairFailures = 0;
    /// A context this computer hosts whose channel has not polled for this
    /// long is offline.
    std::chrono::milliseconds pollStaleAfter{20000};
  };

  /// Listens on 127.0.0.1; throws std::runtime_error when it cannot.
  explicit DemoBackend(Options options);
  ~DemoBackend();
  DemoBackend(const DemoBackend&) = delete;
  DemoBackend& operator=(const DemoBackend&) = delete;

  /// "http://127.0.0.1:<port>"
  std::string url() const { return server_->url(); }

  /// The log line of a request: method, path, query, whether it is an account
  /// call and whether both auth headers came; the text fields of a form, the
  /// size and digest of its files; a small JSON body.
  Json logLine(const RecordedRequest& request) const;

 private:
  struct Route {
    std::string method;
    std::regex path;
    bool account = true;
    std::function<ScriptedAnswer(const RecordedRequest&, const std::smatch&)> answer;
  };
  struct Subscriber {
    std::weak_ptr<StreamConnection> connection;
    std::set<std::string> included;  // empty: every type
    std::set<std::string> excluded;
  };
  struct PairCode {
    std::string code;
    std::string secret;
    std::string hostname;
    std::string hostID;
    TimePoint expiresAt;
    int polls = 0;
    bool approved = false;
  };
  struct PendingReply {
    std::chrono::steady_clock::time_point due;
    std::string context;
    std::string turnText;
    std::string turnID;
    std::optional<std::string> audioSHA;
    /// A hold command's answer: its own words, spoken even while replies are held.
    std::optional<std::string> message;
  };
  /// Typed turns pushed at a steady rate (POST /demo/push), for load runs.
  struct Burst {
    std::string context;
    std::size_t remaining = 0;
    std::size_t sent = 0;
    std::chrono::steady_clock::duration interval{};
    std::chrono::steady_clock::time_point next;
  };

  void addRoutes();
  const Route* match(const RecordedRequest& request, std::smatch& groups) const;
  std::optional<ScriptedAnswer> answer(const RecordedRequest& request);
  std::optional<ScriptedAnswer> openStream(const std::shared_ptr<StreamConnection>& connection);
  static bool authorized(const RecordedRequest& request);
  /// Expects mutex_ held.
  ScriptedAnswer changeContexts(const RecordedRequest& request);
  /// Expects mutex_ held.
  void approve(PairCode& pair);

  // Each of these expects mutex_ held.
  std::string append(Entry entry, const std::optional<std::string>& causedByID = std::nullopt);
  void appendBackendEvent(std::string type, Json payload);
  Json contextsAnswer() const;
  ScriptedAnswer postTurn(const RecordedRequest& request);
  ScriptedAnswer ledgerPage(const RecordedRequest& request) const;
  /// The prompt as the backend holds it now: a pending one past its deadline has timed out.
  Json& currentPrompt(Json& prompt);
  void setHold(bool held);
  void noteAppEvent(const Json& event);
  /// Lists a context this computer started (again), live.
  void learnContext(const std::string& name);
  /// A poll of its channel (or its start, which names no run): live, and
  /// judged by its polls from now on.
  void heardFrom(const std::string& name, const std::string& instance);
  /// Its channel stopped: offline until it polls again.
  void markOffline(const std::string& name);
  void loadState();
  void saveState() const;

  void runTimers();

  Options options_;
  Assets assets_;
  std::vector<Route> routes_;
  std::ofstream log_;
  std::mutex logMutex_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  /// New events' IDs carry it, so a restarted backend never hands out one of
  /// them again; the seeded conversation's IDs are the same on every start.
  std::string runID_;
  /// The contexts learnt from the app's start reports, in the order learnt.
  std::vector<std::string> learned_;
  struct Poller {
    std::chrono::steady_clock::time_point last;
    /// The run of the channel that polled last; empty for a start report.
    std::string instance;
  };
  /// The contexts this computer hosts that are live, by name: offline once
  /// their channel is silent for pollStaleAfter.
  std::map<std::string, Poller> pollers_;
  std::vector<Json> ledger_;
  std::map<std::string, std::size_t> ledgerIndex_;
  std::map<std::string, Blob> blobs_;
  std::vector<Context> contexts_;
  std::string active_ = "talvo";
  bool autoRouting_ = false;
  std::map<std::string, Json> prompts_;
  bool held_ = false;
  /// The account's token was revoked: account calls get 401 until a pairing is approved.
  bool revoked_ = false;
  std::map<std::string, PairCode> pairCodes_;  // by code
  int pairCodesRefused_ = 0;
  std::vector<Json> desktops_;
  std::vector<Subscriber> subscribers_;
  std::vector<PendingReply> pendingReplies_;
  std::vector<Burst> bursts_;
  std::thread timers_;
  // Its handlers use everything above: stopped first, in the destructor.
  std::unique_ptr<FakeBackend> server_;
};

}  // namespace talvo::testing::demo
