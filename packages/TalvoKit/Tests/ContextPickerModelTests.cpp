/*
 * Drives the context picker model with a scripted in-process service, a manual clock and hand-made
 * ledger events, and checks both what it shows and what it sends. The fixture takes a snapshot at
 * each changed signal, so tests see the states and how often they were announced. While hold is
 * set, calls park until a test resolves them by index, which lets answers, events and newer picks
 * arrive in a chosen order. Detached work runs once drain() delivers the posted events. The last
 * test uses a real stream connection to a fake backend instead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include "KitTestSupport.h"
#include "TalvoKit/Backend/ContextPickerModel.h"
#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "TalvoPlatform/Text.h"
#include "testing/FakeBackend.h"

namespace talvo::kit {
namespace {

using namespace std::chrono_literals;
using LoadState = ContextPickerModel::LoadState;

/// The context calls in process. Calls are answered at once from `script`
/// (an empty script fails them), or parked until resolve() while `hold` is set.
class FakeContextsService final : public SlowAgentContextsService {
 public:
  // One recorded request. Fields that a method does not take keep their defaults.
  struct Call {
    std::string method;
    std::string name;
    std::optional<std::string> voice;
    bool skipWrapUp = false;
  };
  // How a call ends. The calls that return a context list need a response and throw when there is
  // none, so success() suits only the calls that look at fail alone. The unanswered flag is read
  // by response() and by nothing else here.
  struct Outcome {
    std::optional<SlowAgentContextsResponse> response;
    std::vector<TTSVoice> voices;
    bool fail = false;
    bool unanswered = false;
  };
  static Outcome answer(SlowAgentContextsResponse response) { return {std::move(response), {}, false}; }
  static Outcome voiceList(std::vector<TTSVoice> voices) { return {std::nullopt, std::move(voices), false}; }
  static Outcome success() { return {}; }
  /// The backend answers with an error: nothing changed there.
  static Outcome failure() { return {std::nullopt, {}, true}; }
  /// No answer came (a time-out): the request may still be carried out.
  static Outcome lost() { return {std::nullopt, {}, true, true}; }

  // The service methods are const, yet they record calls and use up the script, so all this state
  // is mutable.
  mutable bool hold = false;
  // Used from the front, one outcome for each call, and only while hold is off. A held call leaves
  // the script untouched.
  mutable std::deque<Outcome> script;
  // Grows in step with parked_, so the position of a call here is also the index that resolve()
  // takes.
  mutable std::vector<Call> calls;
  /// Runs as each call arrives, before it is answered.
  mutable std::function<void(const Call&)> onCall;

  /// Answers the parked call with this index in `calls`.
  void resolve(std::size_t index, Outcome outcome) const {
    // The reference is to the shared Parked object and not to a vector slot, so it stays valid
    // when the resumed coroutine makes another call and parked_ reallocates.
    auto& parked = *parked_.at(index);
    // The outcome must be stored before the waiter is resumed, because take() reads it as soon as
    // it continues.
    parked.outcome = std::move(outcome);
    // The handle is emptied before resuming, so resolving the same index again cannot resume a
    // coroutine twice. The resumed code runs inside this call: when resolve() returns, the model
    // has dealt with the answer and may already have sent its next request.
    if (auto waiter = std::exchange(parked.waiter, {})) waiter.resume();
  }
  /// Fails every call still parked, so that no coroutine outlives the test.
  void failAll() const {
    // Goes by index and reads the size afresh on each pass, because failing one call can make the
    // model send another. That one is appended to parked_ and is failed by the same loop.
    for (std::size_t i = 0; i < parked_.size(); ++i) {
      if (!parked_[i]->outcome) resolve(i, failure());
    }
  }

  static Call makeCall(std::string method, std::string name = {}, std::optional<std::string> voice = std::nullopt,
                       bool skipWrapUp = false) {
    return Call{std::move(method), std::move(name), std::move(voice), skipWrapUp};
  }

  // Each call is built as a named local: GCC 12 destroys braced temporaries
  // inside a co_await expression twice.
  /// Forgets the calls so far (any still parked fail first).
  void clearCalls() const {
    // Parked calls must fail before the vectors are emptied, since resolve() could no longer reach
    // their waiters afterwards. Later calls are numbered from 0 again.
    failAll();
    calls.clear();
    parked_.clear();
  }

  QCoro::Task<SlowAgentContextsResponse> fetchContexts() const override {
    auto call = makeCall("fetchContexts");
    const auto outcome = co_await take(std::move(call));
    co_return response(outcome);
  }
  QCoro::Task<SlowAgentContextsResponse> setActiveContext(std::string name) const override {
    auto call = makeCall("setActiveContext", std::move(name));
    const auto outcome = co_await take(std::move(call));
    co_return response(outcome);
  }
  QCoro::Task<void> clearContext(std::string name, bool skipWrapUp) const override {
    auto call = makeCall("clearContext", std::move(name), std::nullopt, skipWrapUp);
    const auto outcome = co_await take(std::move(call));
    // There is no list to return, so only fail is checked, and a lost() outcome ends here as a
    // plain server error.
    if (outcome.fail) throw TalvoHTTPError(500);
  }
  QCoro::Task<SlowAgentContextsResponse> deleteContext(std::string name) const override {
    auto call = makeCall("deleteContext", std::move(name));
    const auto outcome = co_await take(std::move(call));
    co_return response(outcome);
  }
  QCoro::Task<SlowAgentContextsResponse> setContextVoice(std::string name,
                                                         std::optional<std::string> voice) const override {
    auto call = makeCall("setContextVoice", std::move(name), std::move(voice));
    const auto outcome = co_await take(std::move(call));
    co_return response(outcome);
  }
  QCoro::Task<std::vector<TTSVoice>> fetchVoices() const override {
    auto call = makeCall("fetchVoices");
    const auto outcome = co_await take(std::move(call));
    if (outcome.fail) throw TalvoHTTPError(502);
    co_return outcome.voices;
  }

 private:
  // Shared by the service and the waiting coroutine, so it outlives its entry in parked_ when
  // clearCalls() empties the vector. A set outcome also serves as the sign that the call is
  // answered.
  struct Parked {
    std::optional<Outcome> outcome;
    std::coroutine_handle<> waiter;
  };
  struct ParkedAwaiter {
    std::shared_ptr<Parked> parked;
    // An outcome taken from the script is already set at this point, so the call goes on without
    // suspending and the model's task runs straight through.
    bool await_ready() const noexcept { return parked->outcome.has_value(); }
    void await_suspend(std::coroutine_handle<> waiter) const noexcept { parked->waiter = waiter; }
    void await_resume() const noexcept {}
  };

  static SlowAgentContextsResponse response(const Outcome& outcome) {
    // This check has to come before the one for fail, because lost() sets both flags. In the other
    // order a time-out would look like an answer from the backend, and the two lead to different
    // moves later.
    if (outcome.unanswered) throw TalvoNetworkError(QNetworkReply::TimeoutError, "Operation timed out");
    if (outcome.fail || !outcome.response) throw TalvoHTTPError(500);
    return *outcome.response;
  }

  // Path shared by all the calls: record the call, run onCall, then park it or answer it from the
  // script.
  QCoro::Task<Outcome> take(Call call) const {
    calls.push_back(call);
    // Runs before any outcome exists, so a test can see what the model shows at the moment the
    // request goes out.
    if (onCall) onCall(call);
    auto parked = std::make_shared<Parked>();
    parked_.push_back(parked);
    if (!hold) {
      if (script.empty()) {
        // An unscripted call fails at once instead of waiting, and several tests rely on this to
        // produce a failure without scripting one.
        parked->outcome = failure();
      } else {
        parked->outcome = std::move(script.front());
        script.pop_front();
      }
    }
    ParkedAwaiter awaiter{parked};
    co_await awaiter;
    co_return *parked->outcome;
  }

  mutable std::vector<std::shared_ptr<Parked>> parked_;
};

SlowAgentContext row(std::string name) { return SlowAgentContext{std::move(name), true}; }

// Builds a backend answer. In auto mode the tests pass the default name as active together with
// autoRouting true.
SlowAgentContextsResponse listed(std::string active, std::vector<std::string> names, bool autoRouting = false,
                                 std::optional<std::string> lastRouted = std::nullopt) {
  SlowAgentContextsResponse response;
  response.active = std::move(active);
  for (auto& name : names) response.contexts.push_back(row(std::move(name)));
  response.autoRouting = autoRouting;
  response.lastRouted = std::move(lastRouted);
  return response;
}

// Each event built here has the same id and time, so these tests rest on the type and payload
// alone.
LedgerEvent ledgerEvent(const std::string& type, const std::string& payload) {
  return LedgerEvent("evt-1", type, std::string("backend"), platform::TimePoint{}, payload, false, std::nullopt, true);
}

/// What the model shows at one moment.
struct Shown {
  LoadState loadState = LoadState::idle;
  std::vector<std::string> contexts;
  std::optional<std::string> active;
  bool autoRouting = false;
  std::optional<std::string> lastRouted;
  std::optional<std::string> switchingTo;
  std::optional<std::string> errorMessage;
  // Compares every field, so a test also fails when something it did not mean to touch has moved.
  // A default Shown matches a model that has loaded nothing.
  bool operator==(const Shown&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Shown.
// It prints only the number of contexts: two snapshots that differ just in names look alike in a
// failure message.
void PrintTo(const Shown& s, std::ostream* out) {
  const auto text = [](const std::optional<std::string>& value) { return value ? '"' + *value + '"' : "none"; };
  *out << "{load " << static_cast<int>(s.loadState) << ", contexts " << s.contexts.size() << ", active "
       << text(s.active) << ", auto " << s.autoRouting << ", lastRouted " << text(s.lastRouted) << ", switchingTo "
       << text(s.switchingTo) << ", error " << text(s.errorMessage) << "}";
}

Shown shown(const ContextPickerModel& model) {
  Shown s{model.loadState(), {}, model.active(), model.autoRouting(), model.lastRouted(), model.switchingTo(),
          model.errorMessage()};
  // Only the names are copied, so a change of voice does not show up in a snapshot and has to be
  // checked on the model.
  for (const auto& context : model.contexts()) s.contexts.push_back(context.name);
  return s;
}

/// Lets queued work (the model's detached tasks) run.
void drain() {
  // Delivers posted events without waiting for sockets, which is why the stream test polls with
  // waitUntil instead.
  for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents();
}

class ContextPickerModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The slot runs during the signal, so each entry is the state at the moment of that
    // announcement and not a later one.
    QObject::connect(&model, &ContextPickerModel::changed, &model, [this] { published.push_back(shown(model)); });
  }
  // Runs before the members are destroyed, so coroutines still waiting end while the model and
  // service exist.
  void TearDown() override { service->failAll(); }

  /// Loads a list through refresh(): active "alpha" of alpha, beta, talvo.
  void loadList(SlowAgentContextsResponse response = listed("alpha", {"talvo", "alpha", "beta"})) {
    // Call this with hold off, since a held call would not take the scripted answer. What the load
    // itself announced and sent is cleared afterwards, so a test counts from zero.
    service->script.push_back(FakeContextsService::answer(std::move(response)));
    testing::runTask(model.refresh());
    published.clear();
    service->clearCalls();
  }

  // The order of these members matters. The model is built from the service, stream and clock and
  // keeps a pointer to the stream, so it is declared after them and destroyed before them.
  std::shared_ptr<FakeContextsService> service = std::make_shared<FakeContextsService>();
  std::shared_ptr<ManualAsyncClock> clock = std::make_shared<ManualAsyncClock>();
  LedgerStreamClient stream{clock};
  ContextPickerModel model{service, &stream, clock};
  std::vector<Shown> published;

  /// The names of the switches asked of the backend so far, in order.
  std::vector<std::string> switches() const {
    std::vector<std::string> names;
    for (const auto& call : service->calls)
      if (call.method == "setActiveContext") names.push_back(call.name);
    return names;
  }
};

TEST_F(ContextPickerModelTest, SelectShowsThePickBeforeTheBackendAnswers) {
  loadList();
  service->hold = true;
  std::optional<Shown> atCall;
  service->onCall = [&](const auto&) { atCall = shown(model); };

  // The task runs at once up to the parked request, so the call is already recorded when select()
  // returns.
  auto task = model.select("beta");
  ASSERT_EQ(service->calls.size(), 1u);
  EXPECT_EQ(service->calls[0].method, "setActiveContext");
  EXPECT_EQ(service->calls[0].name, "beta");
  // The optimistic pick is in place, and announced, before the request goes out.
  const Shown optimistic{LoadState::loaded, {"talvo", "alpha", "beta"}, "beta", false, std::nullopt, "beta",
                         std::nullopt};
  EXPECT_EQ(atCall, optimistic);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], optimistic);

  // The answer lacks alpha and names a last route, so the snapshot below shows that the list and
  // the route come from the answer and not from the earlier load.
  service->resolve(0, FakeContextsService::answer(listed("beta", {"talvo", "beta"}, false, "talvo")));
  EXPECT_TRUE(task.isReady());
  const Shown answered{LoadState::loaded, {"talvo", "beta"}, "beta", false, "talvo", std::nullopt, std::nullopt};
  EXPECT_EQ(shown(model), answered);
  // One announcement for the pick and one for the answer, with no state in between.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1], answered);
}

TEST_F(ContextPickerModelTest, SelectingAutoSendsAutoAndShowsTheDefaultContext) {
  loadList();
  service->hold = true;
  auto task = model.select("auto");
  ASSERT_EQ(service->calls.size(), 1u);
  EXPECT_EQ(service->calls[0].name, "auto");
  // Auto is a mode and not a context: active shows the default name while the routing flag is on,
  // and selectedPick() is what reports "auto".
  EXPECT_TRUE(model.autoRouting());
  EXPECT_EQ(model.active(), "talvo");
  EXPECT_EQ(model.switchingTo(), "auto");
  EXPECT_EQ(model.selectedPick(), "auto");
  EXPECT_EQ(model.nonDefaultActive(), "auto");
  service->resolve(0, FakeContextsService::answer(listed("talvo", {"talvo"}, true)));
  EXPECT_EQ(model.switchingTo(), std::nullopt);
  EXPECT_TRUE(model.autoRouting());
}

TEST_F(ContextPickerModelTest, FailedSwitchIsUndoneAndNamesThePick) {
  struct Case {
    const char* name;
    SlowAgentContextsResponse before;
    std::string pick;
  };
  // The cases cross between names and auto both ways, because the rollback has to restore the
  // active name and the routing flag together. The last one picks a name that is not in the list.
  const Case cases[] = {
      {"name to name", listed("alpha", {"talvo", "alpha", "beta"}), "beta"},
      {"name to auto", listed("alpha", {"talvo", "alpha"}), "auto"},
      {"auto to name", listed("talvo", {"talvo", "alpha"}, true), "alpha"},
      {"auto to a name the list lacks", listed("talvo", {"talvo"}, true), "gamma"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new model for each case keeps the message of one failure out of the next.
    ContextPickerModel picker{service, &stream};
    service->script.push_back(FakeContextsService::answer(c.before));
    testing::runTask(picker.refresh());
    const Shown before = shown(picker);

    service->script.push_back(FakeContextsService::failure());
    testing::runTask(picker.select(c.pick));
    // Everything must be back as it was before the pick, with the message as the only difference.
    Shown expected = before;
    expected.errorMessage = "couldn't switch to " + c.pick;
    EXPECT_EQ(shown(picker), expected);
  }
}

TEST_F(ContextPickerModelTest, FailedSwitchAnnouncesTheRollbackOnce) {
  loadList(listed("talvo", {"talvo", "alpha"}, true));
  service->hold = true;
  auto task = model.select("alpha");
  service->resolve(0, FakeContextsService::failure());
  // The optimistic pick is the first announcement. The restored state and the message arrive
  // together in the second, so no view sees one without the other.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].active, "alpha");
  EXPECT_FALSE(published[0].autoRouting);
  const Shown rolledBack{LoadState::loaded, {"talvo", "alpha"}, "talvo", true, std::nullopt, std::nullopt,
                         "couldn't switch to alpha"};
  EXPECT_EQ(published[1], rolledBack);

  // The next send clears the message.
  service->hold = false;
  service->script.push_back(FakeContextsService::answer(listed("alpha", {"talvo", "alpha"})));
  testing::runTask(model.select("alpha"));
  EXPECT_EQ(model.errorMessage(), std::nullopt);
}

TEST_F(ContextPickerModelTest, PendingSwitchHoldsOffEverythingButRouting) {
  loadList();
  service->hold = true;
  auto first = model.select("beta");
  const Shown optimistic = shown(model);

  // With beta pending, picking beta again, refreshing and a changed event all leave the view alone
  // and send nothing. Only the routed event below gets through, and it touches lastRouted without
  // ending the switch.
  auto current = model.select("beta");
  auto refresh = model.refresh();
  model.handleLedgerEvent(ledgerEvent("context_changed", R"({"context":"talvo"})"));
  EXPECT_EQ(service->calls.size(), 1u);
  EXPECT_EQ(shown(model), optimistic);

  model.handleLedgerEvent(ledgerEvent("context_routed", R"({"context":"alpha"})"));
  EXPECT_EQ(model.lastRouted(), "alpha");
  EXPECT_EQ(model.switchingTo(), "beta");
}

// The user's newest pick is the one that counts, and the one the backend
// ends on: switches go out one at a time, the picks made meanwhile folded
// into the newest.
TEST_F(ContextPickerModelTest, ALaterPickTakesThePlaceOfOneInFlight) {
  struct Case {
    const char* name;
    FakeContextsService::Outcome first;
  };
  const Case cases[] = {
      {"first answered", FakeContextsService::answer(listed("beta", {"talvo", "alpha", "beta"}))},
      {"first refused", FakeContextsService::failure()},
      {"first unanswered", FakeContextsService::lost()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loadList();
    service->hold = true;
    // Beta goes out at once. Talvo is replaced by auto before beta has ended, so talvo is never
    // sent and the backend sees beta, then auto.
    auto first = model.select("beta");
    auto second = model.select("talvo");
    auto third = model.select("auto");
    // Later picks only leave their wish behind and return. The first task sends the newest one and
    // therefore stays unfinished until that has ended too.
    EXPECT_TRUE(second.isReady());
    EXPECT_TRUE(third.isReady());
    const Shown newest{LoadState::loaded, {"talvo", "alpha", "beta"}, "talvo", true, std::nullopt, "auto",
                       std::nullopt};
    EXPECT_EQ(shown(model), newest);
    // Not sent beside the first, which the backend might carry out after it.
    EXPECT_EQ(switches(), std::vector<std::string>{"beta"});

    published.clear();
    // Ending the first switch makes the same task send the second inside this call, which is why
    // index 1 can be resolved below.
    service->resolve(0, c.first);
    EXPECT_EQ(switches(), (std::vector<std::string>{"beta", "auto"}));
    EXPECT_EQ(shown(model), newest);
    EXPECT_TRUE(published.empty()) << "the first's outcome moved the view";
    EXPECT_FALSE(first.isReady());

    service->resolve(1, FakeContextsService::answer(listed("talvo", {"talvo", "alpha"}, true)));
    EXPECT_TRUE(first.isReady());
    EXPECT_EQ(shown(model), (Shown{LoadState::loaded, {"talvo", "alpha"}, "talvo", true, std::nullopt, std::nullopt,
                                   std::nullopt}));
    // The next pass starts with loadList(), which needs its scripted answer to be used.
    service->hold = false;
  }
}

TEST_F(ContextPickerModelTest, TheNewestPickFailingFallsBackToWhereTheBackendIs) {
  struct Case {
    const char* name;
    FakeContextsService::Outcome first;
    std::optional<std::string> active;
  };
  // The fallback is the last state the backend confirmed. After beta was answered that is beta;
  // when beta was refused as well it is still alpha, from the first load.
  const Case cases[] = {
      {"first answered", FakeContextsService::answer(listed("beta", {"talvo", "alpha", "beta"})), "beta"},
      {"first refused", FakeContextsService::failure(), "alpha"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loadList();
    service->hold = true;
    auto first = model.select("beta");
    auto second = model.select("talvo");
    service->resolve(0, c.first);
    service->resolve(1, FakeContextsService::failure());
    EXPECT_EQ(shown(model), (Shown{LoadState::loaded, {"talvo", "alpha", "beta"}, c.active, false, std::nullopt,
                                   std::nullopt, "couldn't switch to talvo"}));
    service->hold = false;
  }
}

// A switch that timed out may still be carried out when the backend wakes,
// and another device may make the same pick meanwhile: what the backend
// reports says nothing of who switched. The view follows it and nothing is
// sent; the failure goes, and the move is news: made after all only where
// the backend never answered the switch.
TEST_F(ContextPickerModelTest, APickReportedAfterAFailedSwitchIsFollowedAndNothingIsSent) {
  struct Case {
    const char* name;
    FakeContextsService::Outcome failure;
    bool byEvent;
    const char* reported;
    bool afterAll;
  };
  // afterAll needs both a switch that got no answer and a report of that same pick. In the last
  // case beta is still open but talvo is reported, so it is a move yet not one made after all. The
  // padded " Beta " checks that the name is normalised before it is compared.
  const Case cases[] = {
      {"unanswered, event", FakeContextsService::lost(), true, " Beta ", true},
      {"unanswered, list", FakeContextsService::lost(), false, "beta", true},
      {"refused, event", FakeContextsService::failure(), true, "beta", false},
      {"refused, list", FakeContextsService::failure(), false, "beta", false},
      {"unanswered, another pick", FakeContextsService::lost(), true, "talvo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loadList();
    service->script.push_back(c.failure);
    testing::runTask(model.select("beta"));
    ASSERT_EQ(model.active(), "alpha");
    ASSERT_EQ(model.errorMessage(), "couldn't switch to beta");
    // Clears the failed switch from the record, so the check on switches() below sees only what
    // was sent after it.
    service->clearCalls();

    if (c.byEvent) {
      model.handleLedgerEvent(ledgerEvent("context_changed", std::string(R"({"context":")") + c.reported + "\"}"));
    } else {
      loadList(listed(c.reported, {"talvo", "alpha", "beta"}));
    }
    // Gives detached work a chance to run, so a switch sent in answer to the report would be
    // recorded before the check.
    drain();
    EXPECT_EQ(model.active(), platform::toLower(platform::trimWhitespace(c.reported)));
    EXPECT_EQ(model.errorMessage(), std::nullopt);
    ASSERT_TRUE(model.moved());
    EXPECT_EQ(model.moved()->pick, *model.active());
    EXPECT_EQ(model.moved()->afterAll, c.afterAll);
    EXPECT_TRUE(switches().empty());

    // The next pick is news of its own.
    service->script.push_back(FakeContextsService::answer(listed("alpha", {"talvo", "alpha", "beta"})));
    testing::runTask(model.select("alpha"));
    EXPECT_EQ(model.moved(), std::nullopt);
    service->clearCalls();
  }
}

// Several picks went out during a stall and none was answered: each may
// still be carried out, in the order sent. Where the backend reports one of
// them the view is there after all, the failure gone; another device's pick
// is a move of its own; and a pick already behind the view is no news again.
TEST_F(ContextPickerModelTest, EveryPickSentUnansweredIsKeptUntilTheBackendReportsIt) {
  struct Move {
    std::string pick;
    bool afterAll;
  };
  struct Case {
    const char* name;
    std::vector<std::string> reports;
    std::vector<Move> moves;
  };
  // A report settles the pick it names and those sent before it. In the last case gamma comes
  // first and settles beta too, so beta afterwards is an ordinary move and afterAll is false.
  // Another device's talvo settles nothing: gamma after it still counts as carried out.
  const Case cases[] = {
      {"both carried out", {"beta", "gamma"}, {{"beta", true}, {"gamma", true}}},
      {"the newest alone", {"gamma"}, {{"gamma", true}}},
      {"another device after them", {"beta", "gamma", "talvo"}, {{"beta", true}, {"gamma", true}, {"talvo", false}}},
      {"another device between them", {"beta", "talvo", "gamma"}, {{"beta", true}, {"talvo", false}, {"gamma", true}}},
      {"the first again after the newest", {"gamma", "beta"}, {{"gamma", true}, {"beta", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loadList(listed("alpha", {"talvo", "alpha", "beta", "gamma"}));
    service->hold = true;
    auto first = model.select("beta");
    auto second = model.select("gamma");
    // Gamma goes out only when beta has ended, so index 1 does not exist before this line. The
    // message then names the newest pick alone.
    service->resolve(0, FakeContextsService::lost());
    service->resolve(1, FakeContextsService::lost());
    ASSERT_EQ(model.active(), "alpha");
    ASSERT_EQ(model.errorMessage(), "couldn't switch to gamma");

    std::vector<Move> moves;
    for (const auto& report : c.reports) {
      model.handleLedgerEvent(ledgerEvent("context_changed", R"({"context":")" + report + "\"}"));
      ASSERT_TRUE(model.moved());
      EXPECT_EQ(model.moved()->pick, model.active());
      moves.push_back({model.moved()->pick, model.moved()->afterAll});
    }
    ASSERT_EQ(moves.size(), c.moves.size());
    for (std::size_t i = 0; i < moves.size(); ++i) {
      EXPECT_EQ(moves[i].pick, c.moves[i].pick) << i;
      EXPECT_EQ(moves[i].afterAll, c.moves[i].afterAll) << i;
    }
    EXPECT_EQ(model.errorMessage(), std::nullopt);
    // The reports changed the view three times at most, and none of them caused a switch to be
    // sent again.
    EXPECT_EQ(switches(), (std::vector<std::string>{"beta", "gamma"}));
    service->hold = false;
  }
}

// A list read while the backend stalled comes back once it wakes, behind an
// event that reached the app first: the event stands and the list is read
// again.
TEST_F(ContextPickerModelTest, AListOlderThanAnEventIsReadAgain) {
  loadList();
  service->hold = true;
  // This fetch leaves before the event arrives, so its answer describes an older state than the
  // one the event reports.
  auto refresh = model.refresh();
  ASSERT_EQ(service->calls.size(), 1u);
  model.handleLedgerEvent(ledgerEvent("context_changed", R"({"context":"beta"})"));
  ASSERT_EQ(model.active(), "beta");

  // The outdated list is dropped and the same task asks again inside this call, so refresh is not
  // finished yet.
  service->resolve(0, FakeContextsService::answer(listed("alpha", {"talvo", "alpha", "beta"})));
  EXPECT_EQ(model.active(), "beta");
  ASSERT_EQ(service->calls.size(), 2u);
  EXPECT_EQ(service->calls[1].method, "fetchContexts");
  EXPECT_FALSE(refresh.isReady());
  service->resolve(1, FakeContextsService::answer(listed("beta", {"talvo", "alpha", "beta", "gamma"})));
  EXPECT_TRUE(refresh.isReady());
  EXPECT_EQ(model.active(), "beta");
  // Only the second answer has four contexts, which proves that it was applied.
  EXPECT_EQ(model.contexts().size(), 4u);
  service->hold = false;
}

// The first switch timed out, the second went out, and the first was carried
// out after it: the list read once the second has ended shows where the
// backend is, and no pick is sent on its strength.
TEST_F(ContextPickerModelTest, ASwitchLandingBehindTheNewestPickIsShown) {
  for (const bool landedLast : {true, false}) {
    SCOPED_TRACE(landedLast ? "landed after the newest" : "landed before the newest");
    loadList();
    service->hold = true;
    auto first = model.select("beta");
    auto second = model.select("talvo");
    service->resolve(0, FakeContextsService::lost());
    // Talvo is waiting for its answer, so the event does not move the view. It does show that beta
    // was carried out, and the list is read once talvo has ended.
    model.handleLedgerEvent(ledgerEvent("context_changed", R"({"context":"beta"})"));
    service->resolve(1, FakeContextsService::answer(listed("talvo", {"talvo", "alpha", "beta"})));
    EXPECT_EQ(model.active(), "talvo");
    // The extra fetch is detached, so it is not among the calls until posted events have been
    // delivered.
    drain();
    ASSERT_EQ(service->calls.size(), 3u);
    EXPECT_EQ(service->calls[2].method, "fetchContexts");
    // The list decides in both cases: beta if the late switch landed last, talvo if it landed
    // first. The switches stay at beta and talvo, so the model follows and does not correct the
    // backend.
    service->resolve(2, FakeContextsService::answer(listed(landedLast ? "beta" : "talvo", {"talvo", "alpha", "beta"})));
    drain();
    EXPECT_EQ(model.active(), landedLast ? "beta" : "talvo");
    EXPECT_EQ(switches(), (std::vector<std::string>{"beta", "talvo"}));
    EXPECT_EQ(model.switchingTo(), std::nullopt);
    EXPECT_EQ(model.errorMessage(), std::nullopt);
    service->hold = false;
  }
}

// A switch the backend holds is marked slow after a while, so the user hears
// that it goes on; the mark goes with its end, and a newer pick starts afresh.
TEST_F(ContextPickerModelTest, ASwitchWaitingLongIsMarkedSlowUntilItEnds) {
  loadList();
  service->hold = true;
  auto first = model.select("beta");
  // Stops one second short of the limit, so the next advance reaches it exactly and must announce
  // the mark once.
  clock->advance(SlowSends::after - std::chrono::seconds(1));
  EXPECT_FALSE(model.switchIsSlow());
  published.clear();
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(model.switchIsSlow());
  EXPECT_EQ(published.size(), 1u);

  // The new pick removes the mark although beta is still unanswered, since the wait shown to the
  // user is now the one for talvo.
  auto second = model.select("talvo");
  EXPECT_FALSE(model.switchIsSlow());
  service->resolve(0, FakeContextsService::lost());
  // Talvo went out when beta ended, and a full interval later it is marked in its turn.
  clock->advance(SlowSends::after);
  EXPECT_TRUE(model.switchIsSlow());
  service->resolve(1, FakeContextsService::lost());
  EXPECT_FALSE(model.switchIsSlow());
  EXPECT_EQ(model.errorMessage(), "couldn't switch to talvo");
  service->hold = false;
}

TEST_F(ContextPickerModelTest, SelectingTheCurrentPickSendsNothing) {
  loadList();
  testing::runTask(model.select("alpha"));
  loadList(listed("talvo", {"talvo"}, true));
  // In auto mode the current pick is "auto", even though active reads talvo, so this select has
  // nothing to send.
  testing::runTask(model.select("auto"));
  EXPECT_TRUE(service->calls.empty());
  EXPECT_TRUE(published.empty());
}

TEST_F(ContextPickerModelTest, ListFetchedBeforeASwitchIsDropped) {
  loadList();
  service->hold = true;

  // The switch is still waiting when the list arrives.
  auto refresh = model.refresh();
  auto select = model.select("beta");
  // Index 0 is the list and index 1 the switch. The list left first and would put alpha back, so
  // it is dropped whole: the pick and the three contexts stay.
  service->resolve(0, FakeContextsService::answer(listed("alpha", {"alpha"})));
  EXPECT_EQ(model.active(), "beta");
  EXPECT_EQ(model.contexts().size(), 3u);
  service->resolve(1, FakeContextsService::answer(listed("beta", {"talvo", "beta"})));
  EXPECT_EQ(model.active(), "beta");

  // The switch has already been answered when the older list arrives.
  auto late = model.refresh();
  // Here the fetch is index 2 and the switch index 3, and they are answered in reverse. Three
  // contexts afterwards mean that the switch's list was kept, since the older one has two.
  auto back = model.select("talvo");
  service->resolve(3, FakeContextsService::answer(listed("talvo", {"talvo", "beta", "gamma"})));
  service->resolve(2, FakeContextsService::answer(listed("beta", {"talvo", "beta"})));
  EXPECT_EQ(model.active(), "talvo");
  EXPECT_EQ(model.contexts().size(), 3u);

  // The fetch is no longer in flight: the next refresh goes out.
  service->hold = false;
  service->script.push_back(FakeContextsService::answer(listed("beta", {"beta"})));
  testing::runTask(model.refresh());
  // Indexes 0 to 3 were used above, so a fifth call shows that dropping a list does not leave the
  // model believing a fetch is still out.
  EXPECT_EQ(service->calls.size(), 5u);
  EXPECT_EQ(model.active(), "beta");
}

// A context started while the list was being read: the answer in flight
// predates it, so a refresh asked meanwhile still reaches the backend.
TEST_F(ContextPickerModelTest, OneListFetchAtATimeAndOneMoreForThoseAskedMeanwhile) {
  service->hold = true;
  int refreshes = 0;
  QObject::connect(&model, &ContextPickerModel::refreshed, &model, [&refreshes] { ++refreshes; });
  auto first = model.refresh();
  auto second = model.refresh();
  auto third = model.refresh();
  // Refreshes asked during a fetch return at once. Together they cost one further fetch, made by
  // the first task.
  EXPECT_TRUE(second.isReady());
  EXPECT_TRUE(third.isReady());
  ASSERT_EQ(service->calls.size(), 1u);

  service->resolve(0, FakeContextsService::answer(listed("talvo", {"talvo"})));
  // The first list is applied and signalled as soon as it comes, although another fetch follows
  // it.
  EXPECT_EQ(refreshes, 1);
  ASSERT_EQ(service->calls.size(), 2u);
  EXPECT_FALSE(first.isReady());
  service->resolve(1, FakeContextsService::answer(listed("talvo", {"talvo", "fresh"})));
  EXPECT_EQ(refreshes, 2);
  EXPECT_EQ(service->calls.size(), 2u);
  EXPECT_TRUE(first.isReady());
  ASSERT_EQ(model.contexts().size(), 2u);
  EXPECT_EQ(model.contexts()[1].name, "fresh");

  // Nothing in flight: the next refresh goes out at once, and alone.
  auto fourth = model.refresh();
  EXPECT_EQ(service->calls.size(), 3u);
  service->resolve(2, FakeContextsService::answer(listed("talvo", {"talvo"})));
  EXPECT_TRUE(fourth.isReady());
  EXPECT_EQ(service->calls.size(), 3u);
}

// A switch begun while a fetch is in flight carries its own list: the refresh
// asked meanwhile is not sent behind it.
TEST_F(ContextPickerModelTest, NoFetchFollowsOnceASwitchBegan) {
  loadList();
  service->hold = true;
  auto refresh = model.refresh();
  auto again = model.refresh();
  auto select = model.select("beta");
  // The list is older than the switch, and the second refresh's wish is dropped with it. Only the
  // fetch and the switch were ever sent.
  service->resolve(0, FakeContextsService::answer(listed("alpha", {"talvo", "alpha", "beta"})));
  EXPECT_EQ(service->calls.size(), 2u);
  EXPECT_TRUE(refresh.isReady());
  service->resolve(1, FakeContextsService::answer(listed("beta", {"talvo", "alpha", "beta"})));
  EXPECT_EQ(model.active(), "beta");
  EXPECT_EQ(service->calls.size(), 2u);
}

TEST_F(ContextPickerModelTest, LoadStateFollowsTheFirstLoad) {
  service->hold = true;
  auto first = model.refresh();
  EXPECT_EQ(model.loadState(), LoadState::loading);
  service->resolve(0, FakeContextsService::failure());
  // With no list yet, a failed read shows as a load state and not as an error message. The next
  // refresh goes back to loading.
  EXPECT_EQ(model.loadState(), LoadState::unavailable);
  EXPECT_EQ(model.errorMessage(), std::nullopt);

  auto second = model.refresh();
  EXPECT_EQ(model.loadState(), LoadState::loading);
  service->resolve(1, FakeContextsService::answer(listed("alpha", {"talvo", "alpha"})));
  EXPECT_EQ(model.loadState(), LoadState::loaded);

  // Once loaded, a refresh neither shows loading nor loses the list when it fails.
  published.clear();
  auto third = model.refresh();
  EXPECT_EQ(model.loadState(), LoadState::loaded);
  // A failure after the first success is silent: the list stays, there is no message and nothing
  // is announced.
  service->resolve(2, FakeContextsService::failure());
  EXPECT_EQ(model.loadState(), LoadState::loaded);
  EXPECT_EQ(model.contexts().size(), 2u);
  EXPECT_EQ(model.errorMessage(), std::nullopt);
  EXPECT_TRUE(published.empty());
}

TEST_F(ContextPickerModelTest, ChangedEventAdoptsTheNormalisedPick) {
  struct Case {
    const char* payload;
    std::optional<std::string> active;
    bool autoRouting;
    bool refreshes;
  };
  // Names are trimmed and lowercased, and "auto" in whatever case turns routing on. A blank name,
  // a value that is not a string, a missing key and a payload that is not an object all leave the
  // pick alone.
  const Case cases[] = {
      {R"({"context":"  Gamma\n"})", "gamma", false, true},   // unknown: the list is fetched again
      {R"({"context":" BETA "})", "beta", false, false},
      {R"({"context":"AuTo"})", "talvo", true, false},
      {R"({"context":"Alpha"})", "alpha", false, false},      // the current pick
      {R"({"context":" \n "})", "alpha", false, false},
      {R"({"context":7})", "alpha", false, false},
      {R"({"other":"beta"})", "alpha", false, false},
      {R"(["beta"])", "alpha", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    loadList();
    service->hold = true;
    model.handleLedgerEvent(ledgerEvent("context_changed", c.payload));
    EXPECT_EQ(model.active(), c.active);
    EXPECT_EQ(model.autoRouting(), c.autoRouting);
    // Still being on alpha stands for no change, and then nothing may be announced. Each other
    // outcome is announced once.
    EXPECT_EQ(published.size(), c.active == "alpha" ? 0u : 1u);
    // The refresh is a detached task: it starts on the next turn of the event loop.
    EXPECT_TRUE(service->calls.empty());
    drain();
    EXPECT_EQ(service->calls.size(), c.refreshes ? 1u : 0u);
    // The fetch for the unknown name is still parked and must end before the next case loads its
    // own list.
    service->failAll();
    service->hold = false;
  }
}

TEST_F(ContextPickerModelTest, AdoptedChangeClearsTheMessage) {
  loadList();
  service->script.push_back(FakeContextsService::failure());
  testing::runTask(model.select("beta"));
  ASSERT_TRUE(model.errorMessage());
  // The event names the very pick that failed, so the message saying that the switch did not work
  // must go.
  model.handleLedgerEvent(ledgerEvent("context_changed", R"({"context":"beta"})"));
  EXPECT_EQ(model.errorMessage(), std::nullopt);
  EXPECT_EQ(model.active(), "beta");
}

TEST_F(ContextPickerModelTest, RoutedEventSetsOrClearsTheLastRoute) {
  loadList(listed("talvo", {"talvo"}, true, "alpha"));
  EXPECT_EQ(model.autoDetail(), "last: alpha");
  model.handleLedgerEvent(ledgerEvent("context_routed", R"({"context":" Beta "})"));
  // The routed name is kept as it was sent, with its spaces and capitals, unlike the name in a
  // changed event.
  EXPECT_EQ(model.lastRouted(), " Beta ");
  model.handleLedgerEvent(ledgerEvent("context_routed", R"({"context":null})"));
  EXPECT_EQ(model.lastRouted(), std::nullopt);
  EXPECT_EQ(model.autoDetail(), "routes each turn");
  model.handleLedgerEvent(ledgerEvent("context_routed", "not json"));
  EXPECT_EQ(model.lastRouted(), std::nullopt);

  model.handleLedgerEvent(ledgerEvent("user_turn", R"({"context":"beta"})"));
  EXPECT_EQ(model.active(), "talvo");
  // The two announcements are for " Beta " and for the null. The unreadable payload finds the
  // route already empty, and the user turn is not an event the model follows.
  EXPECT_EQ(published.size(), 2u);
  EXPECT_TRUE(service->calls.empty());
}

TEST_F(ContextPickerModelTest, DerivedPicks) {
  // Before a list or an event there is no pick at all, which differs from being on the default
  // context.
  EXPECT_EQ(model.selectedPick(), std::nullopt);
  EXPECT_EQ(model.nonDefaultActive(), std::nullopt);
  loadList(listed("talvo", {"talvo"}));
  EXPECT_EQ(model.selectedPick(), "talvo");
  // Being on the default context counts as a pick, but nonDefaultActive() reports nothing for it.
  EXPECT_EQ(model.nonDefaultActive(), std::nullopt);
  loadList(listed("alpha", {"talvo", "alpha"}));
  EXPECT_EQ(model.nonDefaultActive(), "alpha");
}

TEST_F(ContextPickerModelTest, WithoutAServiceOnlyEventsChangeAnything) {
  ContextPickerModel picker{nullptr, &stream};
  testing::runTask(picker.refresh());
  testing::runTask(picker.select("alpha"));
  testing::runTask(picker.clear("alpha", true));
  testing::runTask(picker.deleteContext("alpha"));
  testing::runTask(picker.loadVoices());
  testing::runTask(picker.setVoice("alpha", std::string("kore")));
  // Without a service the actions return without a message or a change of load state, so the model
  // still equals an untouched one.
  EXPECT_EQ(shown(picker), Shown{});

  picker.handleLedgerEvent(ledgerEvent("context_changed", R"({"context":"alpha"})"));
  EXPECT_EQ(picker.active(), "alpha");
  drain();  // the refresh it asks for returns at once

  picker.configure(service);
  auto other = std::make_shared<FakeContextsService>();
  // The first service given stays in use. A second configure() is ignored, as the empty call list
  // of the other service shows.
  picker.configure(other);
  service->script.push_back(FakeContextsService::answer(listed("alpha", {"alpha"})));
  testing::runTask(picker.refresh());
  EXPECT_EQ(service->calls.size(), 1u);
  EXPECT_TRUE(other->calls.empty());
}

TEST_F(ContextPickerModelTest, ClearAndDelete) {
  loadList();
  service->script.push_back(FakeContextsService::success());
  testing::runTask(model.clear("beta", true));
  ASSERT_EQ(service->calls.size(), 1u);
  EXPECT_EQ(service->calls[0].method, "clearContext");
  EXPECT_TRUE(service->calls[0].skipWrapUp);
  EXPECT_EQ(model.errorMessage(), std::nullopt);

  // The script is empty, so this call fails and sets the message.
  testing::runTask(model.clear("beta", false));
  EXPECT_EQ(model.errorMessage(), "couldn't clear beta");
  EXPECT_EQ(model.contexts().size(), 3u);  // nothing fetched again

  // The default context cannot be deleted: no request goes out, and the earlier message stays
  // because nothing was sent.
  testing::runTask(model.deleteContext("talvo"));
  EXPECT_EQ(service->calls.size(), 2u);
  EXPECT_EQ(model.errorMessage(), "couldn't clear beta");

  // The answer to a delete carries the new list, so beta disappears without another fetch.
  service->script.push_back(FakeContextsService::answer(listed("alpha", {"talvo", "alpha"})));
  testing::runTask(model.deleteContext("beta"));
  EXPECT_EQ(service->calls.back().method, "deleteContext");
  EXPECT_EQ(model.errorMessage(), std::nullopt);
  EXPECT_EQ(shown(model).contexts, (std::vector<std::string>{"talvo", "alpha"}));

  testing::runTask(model.deleteContext("alpha"));
  EXPECT_EQ(model.errorMessage(), "couldn't delete alpha");
}

TEST_F(ContextPickerModelTest, VoicesLeaveOutTheFastAgentAndLoadOnce) {
  testing::runTask(model.loadVoices());  // fails: empty, and the next call tries again
  EXPECT_TRUE(model.voices().empty());
  EXPECT_EQ(model.errorMessage(), std::nullopt);

  service->script.push_back(FakeContextsService::voiceList(
      {{"kore", "Kore", "firm"}, {"puck", "Puck", "fast"}, {"aoede", "Aoede", "breezy"}}));
  // The voice named puck is left out of the list, and the other two keep their order.
  testing::runTask(model.loadVoices());
  EXPECT_EQ(model.voices(), (std::vector<TTSVoice>{{"kore", "Kore", "firm"}, {"aoede", "Aoede", "breezy"}}));
  testing::runTask(model.loadVoices());
  // The two calls are the failed one and the successful one. The third loadVoices() finds a list
  // and sends nothing.
  EXPECT_EQ(service->calls.size(), 2u);
}

TEST_F(ContextPickerModelTest, SetVoicePassesTheVoiceThroughAndAppliesTheAnswer) {
  loadList();
  auto voiced = listed("alpha", {"talvo", "alpha", "beta"});
  // Index 1 is alpha, the context whose voice is set below.
  voiced.contexts[1].voice = "kore";
  service->script.push_back(FakeContextsService::answer(voiced));
  testing::runTask(model.setVoice("alpha", std::string("kore")));
  EXPECT_EQ(service->calls[0].voice, "kore");
  EXPECT_EQ(model.contexts()[1].voice, "kore");

  // No voice is a value of its own and must reach the service as such. This call then fails
  // because the script is empty.
  testing::runTask(model.setVoice("beta", std::nullopt));
  EXPECT_EQ(service->calls[1].voice, std::nullopt);
  EXPECT_EQ(model.errorMessage(), "couldn't change beta's voice");
}

TEST_F(ContextPickerModelTest, ModelGoneBeforeTheAnswer) {
  service->hold = true;
  auto picker = std::make_unique<ContextPickerModel>(service, &stream);
  auto select = picker->select("alpha");
  auto refresh = picker->refresh();
  // Destroys the model while its switch is waiting for an answer. The resumed coroutine must then
  // finish without using the model, and the task must still become ready.
  picker.reset();
  service->resolve(0, FakeContextsService::answer(listed("alpha", {"alpha"})));
  EXPECT_TRUE(select.isReady());
}

TEST_F(ContextPickerModelTest, ObservesStreamEventsAndForegroundOnTheNextTurn) {
  loadList();
  QObject foreground;
  int foregroundConnections = 0;
  // An object's name change serves as the foreground signal. Qt emits it only when the name
  // differs, so the test sets a new name each time.
  const ContextPickerModel::ForegroundSignal becameActive = [&](QObject* context, std::function<void()> run) {
    ++foregroundConnections;
    return QObject::connect(&foreground, &QObject::objectNameChanged, context, [run] { run(); });
  };
  model.startObserving(QUrl(QStringLiteral("http://127.0.0.1:1")), becameActive);
  model.startObserving(QUrl(QStringLiteral("http://127.0.0.1:1")), becameActive);
  // Starting again while already observing must not connect twice, or each return to the
  // foreground would ask for the list twice.
  EXPECT_EQ(foregroundConnections, 1);

  Q_EMIT stream.eventReceived(ledgerEvent("context_routed", R"({"context":"beta"})"));
  // Stream events are handled on the next turn of the event loop, so nothing has changed straight
  // after the signal.
  EXPECT_EQ(model.lastRouted(), std::nullopt);
  drain();
  EXPECT_EQ(model.lastRouted(), "beta");

  foreground.setObjectName(QStringLiteral("active"));
  EXPECT_TRUE(service->calls.empty());
  // The answer can still be scripted here, because the refresh asked by the foreground signal has
  // not started yet.
  service->script.push_back(FakeContextsService::answer(listed("beta", {"beta"}, false, "beta")));
  drain();
  ASSERT_EQ(service->calls.size(), 1u);
  EXPECT_EQ(model.active(), "beta");

  model.stopObserving();
  // Stopping twice is allowed. Afterwards neither the stream nor the foreground signal reaches the
  // model, so the route and the number of calls stay as they were.
  model.stopObserving();
  Q_EMIT stream.eventReceived(ledgerEvent("context_routed", R"({"context":"alpha"})"));
  foreground.setObjectName(QStringLiteral("again"));
  drain();
  EXPECT_EQ(model.lastRouted(), "beta");
  EXPECT_EQ(service->calls.size(), 1u);

  // Observing works again after a stop.
  model.startObserving(QUrl(QStringLiteral("http://127.0.0.1:1")), becameActive);
  Q_EMIT stream.eventReceived(ledgerEvent("context_changed", R"({"context":"talvo"})"));
  drain();
  EXPECT_EQ(model.active(), "talvo");
  model.stopObserving();
}

using talvo::kit::testing::waitUntil;

TEST_F(ContextPickerModelTest, LeasesTheTwoContextTypesOnTheStream) {
  talvo::testing::FakeBackend backend;
  auto connection = backend.expectStream("/api/v1/ledger/stream");
  std::vector<bool> connected;
  QObject receiver;  // goes before `connected` does
  QObject::connect(&stream, &LedgerStreamClient::connectionChanged, &receiver,
                   [&](bool state, const QString&) { connected.push_back(state); });

  // No foreground signal is passed, so only the stream is observed here.
  model.startObserving(QUrl(QString::fromStdString(backend.url())), nullptr);
  // The connection goes through real sockets, so the test has to poll instead of draining posted
  // events.
  ASSERT_TRUE(waitUntil([&] { return connection->isConnected(); }));
  const auto request = connection->request();
  // rfind() with position 0 tests for a prefix. The two leased types and their order are fixed,
  // while the list of excluded types that follows is left open.
  EXPECT_EQ(request.target.rfind("/api/v1/ledger/stream?backfill=30&event_types=context_changed"
                                 "&event_types=context_routed&exclude_event_types=",
                                 0),
            0u)
      << request.target;

  connection->sendEvent(R"({"id":"e1","event_type":"context_changed","created_at":"2024-05-01T10:00:00Z",)"
                        R"("payload":{"context":"beta"}})",
                        "e1");
  // The service has nothing to do with this change: the event alone, read from the stream, moves
  // the pick to beta.
  ASSERT_TRUE(waitUntil([&] { return model.active() == "beta"; }));

  model.stopObserving();
  // Giving up the only lease must close the stream. The client reports the disconnect by the time
  // stopObserving() returns, while the backend notices it a little later and is polled.
  ASSERT_FALSE(connected.empty());
  EXPECT_FALSE(connected.back());
  EXPECT_TRUE(waitUntil([&] { return !connection->isConnected(); }));
}

}  // namespace
}  // namespace talvo::kit
