// The supervise loop over a few cycles in virtual time, with the poll and the
// pass replaced by recorders and a fake power bus under the assertion.
#include "TalvoHostRuntime/Commands/RuntimeSupervisionLoop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "SettingsTestSupport.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/Supervision/RuntimeKeepAliveConfiguration.h"

namespace talvo::runtime {
namespace {

using namespace std::chrono_literals;
using platform::TimePoint;

/// On mains power; inhibitor locks are pipes whose ends the bus keeps.
class LoopPowerBus final : public RuntimePowerBus {
 public:
  // Closes the read ends only. Each write end was returned by inhibitIdleSleep and is the caller's
  // to close; closing it here as well could hit a descriptor number already in use again.
  ~LoopPowerBus() override {
    for (int fd : readEnds_) ::close(fd);
  }
  std::optional<std::string> powerSourceType() override { return std::string(RuntimePowerAssertion::acPower); }
  int inhibitIdleSleep(const std::string&, const std::string&) override {
    std::lock_guard lock(mutex_);
    // Counted before the pipe is made, so a failed attempt counts too. Tests read the total to
    // tell one lasting hold from repeated requests.
    ++inhibits;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    readEnds_.push_back(ends[0]);
    return ends[1];
  }
  std::unique_ptr<RuntimePowerHold> inhibitDesktopSuspend(const std::string&) override { return nullptr; }
  void watchPowerSource(const std::function<void()>&, std::stop_token) override {}

  int inhibits = 0;

 private:
  std::mutex mutex_;
  std::vector<int> readEnds_;
};

/// Virtual time that ends the loop after a number of its sleeps.
class CountingClock final : public platform::Clock {
 public:
  CountingClock(TimePoint start, int cycles) : manual_(start), cycles_(cycles) {}
  TimePoint now() const override { return manual_.now(); }
  platform::MonotonicPoint monotonicNow() const override { return manual_.monotonicNow(); }
  // Records the sleep and moves virtual time on, so a 20-second pause costs no real time. The
  // sleep that reaches the limit requests the stop but still returns true, so the loop has to
  // notice the stop through its token. With cycles = 3, cycles run at 0, 20 and 40 s, and the
  // third sleep ends the run.
  bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop = {}) override {
    sleeps.push_back(duration);
    manual_.sleepFor(duration, stop);
    if (static_cast<int>(sleeps.size()) >= cycles_) source.request_stop();
    return true;
  }
  void advance(std::chrono::nanoseconds d) { manual_.advance(d); }

  std::stop_source source;
  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  platform::ManualClock manual_;
  int cycles_;
};

// Runs a real RuntimeSupervisionLoop over files in a temporary home. The members are public
// because the case table below reaches them through a RuntimeSupervisionLoopTest&, which C++
// forbids a derived test class to do with protected ones.
class RuntimeSupervisionLoopTest : public ::testing::Test {
 public:
  RuntimeSupervisionLoopTest() {
    home = (fixture.root.path() / "home").string();
    connection = fixture.connection();
    // The fixture's connection names a fixed home path; pointing it into the temporary root keeps
    // the test's files there. The save is needed because the keep-alive file refers to the
    // connection by its path.
    connection.home = home;
    connection.save();
  }

  void addContext(const std::string& name, bool desiredRunning) {
    RuntimeContext context(name, 4100);
    context.desiredRunning = desiredRunning;
    RuntimeFiles::directory(context.directory(connection));
    RuntimeFiles::write(context, context.contextFile(connection));
  }

  void keepAlive(bool enabled, std::optional<std::string> file = std::nullopt) {
    const std::string path = RuntimeKeepAliveConfiguration::file(home);
    RuntimeFiles::directory(std::filesystem::path(path).parent_path().string());
    RuntimeFiles::write(RuntimeKeepAliveConfiguration{enabled, file.value_or(connection.file())}, path);
  }

