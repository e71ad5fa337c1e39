#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "QtPrinting.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/Host/ClaudeSignInDriver.h"
#include "TalvoMacTestSupport/Host/FakeClaudeSignInProcess.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Phase = ClaudeSignInDriver::Phase;

ClaudeAuthStatus signedInStatus() {
  ClaudeAuthStatus status;
  status.loggedIn = true;
  return status;
}

class ClaudeSignInDriverTest : public testing::AppTest {
 protected:
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  std::shared_ptr<FakeClaudeSignInProcess> process = std::make_shared<FakeClaudeSignInProcess>();
  /// What the status query answers.
  std::optional<ClaudeAuthStatus> status;
  bool statusThrows = false;
  int statusQueries = 0;
  int signedInCalls = 0;
  /// How long the status query takes, in virtual time.
  std::optional<std::chrono::milliseconds> statusDelay;

  QCoro::Task<std::optional<ClaudeAuthStatus>> answerStatus() {
    ++statusQueries;
    if (statusDelay) co_await clock->sleep(*statusDelay, nullptr);
    if (statusThrows) throw HostError("No status.");
    std::optional<ClaudeAuthStatus> answer = status;  // co_return of a member would move out of it
    co_return answer;
  }

  std::shared_ptr<ClaudeSignInDriver> start(bool alreadySignedIn = false) {
    auto driver = ClaudeSignInDriver::create(
        process, alreadySignedIn, [this] { return answerStatus(); }, clock);
    driver->setOnSignedIn([this] { ++signedInCalls; });
    driver->start();
    settle();
    return driver;
  }

  static void settle() {
    for (int i = 0; i < 3; ++i) kit::testing::spinEventLoop(0ms);
  }

  // Sleeps of drivers that are gone end on a later turn: let them, or their frames leak.
  void TearDown() override { settle(); }

  /// Moves virtual time on a second at a time, letting the tasks run between.
  void advance(std::chrono::milliseconds duration) {
    for (auto left = duration; left > 0ms; left -= std::min(left, std::chrono::milliseconds(1000))) {
      clock->advance(std::min(left, std::chrono::milliseconds(1000)));
      settle();
    }
  }
};

TEST(ClaudeSignInDriverLinkTest, FindsTheFirstHttpsLink) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Open \x1B[1m\x1B[34mhttps://claude.example/oauth?code=1&state=x\x1B[0m to sign in",
       "https://claude.example/oauth?code=1&state=x"},
      {"(see https://claude.example/login).", "https://claude.example/login"},
      {"visit http://claude.example/login", std::nullopt},
      {"first https://a.example/one then https://b.example/two", "https://a.example/one"},
      {"\"https://claude.example/q\" or <https://x.example>", "https://claude.example/q"},
      {"no link here", std::nullopt},
      {"https://).", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto url = ClaudeSignInDriver::firstURL(c.text);
    if (c.expected) {
      ASSERT_TRUE(url) << c.text;
      EXPECT_EQ(url->toString().toStdString(), *c.expected) << c.text;
    } else {
      EXPECT_EQ(url, std::nullopt) << c.text;
    }
  }
}

TEST(ClaudeSignInDriverReasonTest, TakesTheProgramsLastLineAfterItsLinkPromptAndCode) {
  const std::string refusal = "Couldn't log in: That code wasn't accepted. Sign in again to get a new code.";
  const std::string asked =
      "Opening browser to sign in\u2026\nIf the browser didn't open, visit:\nhttps://claude.example/oauth?x=1\n"
      "Paste code here if prompted > ";
  struct Case {
    const char* label;
    std::string transcript;
    std::size_t from;
    std::string expected;
  };
  const Case cases[] = {
      {"answer on the prompt's line", asked + refusal + "\n", 0, refusal},
      {"after a code refused first", asked + "That doesn't look like the full code.\n" + refusal + "\n",
       asked.size(), refusal},
      {"nothing after the prompt", asked, 0, ""},
      {"nothing after the link", "If it didn't open, visit: https://claude.example/oauth?x=1\n", 0, ""},
      {"neither link nor prompt", "Login failed: the sign-in service is unavailable.\n", 0,
       "Login failed: the sign-in service is unavailable."},
      {"colours and controls", "Working\r\x1B[31mError:\x1B[0m token\x07\t refused\r\n", 0,
       "Error: token refused"},
      {"long", std::string(400, 'x'), 0, std::string(299, 'x') + "\u2026"},
      // A password is hidden before the cut, which would leave it without its URL's start.
      {"a proxy with its password",
       "Error: Unable to connect to proxy http://dave:" + std::string(400, 'p') + "@proxy.corp:3128\n", 0,
       "Error: Unable to connect to proxy http://dave:***@proxy.corp:3128"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClaudeSignInDriver::failureReason(c.transcript, c.from), c.expected) << c.label;
  }
}

