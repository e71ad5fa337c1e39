/*
 * Tests PermissionPromptCard from the outside: labels and buttons are found by object name, and
 * answers and fetches go to FakeOperation objects that either reply from a script or wait until
 * the test releases them. VirtualTime supplies the card's clock, so countdown, ticks and deadlines
 * move when a test advances it, and settle lets queued work and resumed coroutines run. A typical
 * test builds a prompt with promptDue, shows it with makeCard, taps or advances, settles, and then
 * reads the face. The last test replaces the fakes with TalvoAPI and a FakeBackend to check the
 * request itself.
 */
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include <QAccessible>
#include <QLabel>
#include <QTest>
#include <QNetworkAccessManager>
#include <QPromise>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>

#include <QCoro/QCoroFuture>

#include "CardsTestSupport.h"
#include "KitTestSupport.h"
#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Cards/ActivityIndicator.h"
#include "TalvoKit/Cards/PermissionPromptCard.h"
#include "testing/FakeBackend.h"

namespace talvo::kit {
namespace {

using namespace std::chrono;
using Status = PermissionPrompt::Status;
using testing::VirtualTime;

const std::string kID = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
// A prompt with this ID counts as a different request, not as a newer state of the first.
const std::string kOtherID = "0b8a3f0e-4c1d-4e0a-9d51-2f8c3b6a7e10";

PermissionPrompt promptDue(platform::TimePoint deadline, Status status = Status::pending, std::string id = kID) {
  PermissionPrompt prompt;
  prompt.pendingID = std::move(id);
  prompt.context = "work";
  prompt.toolName = "Bash";
  prompt.description = "Run the test suite";
  prompt.inputPreview = "make test";
  // The deadline is stored as text. Deadlines such as now + 500 ms need the fraction of a second
  // to survive in it, or the countdown would be off.
  prompt.expiresAt = platform::formatIso8601(deadline, true);
  prompt.status = status;
  return prompt;
}

/// A respond or refresh operation under the test's control: scripted replies
/// answer at once (none = a failure); without one, the call waits for release().
struct FakeOperation {
  // Counts a call when it starts, so calls that are still held are included.
  int calls = 0;
  std::vector<bool> approvals;
  // Two levels of absence: an empty queue holds the call, while an empty entry in the queue makes
  // it fail.
  std::deque<std::optional<PermissionPrompt>> replies;
  // QPromise can't be copied, and both the waiting coroutine and the test need it, hence the
  // shared pointer.
  std::vector<std::shared_ptr<QPromise<PermissionPrompt>>> held;

  /// Fails every call still waiting, so no coroutine outlives the test.
  void releaseAll() {
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (!held[i]->future().isFinished()) release(i, std::nullopt);
    }
  }

  // The index counts held calls in the order they came; calls answered from the script take no
  // index. An index that no call has reached throws.
  void release(std::size_t index, std::optional<PermissionPrompt> reply) {
    QPromise<PermissionPrompt>& promise = *held.at(index);
    if (reply) {
      promise.addResult(*reply);
    } else {
      promise.setException(std::make_exception_ptr(std::runtime_error("offline")));
    }
    // The waiting coroutine continues when the future finishes, not when the result is added. It
    // does so through the event loop, which is why the tests settle after a release.
    promise.finish();
  }
};

// The pointer is taken by value so that the coroutine keeps the operation alive while it is
// suspended; a reference could outlive what it refers to. The task starts at the call, so the
// count is up to date as soon as the call returns.
QCoro::Task<PermissionPrompt> operate(std::shared_ptr<FakeOperation> op) {
  ++op->calls;
  if (!op->replies.empty()) {
    std::optional<PermissionPrompt> reply = std::move(op->replies.front());
    // The entry is removed before a failure is thrown, so a scripted failure is used up like any
    // other reply.
    op->replies.pop_front();
    if (!reply) throw std::runtime_error("offline");
    co_return *reply;
  }
  auto promise = std::make_shared<QPromise<PermissionPrompt>>();
  promise->start();
  op->held.push_back(promise);
  QFuture<PermissionPrompt> future = promise->future();
  co_return co_await future;
}

PermissionPromptCard::Respond respondWith(std::shared_ptr<FakeOperation> op) {
  return [op](bool approve) {
    // Records which way the user decided; operate itself does not learn it. Refresh calls have no
    // such value and leave approvals empty.
    op->approvals.push_back(approve);
    return operate(op);
  };
}

PermissionPromptCard::Refresh refreshWith(std::shared_ptr<FakeOperation> op) {
  return [op] { return operate(op); };
}

class PermissionPromptCardTest : public ::testing::Test {
 protected:
  // Held calls are failed first and then the event loop runs, so that the coroutines finish while
  // the clock and the operations still exist.
  void TearDown() override {
    for (const auto& op : ops_) op->releaseAll();
    VirtualTime::settle();
  }

