// The setup window's permission card: which prompt it picks, and that it
// follows answers, deadlines and the conversation on its one-second ticks.
#include <QNetworkReply>
#include <QPushButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../AppTest.h"
#include "../ConversationTestSupport.h"
#include "TalvoKit/Cards/PermissionPromptCard.h"
#include "TalvoMac/Setup/SetupPermissionCard.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::PermissionPrompt;
using platform::Json;
using testing::ledgerEntry;
using testing::ledgerEvent;

// The fixed time for the selection cases: 20 seconds after their `past` deadline and four and a
// half minutes before `later`.
const platform::TimePoint kNow = *platform::parseIso8601("2026-03-01T10:00:30Z");

// The prefix has 35 characters, so one more gives a full 36-character UUID; pass a hex digit to
// keep it well formed.
std::string uuid(char digit) { return std::string("5b0d6c1e-8d7f-4a0e-9a3c-0f1e2d3c4b5") + digit; }

// `expires` goes in as raw text, which lets a case pass a deadline that does not parse. The same
// body serves as an event's payload and as a backend answer.
Json promptJson(char id, const std::string& status, const std::string& expires) {
  return Json{{"pending_id", uuid(id)},  {"context", "talvo"},     {"tool_name", "Bash"},
              {"description", "Run the test suite"}, {"input_preview", "npm test"}, {"expires_at", expires},
              {"status", status}};
}

/// An agent reply at second `at` carrying a prompt.
kit::LedgerEvent promptEvent(char id, int at, const std::string& status, const std::string& expires) {
  return ledgerEvent(std::string("e") + id, "agent_response", testing::timeAfter(at),
                     {{"message", "May I?"}, {"permission_prompt", promptJson(id, status, expires)}});
}

// Calls the selection on its own, with no window, store or clock: events, the time and the live
// answers are all handed in.
TEST(SetupPermissionPendingTest, PicksTheNewestPromptStillWaiting) {
  const std::string later = "2026-03-01T10:05:00Z";
  const std::string past = "2026-03-01T10:00:10Z";
  const kit::LedgerEvent plain = ledgerEvent("r", "agent_response", testing::timeAfter(20), {{"message", "hi"}});
  // Starts as the same prompt the event carries and differs only in status. In the last case the
  // event still says pending, so only this live entry can rule prompt 2 out.
  PermissionPrompt answered = *promptEvent('2', 2, "pending", later).permissionPrompt();
  answered.status = PermissionPrompt::Status::approved;
  struct Case {
    std::vector<kit::LedgerEvent> events;
    SetupPermissionCard::LivePrompts live;
    std::optional<char> expected;
    const char* name;
  };
  // Events run oldest first here. With prompt 1 due at 10:05:00 and prompt 2 at 10:00:10, prompt 2
  // is the newer but is already past at 10:00:30, so prompt 1 is expected.
  const Case cases[] = {
      {{}, {}, std::nullopt, "no events"},
      {{plain}, {}, std::nullopt, "no prompt"},
      {{promptEvent('1', 1, "pending", later), promptEvent('2', 2, "pending", later), plain}, {}, '2', "two: the later"},
      {{promptEvent('1', 1, "pending", later), promptEvent('2', 2, "approved", later)}, {}, '1',
       "newest approved: the older"},
      {{promptEvent('1', 1, "pending", later), promptEvent('2', 2, "pending", past)}, {}, '1',
       "newest past its deadline: the older"},
      {{promptEvent('1', 1, "pending", past), promptEvent('2', 2, "pending", past)}, {}, std::nullopt,
       "all past their deadline"},
      {{promptEvent('1', 1, "pending", "soon")}, {}, std::nullopt, "a deadline that does not parse"},
      {{promptEvent('1', 1, "pending", later), promptEvent('2', 2, "pending", later)}, {{uuid('2'), answered}}, '1',
       "newest answered live: the older"},
  };
  for (const Case& c : cases) {
    const auto chosen = SetupPermissionCard::pending(c.events, kNow, c.live);
    if (!c.expected) {
      EXPECT_EQ(chosen, std::nullopt) << c.name;
    } else {
      // Must come before the dereference below; on an empty result it ends the test, and the
      // remaining cases do not run.
      ASSERT_TRUE(chosen.has_value()) << c.name;
      EXPECT_EQ(chosen->pendingID, uuid(*c.expected)) << c.name;
    }
  }
}

// Runs the card against a scripted backend and a clock that moves only when a test advances it.
// Each test serves the prompts and loads the conversation before showing the card, then steps time
// with tick().
class SetupPermissionCardTest : public testing::AppTest {
 protected:
  // Measured from the manual clock, not the system's, so a deadline comes nearer only through
  // tick().
  std::string inSeconds(int seconds) const { return platform::formatIso8601(clock->now() + std::chrono::seconds(seconds)); }