  /// Runs the loop for `cycles` cycles.
  void run(int cycles) {
    // Each run gets a new clock that begins at the same start, so several runs within one test see
    // the same times.
    clock = std::make_shared<CountingClock>(start, cycles);
    RuntimeSupervisionLoop::Options options;
    options.home = home;
    options.clock = clock;
    options.powerBus = bus;
    options.poll = [this](const RuntimeConnection& c, TimePoint now, const RuntimeKeepAliveCheck& enabled,
                          std::stop_token) {
      EXPECT_EQ(c, connection);
      // The order here matters to the tests: the poll is recorded first, so onPoll can count the
      // current one, and the switch is read last, so a change made by onPoll shows at once. If
      // onPoll throws, pollSawEnabled gets no entry.
      polls.push_back(now);
      if (onPoll) onPoll();
      pollSawEnabled.push_back(enabled());
    };
    options.pass = [this](const RuntimeConnection& c, TimePoint now, const RuntimeKeepAliveCheck& enabled,
                          std::stop_token) {
      EXPECT_EQ(c, connection);
      // Recorded before the throw, so failed passes are counted as well.
      passes.push_back(now);
      EXPECT_TRUE(enabled());
      if (passFails) throw RuntimeFailure("Supervisor backend is unavailable; leaving sessions alone.");
      return true;
    };
    // Kept in a member so that a test can still look at the power assertion after run() has
    // returned.
    loop = std::make_unique<RuntimeSupervisionLoop>(options);
    loop->run(clock->source.get_token());
  }