TEST_F(ClaudeSignInDriverTest, AFailedExitShowsTheProgramsReasonAfterTheCode) {
  auto driver = start();
  process->write("Visit https://claude.example/oauth?x=1\nPaste code here if prompted > ");
  process->write("Opening browser again\n");  // before the code: no answer to it
  driver->submit("a#c");
  process->write("Couldn't log in: That code wasn't accepted.\n");
  process->finish(1);
  settle();
  EXPECT_EQ(driver->phase(), Phase::failedWith("Couldn't log in: That code wasn't accepted."));
}

TEST_F(ClaudeSignInDriverTest, TakesTheLinkFromTheFirstChunkThatCompletesOne) {
  auto driver = start();
  process->write("Opening browser: \x1B[36mhttps://claude.exa");
  ASSERT_TRUE(driver->signInURL());
  EXPECT_EQ(driver->signInURL()->toString().toStdString(), "https://claude.exa");
  process->write("mple/oauth\x1B[0m\n");
  EXPECT_EQ(driver->signInURL()->toString().toStdString(), "https://claude.exa");
  EXPECT_EQ(driver->transcript(), "Opening browser: \x1B[36mhttps://claude.example/oauth\x1B[0m\n");
}

TEST_F(ClaudeSignInDriverTest, LinkSplitInsideTheSchemeWaitsForTheRest) {
  auto driver = start();
  process->write("Visit htt");
  EXPECT_FALSE(driver->signInURL());
  process->write("ps://claude.example/a).\n");
  ASSERT_TRUE(driver->signInURL());
  EXPECT_EQ(driver->signInURL()->toString().toStdString(), "https://claude.example/a");
}

TEST_F(ClaudeSignInDriverTest, PasteCodePromptOffersTheFieldAtOnce) {
  const std::pair<const char*, bool> cases[] = {
      {"PASTE YOUR CODE", true},
      {"Paste code here", true},
      {"paste the Code:", true},
      {"Paste  code", false},
      {"Paste the link", false},
  };
  for (const auto& [prompt, expected] : cases) {
    process = std::make_shared<FakeClaudeSignInProcess>();
    auto driver = start();
    process->write(prompt);
    EXPECT_EQ(driver->awaitingCode(), expected) << prompt;
  }
}

TEST_F(ClaudeSignInDriverTest, CodeFieldAppearsAfterEightSecondsOnlyWhileRunningAndWaiting) {
  auto driver = start();
  advance(7s);
  EXPECT_FALSE(driver->awaitingCode());
  advance(1s);
  EXPECT_TRUE(driver->awaitingCode());
}

TEST_F(ClaudeSignInDriverTest, NoCodeFieldOnceTheChildEnded) {
  statusDelay = 10s;
  auto driver = start(true);
  advance(5s);
  process->finish(0);  // its decision waits for the slow status
  settle();
  advance(4s);
  EXPECT_TRUE(driver->isWaiting());
  EXPECT_FALSE(driver->awaitingCode());
  advance(10s);
  EXPECT_EQ(driver->phase(), Phase::failedWith(ClaudeSignInDriver::unfinishedSentence));
}

TEST_F(ClaudeSignInDriverTest, ExitDecidesByStatusAndHowItEnded) {
  struct Case {
    bool loggedIn;
    int exitStatus;
    bool alreadySignedIn;
    Phase expected;
  };
  const Case cases[] = {
      {true, 0, false, Phase::signedIn()},
      {true, 0, true, Phase::signedIn()},
      {true, 1, false, Phase::signedIn()},
      {true, 1, true, Phase::failedWith(ClaudeSignInDriver::failedSentence)},
      {false, 0, false, Phase::failedWith("Sign-in didn't finish. Try again.")},
      {false, 0, true, Phase::failedWith("Sign-in didn't finish. Try again.")},
      {false, 15, false,
       Phase::failedWith("Claude Code couldn't sign you in. Try again, and finish the steps in your browser.")},
  };
  for (const Case& c : cases) {
    process = std::make_shared<FakeClaudeSignInProcess>();
    status.reset();
    signedInCalls = 0;
    auto driver = start(c.alreadySignedIn);
    if (c.loggedIn) status = signedInStatus();
    process->finish(c.exitStatus);
    settle();
    const std::string label = std::to_string(c.loggedIn) + "/" + std::to_string(c.exitStatus) + "/" +
                              std::to_string(c.alreadySignedIn);
    EXPECT_EQ(driver->phase(), c.expected) << label;
    EXPECT_EQ(signedInCalls, c.expected == Phase::signedIn() ? 1 : 0) << label;
  }
}