  // The fixture keeps its own pointer, which lets TearDown reach operations whose local variables
  // are gone by then.
  std::shared_ptr<FakeOperation> operation() { return ops_.emplace_back(std::make_shared<FakeOperation>()); }

  // Shows the card and lets it settle, so the first fetch has already been made when the card is
  // returned: with a Refresh, its call count starts at 1 in the tests.
  std::unique_ptr<PermissionPromptCard> makeCard(PermissionPrompt prompt, PermissionPromptCard::Respond respond,
                                                 PermissionPromptCard::Refresh refresh) {
    auto card = std::make_unique<PermissionPromptCard>(std::move(prompt), std::move(respond), std::move(refresh),
                                                       time.clock);
    card->resize(420, 400);
    card->show();
    VirtualTime::settle();
    return card;
  }

  // A label that is missing or hidden gives an empty string, so one comparison covers both the
  // expected text and "nothing is shown".
  static QString text(const PermissionPromptCard& card, const char* name) {
    const auto* label = card.findChild<QLabel*>(QString::fromLatin1(name));
    return label != nullptr && label->isVisible() ? label->text() : QString();
  }
  static bool showsText(const PermissionPromptCard& card, const QString& wanted) {
    for (const QLabel* label : card.findChildren<QLabel*>()) {
      if (label->isVisible() && label->text() == wanted) return true;
    }
    return false;
  }
  // Returns null for an unknown name, and the helpers below use the result unchecked.
  static QPushButton* button(const PermissionPromptCard& card, const char* name) {
    return card.findChild<QPushButton*>(QString::fromLatin1(name));
  }
  // True when both buttons are visible. Its negation therefore holds as soon as one of them is
  // hidden.
  static bool buttonsShown(const PermissionPromptCard& card) {
    return button(card, "PermissionDeny")->isVisible() && button(card, "PermissionApprove")->isVisible();
  }
  static bool buttonsEnabled(const PermissionPromptCard& card) {
    return button(card, "PermissionDeny")->isEnabled() && button(card, "PermissionApprove")->isEnabled();
  }
  // click() has no effect on a disabled button, so a tap reaches the card just as far as a user's
  // would.
  static void tap(PermissionPromptCard& card, const char* name) {
    button(card, name)->click();
  }

  VirtualTime time;