  testsupport::ConnectionFixture fixture;
  std::string home;
  RuntimeConnection connection;
  TimePoint start = platform::fromSecondsSinceReferenceDate(800'000'000.0);
  std::shared_ptr<LoopPowerBus> bus = std::make_shared<LoopPowerBus>();
  std::shared_ptr<CountingClock> clock;
  std::unique_ptr<RuntimeSupervisionLoop> loop;
  std::vector<TimePoint> polls;
  std::vector<TimePoint> passes;
  std::vector<bool> pollSawEnabled;
  std::function<void()> onPoll;
  bool passFails = false;
};

TEST_F(RuntimeSupervisionLoopTest, WithoutAnEnabledKeepAliveItOnlyWakesEvery20Seconds) {
  struct Case {
    const char* label;
    std::function<void(RuntimeSupervisionLoopTest&)> arrange;
  };
  const std::vector<Case> cases = {
      {"no keep-alive file", [](RuntimeSupervisionLoopTest&) {}},
      {"disabled", [](RuntimeSupervisionLoopTest& t) { t.keepAlive(false); }},
      {"connection file missing",
       [](RuntimeSupervisionLoopTest& t) { t.keepAlive(true, t.connection.accountDirectory() + "/gone.json"); }},
      {"keep-alive file undecodable",
       [](RuntimeSupervisionLoopTest& t) {
         t.keepAlive(true);
         // Still valid JSON, but without the connection file's path, so it's the decoding that
         // fails and not the parsing.
         testsupport::writeFile(RuntimeKeepAliveConfiguration::file(t.home), R"({"enabled": true})");
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    // Clears the keep-alive file of the previous case. The context is written anew and wants to
    // run, so only the switch can explain why nothing is polled or held.
    std::filesystem::remove_all(home);
    polls.clear();
    passes.clear();
    addContext("notes", true);
    test.arrange(*this);

    run(3);

    EXPECT_TRUE(polls.empty());
    EXPECT_TRUE(passes.empty());
    EXPECT_FALSE(loop->assertion().isHolding());
    EXPECT_EQ(clock->sleeps, (std::vector<std::chrono::nanoseconds>(3, 20s)));
  }
  // The bus is shared by the four cases, so this total covers them together.
  EXPECT_EQ(bus->inhibits, 0);
}

TEST_F(RuntimeSupervisionLoopTest, EnabledItPollsEveryCycleAndSupervisesAtOnceThenEveryMinute) {
  // One context wants to run and one doesn't: a single willing context is enough to hold the
  // assertion.
  addContext("idle", false);
  addContext("notes", true);
  keepAlive(true);

  run(7);

  EXPECT_TRUE(loop->assertion().isHolding());
  ASSERT_EQ(polls.size(), 7u);
  for (std::size_t i = 0; i < polls.size(); ++i) EXPECT_EQ(polls[i], start + i * 20s);
  // Seven cycles fall at 0, 20, 40, 60, 80, 100 and 120 s. A pass is due at the first and then
  // once 60 s have gone by, which picks the cycles at 0, 60 and 120 s.
  EXPECT_EQ(passes, (std::vector<TimePoint>{start, start + 60s, start + 120s}));
  EXPECT_EQ(pollSawEnabled, std::vector<bool>(7, true));
}

TEST_F(RuntimeSupervisionLoopTest, TurningKeepAliveOffDropsTheAssertionAtTheNextCycle) {
  addContext("notes", true);
  keepAlive(true);
  onPoll = [this] {
    // The switch goes off during the second poll, at 20 s. The cycles at 40 and 60 s then find it
    // off, so there is no third poll, and the pass due at 60 s doesn't happen.
    if (polls.size() == 2) keepAlive(false);
  };

  run(4);

  EXPECT_EQ(pollSawEnabled, (std::vector<bool>{true, false})) << "the poll asks the switch each time";
  EXPECT_EQ(passes.size(), 1u);
  // The second cycle kept the hold it had instead of asking for a new one.
  EXPECT_EQ(bus->inhibits, 1);
  EXPECT_FALSE(loop->assertion().isHolding());
}

// desiredRunning decides only about the power assertion. Polling and supervising depend on the
// switch, so commands can still reach an account whose contexts are all stopped.
TEST_F(RuntimeSupervisionLoopTest, WithEveryContextStoppedItStillPollsAndSupervises) {
  addContext("notes", false);
  keepAlive(true);
  run(1);
  EXPECT_FALSE(loop->assertion().isHolding());
  EXPECT_EQ(bus->inhibits, 0);
  EXPECT_EQ(polls.size(), 1u);
  EXPECT_EQ(passes.size(), 1u);
}

TEST_F(RuntimeSupervisionLoopTest, FailuresOfThePollAndThePassAreDropped) {
  addContext("notes", true);
  keepAlive(true);
  onPoll = [] { throw RuntimeFailure("A context command is already in progress. Wait for it to finish."); };
  passFails = true;
  run(4);
  EXPECT_EQ(polls.size(), 4u);
  // The four cycles fall at 0, 20, 40 and 60 s, with passes at the first and last. The poll throws
  // in those cycles too, so its failure must not keep the pass from running.
  EXPECT_EQ(passes.size(), 2u) << "a failed pass still counts for the spacing";
  EXPECT_TRUE(loop->assertion().isHolding());
}

TEST_F(RuntimeSupervisionLoopTest, AStopRequestEndsTheLoopBeforeTheNextCycle) {
  addContext("notes", true);
  keepAlive(true);
  // The limit of 100 sleeps is a backstop: the stop is meant to come from the second poll, in the
  // middle of a cycle.
  clock = std::make_shared<CountingClock>(start, 100);
  RuntimeSupervisionLoop::Options options;
  options.home = home;
  options.clock = clock;
  options.powerBus = bus;
  int cycles = 0;
  options.poll = [&](const RuntimeConnection&, TimePoint, const RuntimeKeepAliveCheck&, std::stop_token) {
    if (++cycles == 2) clock->source.request_stop();
  };
  options.pass = [](const RuntimeConnection&, TimePoint, const RuntimeKeepAliveCheck&, std::stop_token stop) {
    return !stop.stop_requested();
  };
  {
    RuntimeSupervisionLoop stopped(options);
    stopped.run(clock->source.get_token());
    EXPECT_TRUE(stopped.assertion().isHolding());
  }
  EXPECT_EQ(cycles, 2);
  // The cycle that was stopped still reaches its sleep, and the loop ends before a third cycle.
  EXPECT_EQ(clock->sleeps.size(), 2u);
}

// The flag picks the text, while an exception passes through unchanged for the caller to report.
TEST(SuperviseOnce, PrintsWhetherAContextWantsToRun) {
  EXPECT_EQ(superviseOnce([] { return true; }), "Supervised active contexts.");
  EXPECT_EQ(superviseOnce([] { return false; }), "No recovery needed.");
  EXPECT_THROW(superviseOnce([]() -> bool { throw RuntimeFailure("Supervisor backend is unavailable; leaving sessions alone."); }),
               RuntimeFailure);
}

}  // namespace
}  // namespace talvo::runtime
