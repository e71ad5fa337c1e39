/*
 * Checks the rules for asynchronous work: when a detached task or a waiting coroutine runs, what
 * ends its wait early, and that it resumes only once. Coroutines write their outcome into probe
 * structs on the test's stack, which the test reads after turning the event loop or advancing a
 * manual clock by hand. Time in the sleep tests therefore moves only through advance, while the
 * network cases use a local fake backend and real waiting. The closing tests cover batching of
 * change announcements and the sentence a user sees for an error.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

#include "KitTestSupport.h"
#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoKit/Voice/VoiceCallErrors.h"
#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Log.h"
#include "testing/FakeBackend.h"

namespace talvo::kit {
namespace {

using namespace std::chrono_literals;
using talvo::kit::testing::spinEventLoop;
using talvo::kit::testing::waitUntil;
using talvo::testing::FakeBackend;
using talvo::testing::ScriptedAnswer;

// Several passes, because an event handled in one may post another for the next. It doesn't wait
// for anything not yet due.
void processQueued() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// The clock is taken by value so that the coroutine's frame keeps it alive while suspended. The
// throw comes only after the clock is advanced.
QCoro::Task<void> failAfterSleeping(std::shared_ptr<ManualAsyncClock> clock, QObject* context) {
  co_await clock->sleep(10ms, context);
  throw TalvoHTTPError(503);
}

QCoro::Task<void> failAtOnce() {
  // The co_return below is never reached, but it makes this function a coroutine, so the exception
  // is stored in the task instead of leaving the call itself.
  throw std::logic_error("internal detail");
  co_return;
}

QCoro::Task<int> answer(int* runs) {
  ++*runs;
  co_return 42;
}

// Covers both forms detach accepts: a plain callable and one that returns a task, whose result (42
// here) is dropped.
TEST(Detach, RunsOnTheNextTurnAndNeverForAGoneOwner) {
  auto owner = std::make_unique<QObject>();
  int runs = 0;
  detach(owner.get(), [&runs] { ++runs; });
  detach(owner.get(), [&runs] { return answer(&runs); });
  EXPECT_EQ(runs, 0) << "ran before the caller's turn ended";
  processQueued();
  EXPECT_EQ(runs, 2);

  detach(owner.get(), [&runs] { ++runs; });
  detach(owner.get(), [&runs] { return answer(&runs); });
  // The owner dies while two calls are still queued, and a third is given no owner at all; none of
  // the three may run, so the count stays at 2.
  owner.reset();
  detach(nullptr, [&runs] { ++runs; });
  processQueued();
  EXPECT_EQ(runs, 2);
}

TEST(Detach, LogsWhatADetachedTaskThrows) {
  platform::LogCapture capture;
  auto clock = std::make_shared<ManualAsyncClock>();
  QObject owner;
  detach(&owner, [clock, &owner] { return failAfterSleeping(clock, &owner); });
  detach(&owner, [] { return failAtOnce(); }, platform::Logger("io.talvo.mac", "Session"));
  detach(&owner, [] { throw TalvoBadURLError(); });
  // Starts the tasks before time moves. If the clock advanced first, the sleep would begin
  // afterwards and its 10 ms would never pass.
  processQueued();
  clock->advance(10ms);

  std::vector<platform::LogRecord> failures;
  for (const auto& record : capture.records()) {
    if (record.level == platform::LogLevel::error) failures.push_back(record);
  }
  // Order follows the moment of failure, not of detaching: the first task sleeps, so its HTTP 503
  // is logged last.
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].subsystem, "io.talvo.mac");
  EXPECT_EQ(failures[0].category, "Session");
  EXPECT_NE(failures[0].message.find("internal detail"), std::string::npos);
  // With no logger passed, the record carries the default subsystem and the owner's class name as
  // category.
  EXPECT_EQ(failures[1].subsystem, "io.talvo");
  EXPECT_EQ(failures[1].category, "QObject");
  EXPECT_NE(failures[1].message.find("The request address is not valid."), std::string::npos);
  EXPECT_NE(failures[2].message.find("Talvo returned HTTP 503."), std::string::npos);
}

TEST(GenerationTest, OnlyTheLatestTicketIsCurrent) {
  // Declared outside the block so that they outlive the generation and can be asked about it after
  // it is destroyed.
  Generation::Ticket stale;
  Generation::Ticket first;
  {
    Generation generation;
    first = generation.next();
    EXPECT_TRUE(generation.isCurrent(first));
    EXPECT_TRUE(first.isCurrent());
    const auto second = generation.next();
    EXPECT_FALSE(generation.isCurrent(first));
    EXPECT_TRUE(second.isCurrent());
    EXPECT_EQ(generation.current(), second);

    Generation other;
    const auto foreign = other.next();
    // Both tickets hold the same number, so comparing values alone would wrongly accept the
    // foreign one.
    EXPECT_EQ(foreign.value(), first.value());
    EXPECT_FALSE(generation.isCurrent(foreign)) << "a ticket of another generation";
    stale = generation.current();
  }
  EXPECT_FALSE(stale.isCurrent()) << "the generation is gone";
  EXPECT_FALSE(Generation::Ticket().isCurrent());
}

TEST(GenerationTest, AWatchIsCalledOnceWhenItsTicketEndsAndNeverAfterItIsDropped) {
  int movedOn = 0;
  int destroyed = 0;
  int dropped = 0;
  int alreadyStale = 0;
  auto generation = std::make_unique<Generation>();
  const Generation::Ticket first = generation->next();
  { const Generation::Watch gone = first.onEnd([&] { ++dropped; }); }
  // Calling next twice ends this ticket once: the first call fires the watch, the second finds
  // nothing left to call. The watch in the block above was destroyed before that and stays silent.
  Generation::Watch kept = first.onEnd([&] { ++movedOn; });
  const Generation::Ticket second = generation->next();
  (void)generation->next();
  EXPECT_EQ(movedOn, 1);
  EXPECT_EQ(dropped, 0);
  const Generation::Watch late = second.onEnd([&] { ++alreadyStale; });
  EXPECT_EQ(alreadyStale, 1) << "a stale ticket calls at once";

  // Destroying the generation ends its current ticket too, just as next would.
  const Generation::Watch onDestruction = generation->current().onEnd([&] { ++destroyed; });
  generation.reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(movedOn, 1);
}

// Two flags, because a sleep that was cut short is done but not completed, while one still pending
// is neither.
struct SleepProbe {
  bool done = false;
  bool completed = false;
};

QCoro::Task<void> sleepOnce(std::shared_ptr<AsyncClock> clock, std::chrono::milliseconds duration, QObject* context,
                            std::optional<Generation::Ticket> ticket, SleepProbe* probe) {
  // True when the full duration passed, false when the ticket or the context ended the sleep
  // first.
  const bool completed = co_await clock->sleep(duration, context, ticket);
  probe->completed = completed;
  probe->done = true;
}

TEST(ManualAsyncClockTest, SleepEndsOnTimeOrEarlyOnAGenerationOrTheContextsEnd) {
  auto clock = std::make_shared<ManualAsyncClock>();
  Generation generation;
  auto context = std::make_unique<QObject>();

  SleepProbe onTime, superseded, orphaned, plain;
  auto a = sleepOnce(clock, 10s, context.get(), generation.next(), &onTime);
  // The sleep is already registered when the call returns, so no event processing is needed here.
  // 9999 ms leaves it pending, and 1 ms more reaches the 10 s exactly.
  clock->advance(9999ms);
  EXPECT_FALSE(onTime.done);
  clock->advance(1ms);
  EXPECT_TRUE(onTime.done);
  EXPECT_TRUE(onTime.completed);

  // Three sleeps that differ in what can end them: ticket and context, context only, and neither.
  auto b = sleepOnce(clock, 10s, context.get(), generation.current(), &superseded);
  auto c = sleepOnce(clock, 10s, context.get(), std::nullopt, &orphaned);
  auto d = sleepOnce(clock, 20s, nullptr, std::nullopt, &plain);
  EXPECT_EQ(clock->pendingDelays().size(), 3u);
  generation.next();
  processQueued();
  EXPECT_TRUE(superseded.done);
  EXPECT_FALSE(superseded.completed);
  EXPECT_FALSE(orphaned.done) << "a sleep without a ticket ignores the generation";

  context.reset();
  processQueued();
  EXPECT_TRUE(orphaned.done);
  EXPECT_FALSE(orphaned.completed);
  // Only the 20 s sleep remains, with its full delay, since the clock hasn't moved since it began.
  EXPECT_EQ(clock->pendingDelays(), std::vector<std::chrono::milliseconds>{20s}) << "ended sleeps leave no timer";

  clock->advance(20s);
  EXPECT_TRUE(plain.completed);
  EXPECT_TRUE(clock->pendingDelays().empty());
}

TEST(ManualAsyncClockTest, AStaleTicketOrAGoneContextEndsASleepAtOnce) {
  auto clock = std::make_shared<ManualAsyncClock>();
  Generation generation;
  const auto stale = generation.next();
  // Makes the ticket stale before the sleep starts; the sleep then finishes inside the call,
  // without a clock advance or an event loop turn.
  generation.next();
  SleepProbe probe;
  auto task = sleepOnce(clock, 1s, nullptr, stale, &probe);
  EXPECT_TRUE(probe.done);
  EXPECT_FALSE(probe.completed);
  EXPECT_TRUE(clock->pendingDelays().empty());
}

TEST(ManualAsyncClockTest, WallAndMonotonicTimeAdvanceTogether) {
  const auto start = platform::fromSecondsSinceReferenceDate(1000.0);
  ManualAsyncClock clock(start);
  // Monotonic time has no fixed origin to compare with, so only its difference is checked.
  const auto monotonic = clock.monotonicNow();
  clock.advance(90s);
  EXPECT_EQ(clock.now(), start + 90s);
  EXPECT_EQ(clock.monotonicNow(), monotonic + 90s);
}

// Q_OBJECT in a source file needs the generated moc code, which is why the .moc include stands at
// the end.
class Pinger : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void ping();
};

struct SignalProbe {
  // A count and not a flag, so that a second resumption would show.
  int resumed = 0;
  bool result = false;
};

QCoro::Task<void> waitForPing(Pinger* sender, SignalProbe* probe) {
  const bool result = co_await awaitSignal(sender, &Pinger::ping);
  // Stored before the count rises, because the tests wait on the count and then read the result.
  probe->result = result;
  ++probe->resumed;
}

// Emissions that come in one turn, before the waiter has run, wake it once:
// a wake-up per emission would run the second on a coroutine already ended.
TEST(AwaitSignal, ResumesOnceForEmissionsInOneTurn) {
  Pinger sender;
  SignalProbe probe;
  {
    // The task runs up to its co_await within this call, so it is already connected when the pings
    // are emitted.
    auto task = waitForPing(&sender, &probe);
    Q_EMIT sender.ping();
    Q_EMIT sender.ping();
    EXPECT_EQ(probe.resumed, 0) << "resumed inside the emitter's turn";
    ASSERT_TRUE(waitUntil([&] { return probe.resumed > 0; }));
    EXPECT_TRUE(probe.result);
  }
  // The task is gone by now. Delivering what is still posted would expose a leftover wake-up from
  // the second ping.
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(probe.resumed, 1);
}

TEST(AwaitSignal, ResumesWithFalseWhenTheSenderIsDestroyed) {
  auto sender = std::make_unique<Pinger>();
  SignalProbe probe;
  auto task = waitForPing(sender.get(), &probe);
  // No ping is ever sent; the sender's destruction alone must wake the waiter, or it would hang
  // forever.
  sender.reset();
  ASSERT_TRUE(waitUntil([&] { return probe.resumed > 0; }));
  EXPECT_FALSE(probe.result);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(probe.resumed, 1);
}

// How a call ends while awaitReply waits for it.
enum class Ending { finished, aborted, replyDeleted, managerDeleted };

struct ReplyProbe {
  int resumed = 0;
  bool result = false;
};

QCoro::Task<void> waitForReply(QNetworkReply* reply, ReplyProbe* probe) {
  const bool result = co_await awaitReply(reply);
  probe->result = result;
  ++probe->resumed;
}

TEST(AwaitReply, ResumesExactlyOnceHoweverTheCallEnds) {
  struct Case {
    const char* name;
    Ending ending;
    bool result;
  };
  // The result tells whether the reply object survived, not whether the call succeeded: an aborted
  // reply still exists and gives true, a deleted one gives false.
  const Case cases[] = {
      {"finished", Ending::finished, true},
      {"aborted", Ending::aborted, true},
      {"reply deleted", Ending::replyDeleted, false},
      {"manager deleted", Ending::managerDeleted, false},
  };
  for (const Case& c : cases) {
    FakeBackend backend;
    ScriptedAnswer slow;
    slow.status = 200;
    slow.body = "late";
    // The delay keeps the call unanswered long enough for the test to end it first.
    slow.delay = c.ending == Ending::finished ? 0ms : 400ms;
    backend.answer("GET", "/call", slow);
    auto manager = std::make_unique<QNetworkAccessManager>();
    // QPointer turns null when the reply is deleted, whether directly or along with the manager
    // that owns it.
    QPointer<QNetworkReply> reply = manager->get(QNetworkRequest(QUrl(QString::fromStdString(backend.url() + "/call"))));
    ReplyProbe probe;
    auto task = waitForReply(reply, &probe);
    // Makes sure the request is really under way before it is ended.
    ASSERT_TRUE(backend.waitForRequests(1)) << c.name;
    switch (c.ending) {
      case Ending::finished:
        break;
      case Ending::aborted:
        abortReply(reply);
        break;
      case Ending::replyDeleted:
        delete reply.data();
        break;
      case Ending::managerDeleted:
        manager.reset();
        break;
    }
    EXPECT_EQ(probe.resumed, 0) << c.name << ": resumed inside the caller's turn";
    ASSERT_TRUE(waitUntil([&] { return probe.resumed > 0; })) << c.name;
    EXPECT_EQ(probe.resumed, 1) << c.name;
    EXPECT_EQ(probe.result, c.result) << c.name;
    if (c.ending == Ending::aborted) {
      // Since an abort also resumes with true, this mark is what separates it from an ordinary
      // finish.
      EXPECT_TRUE(reply && wasAbortedByCaller(*reply));
    }
    // Leaves time for a late second wake-up, such as one from a further signal of the same call.
    spinEventLoop(200ms);
    EXPECT_EQ(probe.resumed, 1) << c.name << ": resumed again";
  }
}

TEST(ModelStateTest, OneAnnouncementPerBatchAndNoneWithoutAChange) {
  int announced = 0;
  ModelState state([&announced] { ++announced; });
  int count = 0;
  std::optional<std::string> name;

  // Assigning an equal value returns false and marks nothing as changed, so the publish after it
  // stays silent.
  EXPECT_FALSE(state.assign(count, 0));
  state.publish();
  EXPECT_EQ(announced, 0);

  EXPECT_TRUE(state.assign(count, 1));
  EXPECT_TRUE(state.assign(name, "work"));
  state.publish();
  // The first publish used up the pending change, so this one announces nothing.
  state.publish();
  EXPECT_EQ(announced, 1);

  {
    auto batch = state.batch();
    state.assign(count, 2);
    // Held back while a batch is open. The inner batch's end doesn't release it either; only the
    // outer one's does, with a single announcement for both changes.
    state.publish();
    {
      auto inner = state.batch();
      state.assign(name, std::nullopt);
    }
    EXPECT_EQ(announced, 1) << "announced inside a batch";
  }
  EXPECT_EQ(announced, 2);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(name, std::nullopt);
}

TEST(UserSentenceTest, UserFacingErrorsGiveTheirSentenceOthersAGenericOne) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string sentence;
  };
  // Errors with no sentence meant for users get the generic one, so internal text such as
  // "vector::at" isn't shown. A thrown int is handled the same way, and a null pointer, meaning no
  // error, gives an empty string.
  const Case cases[] = {
      {"http", std::make_exception_ptr(TalvoHTTPError(401)), "Talvo returned HTTP 401."},
      {"bad url", std::make_exception_ptr(TalvoBadURLError()), "The request address is not valid."},
      {"network", std::make_exception_ptr(TalvoNetworkError(QNetworkReply::TimeoutError, "The request timed out.")),
       "The request timed out."},
      {"voice", std::make_exception_ptr(TalvoUndecodableAudioError()), "Talvo sent reply audio that could not be decoded."},
      {"json", std::make_exception_ptr(platform::JsonError("The answer is not JSON.")), "The answer is not JSON."},
      {"other", std::make_exception_ptr(std::out_of_range("vector::at")), std::string(genericFailureSentence)},
      {"not an exception", std::make_exception_ptr(7), std::string(genericFailureSentence)},
      {"none", nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(userSentence(c.error), c.sentence) << c.name;
}

}  // namespace
}  // namespace talvo::kit

#include "AsyncTests.moc"