 private:
  std::vector<std::shared_ptr<FakeOperation>> ops_;
};

TEST_F(PermissionPromptCardTest, CountsDownRoundedUpWithLongWaitsInHoursAndMinutes) {
  // Under a minute the rest is rounded up: 3200 ms reads 4s, while exactly 3000 ms reads 3s. From
  // an hour on the seconds are dropped: 86314 s is 23 h, 58 min and 34 s and reads 23h 58m. Hours
  // do not turn into days, so 49 stays 49.
  const std::pair<milliseconds, QString> cases[] = {
      {3200ms, QStringLiteral("Denies automatically in 4s")},
      {500ms, QStringLiteral("Denies automatically in 1s")},
      {3000ms, QStringLiteral("Denies automatically in 3s")},
      // Long waits in larger units: a day's deadline is not read out as 86314 seconds.
      {59s, QStringLiteral("Denies automatically in 59s")},
      {60s, QStringLiteral("Denies automatically in 1m 0s")},
      {3599s, QStringLiteral("Denies automatically in 59m 59s")},
      {3600s, QStringLiteral("Denies automatically in 1h 0m")},
      {86314s, QStringLiteral("Denies automatically in 23h 58m")},
      {seconds(49 * 3600 + 61), QStringLiteral("Denies automatically in 49h 1m")},
  };
  for (const auto& [ahead, expected] : cases) {
    // With neither Respond nor Refresh the card still counts down.
    auto card = makeCard(promptDue(time.now() + ahead), {}, {});
    EXPECT_EQ(text(*card, "PermissionCountdown"), expected) << ahead.count();
  }
}

TEST_F(PermissionPromptCardTest, TimesOutOnTheTickAfterTheDeadlineWhateverTheFetches) {
  enum class Fetching { fails, works, absent };
  for (const Fetching fetching : {Fetching::fails, Fetching::works, Fetching::absent}) {
    SCOPED_TRACE(static_cast<int>(fetching));
    // The deadline lies between two ticks. After 2 s there are 500 ms left, shown as 1s; the tick
    // at 3 s is the first to find it passed.
    const PermissionPrompt prompt = promptDue(time.now() + 2500ms);
    auto refresh = operation();
    // More replies than the card can use up before the deadline, so no fetch is left waiting in
    // the middle of the run.
    for (int i = 0; i < 10; ++i) {
      refresh->replies.push_back(fetching == Fetching::works ? std::optional(prompt) : std::nullopt);
    }
    auto card = makeCard(prompt, respondWith(operation()),
                         fetching == Fetching::absent ? PermissionPromptCard::Refresh{} : refreshWith(refresh));

    time.advance(2000ms);
    EXPECT_EQ(text(*card, "PermissionCountdown"), QStringLiteral("Denies automatically in 1s"));
    EXPECT_TRUE(buttonsShown(*card));

    time.advance(1000ms);
    EXPECT_EQ(text(*card, "PermissionResult"), QStringLiteral("Timed out · denied"));
    EXPECT_FALSE(buttonsShown(*card));
    EXPECT_EQ(text(*card, "PermissionCountdown"), QString());

    // Once the deadline has passed, the loop stops fetching.
    const int fetched = refresh->calls;
    // Five more seconds would mean five more fetches if the loop were still running.
    time.advance(5000ms);
    EXPECT_EQ(refresh->calls, fetched);
  }
}

// Answered from the keyboard, or timed out under it: the focus stays in the
// card and ends on the outcome, which a screen reader then reads; the
// buttons say which request they answer.
TEST_F(PermissionPromptCardTest, TheKeyboardFocusFollowsTheAnswerToItsOutcome) {
  struct Case {
    const char* name;
    const char* pressed;  // none: the request times out
    Status outcome;
    QString result;
  };
  const Case cases[] = {
      {"approve", "PermissionApprove", Status::approved, QStringLiteral("Approved once")},
      {"deny", "PermissionDeny", Status::denied, QStringLiteral("Denied")},
      {"time-out", nullptr, Status::timedOut, QStringLiteral("Timed out · denied")},
  };
  for (const Case& c : cases) {
    auto respond = operation();
    const PermissionPrompt prompt = promptDue(time.now() + 3s);
    auto card = makeCard(prompt, respondWith(respond), {});
    card->activateWindow();
    // A widget reports focus just while its window is active, so the focus checks below would fail
    // without this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(card.get())) << c.name;
    QPushButton* focused = button(*card, c.pressed != nullptr ? c.pressed : "PermissionDeny");
    EXPECT_EQ(focused->accessibleDescription(), QStringLiteral("Run the test suite (Bash)")) << c.name;
    focused->setFocus(Qt::TabFocusReason);
    if (c.pressed != nullptr) {
      // The answer is given by a key press on the focused button, since the path of a keyboard
      // user is what is being tested.
      QTest::keyClick(focused, Qt::Key_Space);
      VirtualTime::settle();
      ASSERT_EQ(respond->calls, 1) << c.name;
      // While the answer goes out the focus stays where it was.
      EXPECT_TRUE(focused->hasFocus()) << c.name;
      PermissionPrompt answered = prompt;
      answered.status = c.outcome;
      respond->release(0, answered);
    } else {
      // 4 s is past the deadline of 3 s, so the next tick settles the request without an answer.
      time.clock->advance(4s);
    }
    VirtualTime::settle();
    auto* result = card->findChild<QLabel*>(QStringLiteral("PermissionResult"));
    EXPECT_TRUE(result->hasFocus()) << c.name;
    EXPECT_EQ(result->text(), c.result) << c.name;
  }
}

// The three taps come without the event loop running in between, so the card must refuse the later
// ones by its own state at the first tap. The first decision wins, and the Deny is lost.
TEST_F(PermissionPromptCardTest, TwoQuickTapsSendOneAnswer) {
  auto respond = operation();
  const PermissionPrompt prompt = promptDue(time.now() + 60s);
  auto card = makeCard(prompt, respondWith(respond), {});

  tap(*card, "PermissionApprove");
  tap(*card, "PermissionApprove");
  tap(*card, "PermissionDeny");
  VirtualTime::settle();
  ASSERT_EQ(respond->calls, 1);
  EXPECT_EQ(respond->approvals, std::vector<bool>{true});
  // The answer is still held at this point, which makes the sending state visible: buttons
  // disabled, indicator shown.
  EXPECT_FALSE(buttonsEnabled(*card));
  EXPECT_TRUE(card->findChild<ActivityIndicator*>()->isVisible());

  PermissionPrompt approved = prompt;
  approved.status = Status::approved;
  respond->release(0, approved);
  VirtualTime::settle();
  EXPECT_EQ(text(*card, "PermissionResult"), QStringLiteral("Approved once"));
  EXPECT_EQ(respond->calls, 1);
}

TEST_F(PermissionPromptCardTest, ATapAfterTheDeadlineBeforeTheNextTickSendsNothing) {
  auto respond = operation();
  auto card = makeCard(promptDue(time.now() + 500ms), respondWith(respond), {});

  // The wall clock passes the deadline; the face has not been redrawn yet.
  time.clock->advance(600ms);
  // Both checks are needed for the zero below to mean something. On a disabled button the taps
  // would be ignored by Qt, and the card's own look at the deadline would not be tested.
  ASSERT_TRUE(buttonsShown(*card));
  ASSERT_TRUE(buttonsEnabled(*card));
  tap(*card, "PermissionApprove");
  tap(*card, "PermissionDeny");
  VirtualTime::settle();
  EXPECT_EQ(respond->calls, 0);
}

TEST_F(PermissionPromptCardTest, AFailedAnswerShowsItsErrorUntilALaterAnswerSucceeds) {
  auto respond = operation();
  const PermissionPrompt prompt = promptDue(time.now() + 60s);
  PermissionPrompt denied = prompt;
  denied.status = Status::denied;
  // The first answer fails and the second goes through, each given by a tap of its own.
  respond->replies = {std::nullopt, denied};
  auto card = makeCard(prompt, respondWith(respond), {});

  tap(*card, "PermissionApprove");
  VirtualTime::settle();
  EXPECT_EQ(text(*card, "PermissionError"),
            QStringLiteral("Couldn't confirm the answer. Check the request status."));
  // A failed answer leaves the request open, so both buttons come back for another try.
  EXPECT_TRUE(buttonsShown(*card));
  EXPECT_TRUE(buttonsEnabled(*card));

  tap(*card, "PermissionDeny");
  VirtualTime::settle();
  EXPECT_EQ(respond->approvals, (std::vector<bool>{true, false}));
  EXPECT_EQ(text(*card, "PermissionError"), QString());
  EXPECT_EQ(text(*card, "PermissionResult"), QStringLiteral("Denied"));
}

// Without a connection the card keeps fetching every second and says so; the
// first fetch that works takes the sentence back, as the connection is back.
// A failed answer's sentence is about the answer: a fetch leaves it.
TEST_F(PermissionPromptCardTest, AFailedFetchKeepsFetchingEverySecondUntilOneWorks) {
  auto refresh = operation();
  const PermissionPrompt prompt = promptDue(time.now() + 60s);
  PermissionPrompt edited = prompt;
  edited.description = "Run only the card tests";
  // The fetches at 0, 1 and 2 s use the first three replies. This card is still alive when the
  // clock moves on for the second one below, and its fetch then takes the fourth.
  refresh->replies = {std::nullopt, std::nullopt, edited, edited};
  auto card = makeCard(prompt, respondWith(operation()), refreshWith(refresh));

  EXPECT_EQ(refresh->calls, 1);
  EXPECT_EQ(text(*card, "PermissionError"),
            QStringLiteral("Couldn't refresh the request. Approval requires a connection."));
  time.advance(1000ms);
  EXPECT_EQ(refresh->calls, 2);
  EXPECT_EQ(text(*card, "PermissionError"),
            QStringLiteral("Couldn't refresh the request. Approval requires a connection."));
  time.advance(1000ms);
  EXPECT_EQ(refresh->calls, 3);
  EXPECT_EQ(card->shownPrompt(), edited);
  EXPECT_TRUE(showsText(*card, QStringLiteral("Run only the card tests")));
  EXPECT_EQ(text(*card, "PermissionError"), QString());
  EXPECT_TRUE(buttonsShown(*card));

  auto respond = operation();
  respond->replies = {std::nullopt};
  auto refreshing = operation();
  // Here the roles are swapped: both fetches work and the answer fails, so the sentence on the
  // card can come from the answer alone.
  refreshing->replies = {prompt, prompt};
  auto answered = makeCard(prompt, respondWith(respond), refreshWith(refreshing));
  tap(*answered, "PermissionApprove");
  VirtualTime::settle();
  time.advance(1000ms);
  // The second fetch has succeeded by now, which would have cleared a fetch error; the answer's
  // sentence outlasts it.
  EXPECT_EQ(refreshing->calls, 2);
  EXPECT_EQ(text(*answered, "PermissionError"),
            QStringLiteral("Couldn't confirm the answer. Check the request status."));
}

// A stalled answer that went through after all: the fetch that shows it
// takes back the failed answer's sentence, which the shown status answers.
TEST_F(PermissionPromptCardTest, AFetchThatShowsTheAnswerDropsTheAnswersFailure) {
  const std::pair<Status, QString> cases[] = {{Status::approved, QStringLiteral("Approved once")},
                                              {Status::denied, QStringLiteral("Denied")}};
  for (const auto& [status, shown] : cases) {
    const PermissionPrompt prompt = promptDue(time.now() + 60s);
    auto respond = operation();
    respond->replies = {std::nullopt};
    auto refresh = operation();
    // The fetch made on showing still finds the request pending; the one a second later finds it
    // settled.
    refresh->replies = {prompt, promptDue(time.now() + 60s, status)};
    auto card = makeCard(prompt, respondWith(respond), refreshWith(refresh));
    tap(*card, "PermissionApprove");
    VirtualTime::settle();
    ASSERT_EQ(text(*card, "PermissionError"),
              QStringLiteral("Couldn't confirm the answer. Check the request status."));
    time.advance(1000ms);
    EXPECT_EQ(text(*card, "PermissionResult"), shown);
    EXPECT_EQ(text(*card, "PermissionError"), QString()) << shown.toStdString();
  }
}

TEST_F(PermissionPromptCardTest, AFetchThatFindsTheRequestSettledShowsItAndEndsTheLoop) {
  const std::pair<Status, QString> cases[] = {{Status::denied, QStringLiteral("Denied")},
                                              {Status::approved, QStringLiteral("Approved once")}};
  for (const auto& [status, shown] : cases) {
    auto refresh = operation();
    const PermissionPrompt prompt = promptDue(time.now() + 60s);
    refresh->replies = {prompt, promptDue(time.now() + 60s, status)};
    auto card = makeCard(prompt, respondWith(operation()), refreshWith(refresh));
    time.advance(1000ms);
    EXPECT_EQ(text(*card, "PermissionResult"), shown);
    EXPECT_FALSE(buttonsShown(*card));
    time.advance(5000ms);
    // One fetch on showing and one on the tick. The settled status ended the loop, so the five
    // further seconds add none.
    EXPECT_EQ(refresh->calls, 2);
  }
}

// Two calls are open at once and finish in the reverse order. Once an answer is in, an older
// reading of the same request must not win just because it arrives later.
TEST_F(PermissionPromptCardTest, AFetchSentBeforeTheAnswerLandedCannotPutThePendingStateBack) {
  auto refresh = operation();
  auto respond = operation();
  const PermissionPrompt prompt = promptDue(time.now() + 60s);
  auto card = makeCard(prompt, respondWith(respond), refreshWith(refresh));
  ASSERT_EQ(refresh->calls, 1);  // the first fetch, held
  std::vector<Status> signalled;
  QObject::connect(card.get(), &PermissionPromptCard::shownPromptChanged,
                   [&](const PermissionPrompt& shown) { signalled.push_back(shown.status); });

  tap(*card, "PermissionApprove");
  VirtualTime::settle();
  ASSERT_EQ(respond->calls, 1);
  PermissionPrompt approved = prompt;
  approved.status = Status::approved;
  respond->release(0, approved);
  VirtualTime::settle();
  ASSERT_EQ(text(*card, "PermissionResult"), QStringLiteral("Approved once"));

  // The backend read the prompt before the answer reached it; its reply lands last.
  refresh->release(0, prompt);
  VirtualTime::settle();
  EXPECT_EQ(card->shownPrompt().status, Status::approved);
  EXPECT_EQ(text(*card, "PermissionResult"), QStringLiteral("Approved once"));
  EXPECT_FALSE(buttonsShown(*card));
  // A single signal, from the answer. The late reply is dropped without telling observers of a
  // change that did not happen.
  EXPECT_EQ(signalled, std::vector<Status>{Status::approved});
  // The request is settled: nothing more is fetched.
  time.advance(5000ms);
  EXPECT_EQ(refresh->calls, 1);
}

TEST_F(PermissionPromptCardTest, ANewRequestFromTheParentIsShownAndFetchedAtOnce) {
  auto refresh = operation();
  const PermissionPrompt first = promptDue(time.now() + 60s);
  auto card = makeCard(first, respondWith(operation()), refreshWith(refresh));
  ASSERT_EQ(refresh->calls, 1);  // waits, held

  std::vector<PermissionPrompt> signalled;
  QObject::connect(card.get(), &PermissionPromptCard::shownPromptChanged,
                   [&](const PermissionPrompt& prompt) { signalled.push_back(prompt); });
  // The other ID is what makes this a new request; the edited description alone would be an update
  // of the first.
  PermissionPrompt second = promptDue(time.now() + 90s, Status::pending, kOtherID);
  second.description = "Delete the build folder";
  card->setPrompt(second);
  EXPECT_EQ(card->shownPrompt(), second);
  // The switch is made and signalled inside setPrompt, before the event loop runs. The new fetch
  // follows once it does.
  EXPECT_EQ(signalled, std::vector<PermissionPrompt>{second});
  VirtualTime::settle();
  // The first fetch is still held, so the new request does not wait behind it but starts a loop of
  // its own.
  EXPECT_EQ(refresh->calls, 2);

  // The first request's late answer belongs to a loop that is over.
  refresh->release(0, promptDue(time.now() + 60s, Status::denied));
  VirtualTime::settle();
  // The late reply says denied. Taken over, it would have closed the second request under the
  // first one's outcome.
  EXPECT_EQ(card->shownPrompt(), second);
  EXPECT_TRUE(buttonsShown(*card));
}

// The request is pending and in time, so the missing Respond is the one thing that disables the
// buttons.
TEST_F(PermissionPromptCardTest, WithoutRespondTheButtonsAreShownDisabled) {
  auto card = makeCard(promptDue(time.now() + 60s), {}, {});
  EXPECT_TRUE(buttonsShown(*card));
  EXPECT_FALSE(buttonsEnabled(*card));
}

// There is nothing to compare at the end: the test passes if the resumed coroutine and the later
// ticks leave the destroyed card alone.
TEST_F(PermissionPromptCardTest, ACardDeletedWhileItsAnswerIsInFlightDropsTheResult) {
  auto respond = operation();
  const PermissionPrompt prompt = promptDue(time.now() + 60s);
  auto card = makeCard(prompt, respondWith(respond), {});
  tap(*card, "PermissionApprove");
  VirtualTime::settle();
  ASSERT_EQ(respond->calls, 1);
  card.reset();
  respond->release(0, promptDue(time.now() + 60s, Status::approved));
  VirtualTime::settle();
  time.advance(3000ms);
}

TEST_F(PermissionPromptCardTest, ALongPreviewScrollsInsideABoxAtMost130High) {
  std::string lines;
  for (int i = 1; i <= 200; ++i) lines += "line " + std::to_string(i) + "\n";
  PermissionPrompt prompt = promptDue(time.now() + 60s);
  prompt.inputPreview = lines;
  auto card = makeCard(prompt, {}, {});
  auto* preview = card->findChild<QTextEdit*>(QStringLiteral("PermissionPreview"));
  ASSERT_TRUE(preview->isVisible());
  // Named for assistive tools by the tool it is the input of.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(preview)->text(QAccessible::Name), QStringLiteral("Bash input"));
  EXPECT_LE(preview->height(), PermissionPromptCard::previewMaxHeight);
  // A range above zero means that the 200 lines do not fit, so the text scrolls and is not cut off
  // at the box's height.
  EXPECT_GT(preview->verticalScrollBar()->maximum(), 0);

  // Same request with an empty preview: the card is updated in place, and the box disappears
  // instead of staying behind empty.
  prompt.inputPreview.clear();
  card->setPrompt(prompt);
  EXPECT_FALSE(preview->isVisible());
}

TEST(PermissionPromptCardWiring, TwoTapsMakeOnePostToRespond) {
  talvo::testing::FakeBackend backend;
  const std::string path = "/api/v1/permission_prompt/" + kID;
  VirtualTime time;
  PermissionPrompt prompt = promptDue(time.now() + 60s);
  PermissionPrompt approved = prompt;
  approved.status = Status::approved;
  talvo::testing::ScriptedAnswer answer;
  answer.body = approved.toJson().dump();
  // Holds the reply back, so that the card is still sending well after both clicks.
  answer.delay = 100ms;
  backend.answer("POST", path + "/respond", answer);

  // Declared before the card and therefore destroyed after it, so the requests the card makes have
  // a manager for as long as it lives.
  QNetworkAccessManager session;
  const TalvoAPI api(QUrl(QString::fromStdString(backend.url())), &session);
  const std::string id = prompt.pendingID;
  auto owned = std::make_unique<PermissionPromptCard>(
      prompt, [api, id](bool approve) { return api.permissionPrompt(id, approve); }, PermissionPromptCard::Refresh{},
      time.clock);
  PermissionPromptCard& card = *owned;
  card.show();
  VirtualTime::settle();

  card.findChild<QPushButton*>(QStringLiteral("PermissionApprove"))->click();
  card.findChild<QPushButton*>(QStringLiteral("PermissionApprove"))->click();
  // The reply comes over a real socket and does not follow the virtual clock, so this waits in
  // real time for the sending state to end.
  ASSERT_TRUE(talvo::kit::testing::waitUntil([&] { return !card.model().isSending(); }));

  const auto posts = backend.requests("POST", path + "/respond");
  ASSERT_EQ(posts.size(), 1u);
  // Approving is sent as the behavior "allow". The bodies are compared as parsed JSON, so spacing
  // does not matter.
  EXPECT_EQ(platform::Json::parse(posts.front().body), platform::Json({{"behavior", "allow"}}));
  // The card has no Refresh, so the one POST is the whole traffic, with no fetch beside it.
  EXPECT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(card.shownPrompt(), approved);
  // The face's tick ends on the turn after the card goes.
  owned.reset();
  VirtualTime::settle();
}

}  // namespace
}  // namespace talvo::kit