  /// Serves the prompt's fetch and its answer.
  void serve(char id, const std::string& expires, const std::string& answeredStatus) {
    // The fetch is scripted as pending whatever `answeredStatus` says; only the reply to the POST
    // carries the answered status.
    fixture.backend.answer("GET", "/api/v1/permission_prompt/" + uuid(id),
                           answer(promptJson(id, "pending", expires)));
    fixture.backend.answer("POST", "/api/v1/permission_prompt/" + uuid(id) + "/respond",
                           answer(promptJson(id, answeredStatus, expires)));
  }
  static talvo::testing::ScriptedAnswer answer(const Json& body) {
    talvo::testing::ScriptedAnswer a;
    a.status = 200;
    a.body = platform::dumpJson(body);
    return a;
  }
  // Empty means that no prompt card exists at all, which is how the tests see that the prompt has
  // left.
  std::optional<std::string> shownID(SetupPermissionCard& card) {
    if (!card.card()) return std::nullopt;
    return card.card()->shownPrompt().pendingID;
  }
  bool answersTakenIn() const { return kit::testing::answersTakenIn(*fixture.session); }
  /// The card's second passes at once; what it asked the backend then has come back.
  void tick() {
    // Time moves first, so that the wait covers the requests this tick sets off. A failed
    // assertion here leaves only tick(), and the calling test carries on.
    clock->advance(1s);
    ASSERT_TRUE(answersTakenIn());
  }

  testing::StoreFixture fixture;
  // Shared with the card under test, so advancing it here is what drives the card's ticks.
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
};

TEST_F(SetupPermissionCardTest, AnAnsweredPromptGivesWayToTheOlderOneAtTheNextTick) {
  serve('1', inSeconds(120), "approved");
  serve('2', inSeconds(120), "approved");
  // Listed newest first, unlike the vectors in the selection test. Both deadlines are 120 seconds
  // off, so one tick cannot expire either prompt and only the answer can cause the change.
  fixture.load(Json::array({ledgerEntry("e2", "agent_response", testing::timeAfter(2),
                                        {{"permission_prompt", promptJson('2', "pending", inSeconds(120))}}),
                            ledgerEntry("e1", "agent_response", testing::timeAfter(1),
                                        {{"permission_prompt", promptJson('1', "pending", inSeconds(120))}})}));
  SetupPermissionCard card(&fixture.store, clock);
  card.show();
  ASSERT_TRUE(answersTakenIn());
  EXPECT_EQ(shownID(card), uuid('2'));

  // Found by object name, so renaming the button in the prompt card makes this lookup return null.
  auto* approve = card.card()->findChild<QPushButton*>(QStringLiteral("PermissionApprove"));
  ASSERT_NE(approve, nullptr);
  approve->click();
  // The approval comes back asynchronously. Prompt 2 is still on show once approved; the older one
  // replaces it only at the tick below.
  ASSERT_TRUE(kit::testing::waitUntil([&] {
    return card.card()->shownPrompt().status == PermissionPrompt::Status::approved;
  }));
  EXPECT_EQ(fixture.backend.requests("POST", "/api/v1/permission_prompt/" + uuid('2') + "/respond").size(), 1u);
  tick();
  EXPECT_EQ(shownID(card), uuid('1'));
  // Settles the session while the card still exists; the card is a local and goes at the end of
  // the test.
  card.hide();
  ASSERT_TRUE(answersTakenIn());
}

// The conversation is loaded once and never changes, so only the clock can remove the prompt. The
// deadline is 3 seconds off: after two ticks one second is left and the card stays.
TEST_F(SetupPermissionCardTest, APromptPastItsDeadlineLeavesWithoutAnyNewEvent) {
  serve('1', inSeconds(3), "approved");
  fixture.load(Json::array({ledgerEntry("e1", "agent_response", testing::timeAfter(1),
                                        {{"permission_prompt", promptJson('1', "pending", inSeconds(3))}})}));
  SetupPermissionCard card(&fixture.store, clock);
  card.show();
  ASSERT_TRUE(answersTakenIn());
  EXPECT_EQ(shownID(card), uuid('1'));
  tick();
  tick();
  EXPECT_EQ(shownID(card), uuid('1'));
  // The third tick brings the clock to the deadline itself, and reaching it is enough for the
  // prompt to go.
  tick();
  EXPECT_EQ(shownID(card), std::nullopt);
  card.hide();
  ASSERT_TRUE(answersTakenIn());
}

}  // namespace
}  // namespace talvo::mac