TEST_F(ClaudeSignInDriverTest, AFailingStatusQueryCountsAsSignedOut) {
  statusThrows = true;
  auto driver = start();
  process->finish(0);
  settle();
  EXPECT_EQ(driver->phase(), Phase::failedWith(ClaudeSignInDriver::unfinishedSentence));
}

TEST_F(ClaudeSignInDriverTest, ExitDecisionKeepsTheDriverUntilTheStatusArrives) {
  std::weak_ptr<ClaudeSignInDriver> weak;
  {
    auto driver = start();
    weak = driver;
    status = signedInStatus();
    process->finish(0);
  }
  // Only the pending decision holds it now.
  ASSERT_FALSE(weak.expired());
  settle();
  EXPECT_EQ(signedInCalls, 1);
  EXPECT_TRUE(weak.expired());
}

TEST_F(ClaudeSignInDriverTest, PollSignsInOnceAndEndsTheChild) {
  auto driver = start();
  process->write("Paste your code here");
  advance(2s);
  EXPECT_EQ(statusQueries, 1);
  EXPECT_TRUE(driver->isWaiting());
  status = signedInStatus();
  advance(2s);
  EXPECT_EQ(driver->phase(), Phase::signedIn());
  EXPECT_FALSE(driver->awaitingCode());
  EXPECT_EQ(process->terminations, 1);
  // The child's exit after the terminate changes nothing.
  process->finish(15);
  settle();
  advance(10s);
  EXPECT_EQ(driver->phase(), Phase::signedIn());
  EXPECT_EQ(signedInCalls, 1);
  EXPECT_EQ(statusQueries, 2);
}

TEST_F(ClaudeSignInDriverTest, NoPollWhenAlreadySignedIn) {
  status = signedInStatus();
  auto driver = start(true);
  advance(10s);
  EXPECT_EQ(statusQueries, 0);
  EXPECT_TRUE(driver->isWaiting());
  EXPECT_TRUE(driver->awaitingCode());
}

TEST_F(ClaudeSignInDriverTest, CancelEndsAWaitingAttemptOnly) {
  auto driver = start();
  process->write("Paste code");
  driver->cancel();
  EXPECT_EQ(driver->phase(), Phase::cancelled());
  EXPECT_FALSE(driver->awaitingCode());
  EXPECT_EQ(process->terminations, 1);
  status = signedInStatus();
  process->finish(0);
  settle();
  advance(10s);
  EXPECT_EQ(driver->phase(), Phase::cancelled());
  status.reset();
  EXPECT_EQ(statusQueries, 0);
  EXPECT_EQ(signedInCalls, 0);

  process = std::make_shared<FakeClaudeSignInProcess>();
  auto failed = start();
  process->finish(1);
  settle();
  failed->cancel();
  EXPECT_EQ(failed->phase(), Phase::failedWith(ClaudeSignInDriver::failedSentence));
}

TEST_F(ClaudeSignInDriverTest, SubmitSendsTheTrimmedCodeWhileWaiting) {
  auto driver = start();
  driver->submit(" \n\t ");
  driver->submit("  ab12#x \n");
  EXPECT_THAT(process->sent, ElementsAre("ab12#x\n"));
  EXPECT_FALSE(driver->awaitingCode());  // a submit does not change it
  driver->cancel();
  driver->submit("late");
  EXPECT_THAT(process->sent, ElementsAre("ab12#x\n"));
}

TEST_F(ClaudeSignInDriverTest, LaunchFailureFailsWithoutTasks) {
  process->launchFailure = "Could not run /missing/claude: No such file or directory.";
  auto driver = start();
  EXPECT_EQ(driver->phase(),
            Phase::failedWith("Claude Code's sign-in didn't start. Could not run /missing/claude: No such file or "
                              "directory."));
  advance(20s);
  EXPECT_EQ(statusQueries, 0);
  EXPECT_FALSE(driver->awaitingCode());
  EXPECT_THAT(clock->pendingDelays(), IsEmpty());
}

}  // namespace
}  // namespace talvo::mac
