/*
 * Checks when a lock against sleep is taken, kept and released as the need for it and the power
 * source change. A test tells the assertion whether it is needed; the assertion asks its bus for
 * the source, takes a logind lock and a desktop hold, and hears of later changes through a
 * callback that the bus runs on another thread. The same behaviour is tried against a scripted bus
 * in memory, a made-up power supply folder with no message bus, and a private message bus with
 * mocked services. Scripted results are read at once, while those of the mock processes are mostly
 * polled for.
 */
#include "TalvoHostRuntime/System/RuntimePowerAssertion.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "BackgroundProcess.h"
#include "ScopedEnvironment.h"

namespace talvo::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// A scripted power source and inhibitor service. Each lock is a pipe whose
/// write end is handed out; the lock counts as held until that end is closed.
class FakePowerBus final : public RuntimePowerBus {
 public:
  ~FakePowerBus() override {
    // The read ends stay open until here, because held() goes on polling the pipes of locks that
    // were released long ago.
    for (int fd : readEnds_) ::close(fd);
  }

  std::optional<std::string> powerSourceType() override {
    std::lock_guard lock(mutex_);
    return source_;
  }

  int inhibitIdleSleep(const std::string& who, const std::string& why) override {
    std::lock_guard lock(mutex_);
    // Counted before the outcome is decided, so a refused request shows up in inhibitCalls() too.
    ++inhibitCalls_;
    lastWho_ = who;
    lastWhy_ = why;
    if (failInhibit_) return -1;
    int ends[2];
    // Close-on-exec keeps the write end out of programs started meanwhile. A copy there would hold
    // the pipe open and make a released lock look held.
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    readEnds_.push_back(ends[0]);
    // The caller owns the write end from here on; closing it is the release.
    return ends[1];
  }

  std::unique_ptr<RuntimePowerHold> inhibitDesktopSuspend(const std::string& why) override {
    std::lock_guard lock(mutex_);
    // Counts the asking, even when there is no portal to answer, so a test can tell "not asked"
    // from "asked in vain".
    ++desktopCalls_;
    if (!hasPortal_) return nullptr;
    lastWhy_ = why;
    return std::make_unique<Hold>(desktopHeld_);
  }

  void watchPowerSource(const std::function<void()>& changed, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    if (!canWatch_) return;
    ++watchers_;
    // The callback runs without the lock, since it may come back into powerSourceType() or
    // inhibitIdleSleep(), which take the same non-recursive mutex.
    lock.unlock();
    // This first call covers a source that changed between the owner's last look and the start of
    // the watch. It is not counted in delivered_, so changeSource() never mistakes it for its own
    // refresh.
    changed();
    lock.lock();
    // The wait gives false, ending the loop, once a stop is requested and nothing is pending. A
    // change already announced is still delivered first.
    while (cv_.wait(lock, stop, [&] { return delivered_ < announced_; })) {
      // The number is noted before unlocking. If announced_ goes from 1 to 2 during the callback,
      // delivered_ becomes just 1, the loop condition holds again and the second change gets a
      // callback of its own.
      const int target = announced_;
      lock.unlock();
      changed();
      lock.lock();
      delivered_ = target;
      cv_.notify_all();
    }
    --watchers_;
    cv_.notify_all();
  }

  // Changes the source silently: announced_ stays as it is, so no watcher wakes up.
  void setSource(std::optional<std::string> source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
  }
  /// Changes the source and tells the watcher, waiting until it has refreshed.
  bool changeSource(std::optional<std::string> source) {
    std::unique_lock lock(mutex_);
    source_ = std::move(source);
    // Each change gets its own number, and the wait ends when delivered_ reaches it, which is
    // after the callback has returned. Without a watcher nobody raises delivered_, and the result
    // is false after five seconds.
    const int target = ++announced_;
    cv_.notify_all();
    return cv_.wait_for(lock, 5s, [&] { return delivered_ >= target; });
  }
  void setFailInhibit(bool fail) {
    std::lock_guard lock(mutex_);
    failInhibit_ = fail;
  }
  void setHasPortal(bool has) {
    std::lock_guard lock(mutex_);
    hasPortal_ = has;
  }
  int desktopCalls() {
    std::lock_guard lock(mutex_);
    return desktopCalls_;
  }
  /// Portal inhibitions not yet released.
  int desktopHeld() const { return *desktopHeld_; }
  void setCanWatch(bool can) {
    std::lock_guard lock(mutex_);
    canWatch_ = can;
  }
  int inhibitCalls() {
    std::lock_guard lock(mutex_);
    return inhibitCalls_;
  }
  int watchers() {
    std::lock_guard lock(mutex_);
    return watchers_;
  }
  std::pair<std::string, std::string> lastRequest() {
    std::lock_guard lock(mutex_);
    return {lastWho_, lastWhy_};
  }
  /// Locks whose descriptor is still open somewhere.
  int held() {
    std::lock_guard lock(mutex_);
    int count = 0;
    for (int fd : readEnds_) {
      pollfd entry{fd, POLLIN, 0};
      ::poll(&entry, 1, 0);
      // Poll reports POLLHUP unasked once the last copy of the write end is closed. The timeout of
      // zero makes this a snapshot, not a wait.
      if (!(entry.revents & POLLHUP)) ++count;
    }
    return count;
  }

 private:
  // Guards the plain members below, which the test's thread and the watching thread both use. The
  // desktop count is atomic instead, because a Hold changes it without knowing this mutex.
  std::mutex mutex_;
  // The "any" variant is needed because only it can wait with a stop token.
  std::condition_variable_any cv_;
  std::optional<std::string> source_ = "AC Power";
  bool failInhibit_ = false;
  bool canWatch_ = true;
  int inhibitCalls_ = 0;
  int watchers_ = 0;
  // Changes announced so far and the last one fully handled. delivered_ never exceeds announced_,
  // and a gap between them is what wakes the watcher.
  int announced_ = 0;
  int delivered_ = 0;
  std::string lastWho_;
  std::string lastWhy_;
  std::vector<int> readEnds_;
  bool hasPortal_ = true;
  int desktopCalls_ = 0;
  // Shared with each Hold, so a hold that outlives this bus still has a counter to decrement.
  std::shared_ptr<std::atomic<int>> desktopHeld_ = std::make_shared<std::atomic<int>>(0);

  class Hold final : public RuntimePowerHold {
   public:
    explicit Hold(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) { ++*count_; }
    ~Hold() override { --*count_; }

   private:
    std::shared_ptr<std::atomic<int>> count_;
  };
};

// The source must match "AC Power" to the letter: other case, a trailing space, UPS power or an
// unknown source all let the machine sleep, even when the lock is needed.
TEST(RuntimePowerAssertion, Rule) {
  struct Case {
    bool needed;
    std::optional<std::string> source;
    bool prevent;
  };
  const Case cases[] = {
      {true, "AC Power", true},         {true, std::nullopt, false},  {true, "Battery Power", false},
      {false, "AC Power", false},       {true, "ac power", false},    {true, "AC Power ", false},
      {true, "UPS Power", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuntimePowerAssertion::shouldPreventSleep(c.needed, c.source), c.prevent)
        << c.needed << " " << c.source.value_or("(none)");
  }
}

TEST(RuntimePowerAssertion, HeldOnceWhileNeededOnMainsAndReleasedWhenNotNeeded) {
  auto bus = std::make_shared<FakePowerBus>();
  RuntimePowerAssertion assertion(bus);
  EXPECT_FALSE(assertion.isHolding()) << "creating it takes nothing";
  EXPECT_EQ(bus->inhibitCalls(), 0);

  assertion.setNeeded(true);
  // Repeating the request must change nothing: one logind lock and one desktop hold are asked for
  // in total, although the watcher's first callback comes on top of the two calls.
  assertion.setNeeded(true);
  EXPECT_TRUE(assertion.isHolding());
  EXPECT_EQ(bus->inhibitCalls(), 1);
  EXPECT_EQ(bus->held(), 1);
  EXPECT_EQ(bus->desktopCalls(), 1);
  EXPECT_EQ(bus->desktopHeld(), 1);
  EXPECT_EQ(bus->lastRequest(),
            std::make_pair(std::string("Talvo"), std::string("Talvo bundled contexts are listening on AC power")));

  assertion.setNeeded(false);
  EXPECT_FALSE(assertion.isHolding());
  EXPECT_EQ(bus->held(), 0);
  EXPECT_EQ(bus->desktopHeld(), 0);
  // Read without waiting, so the watch has to be over by the time setNeeded(false) returns.
  EXPECT_EQ(bus->watchers(), 0) << "no watching while not needed";
}

// Moves through battery, AC and battery again with a portal, then AC without one, to show that the
// desktop hold comes and goes with the source but is no condition for holding logind's lock.
TEST(RuntimePowerAssertion, ThePortalFollowsTheSameRulesAndIsOptional) {
  auto bus = std::make_shared<FakePowerBus>();
  bus->setSource("Battery Power");
  RuntimePowerAssertion assertion(bus);
  assertion.setNeeded(true);
  EXPECT_EQ(bus->desktopCalls(), 0) << "nothing asked on battery";
  ASSERT_TRUE(bus->changeSource("AC Power"));
  EXPECT_EQ(bus->desktopHeld(), 1);
  ASSERT_TRUE(bus->changeSource("Battery Power"));
  EXPECT_EQ(bus->desktopHeld(), 0);

  // Without a portal, logind's lock alone is held, and the portal is asked again later.
  bus->setHasPortal(false);
  ASSERT_TRUE(bus->changeSource("AC Power"));
  EXPECT_TRUE(assertion.isHolding());
  EXPECT_EQ(bus->held(), 1);
  EXPECT_EQ(bus->desktopHeld(), 0);
  bus->setHasPortal(true);
  // Need and source are unchanged here, yet the call fills in the missing desktop hold while
  // keeping the logind lock it already has.
  assertion.setNeeded(true);
  EXPECT_EQ(bus->desktopHeld(), 1);
  EXPECT_EQ(bus->held(), 1) << "logind's lock is not taken twice";
}

TEST(RuntimePowerAssertion, FollowsPowerSourceChangesWithoutFurtherCalls) {
  auto bus = std::make_shared<FakePowerBus>();
  bus->setSource("Battery Power");
  RuntimePowerAssertion assertion(bus);
  assertion.setNeeded(true);
  EXPECT_FALSE(assertion.isHolding());
  EXPECT_EQ(bus->inhibitCalls(), 0);

  // changeSource() returns after the refresh is done, so the checks that follow need no sleeping
  // or polling. The same goes for the changes below.
  ASSERT_TRUE(bus->changeSource("AC Power"));
  EXPECT_TRUE(assertion.isHolding());
  EXPECT_EQ(bus->held(), 1);

  ASSERT_TRUE(bus->changeSource("Battery Power"));
  EXPECT_FALSE(assertion.isHolding());
  EXPECT_EQ(bus->held(), 0);

  // An unknown source is handled like battery: nothing is taken.
  ASSERT_TRUE(bus->changeSource(std::nullopt));
  EXPECT_FALSE(assertion.isHolding());
}

TEST(RuntimePowerAssertion, WithoutNotificationsTheNextSetNeededCatchesUp) {
  auto bus = std::make_shared<FakePowerBus>();
  // The watch now returns at once, so each look at the source has to come from setNeeded() itself.
  bus->setCanWatch(false);
  RuntimePowerAssertion assertion(bus);
  assertion.setNeeded(true);
  EXPECT_TRUE(assertion.isHolding());
  bus->setSource("Battery Power");
  EXPECT_TRUE(assertion.isHolding()) << "missed until the owner's next word";
  assertion.setNeeded(true);
  EXPECT_FALSE(assertion.isHolding());
  EXPECT_EQ(bus->held(), 0);
}

TEST(RuntimePowerAssertion, FailedInhibitHoldsNothingAndIsRetried) {
  auto bus = std::make_shared<FakePowerBus>();
  // With the portal absent as well, the first attempt can obtain nothing at all.
  bus->setHasPortal(false);
  bus->setFailInhibit(true);
  RuntimePowerAssertion assertion(bus);
  assertion.setNeeded(true);
  EXPECT_FALSE(assertion.isHolding());
  bus->setFailInhibit(false);
  assertion.setNeeded(true);
  EXPECT_TRUE(assertion.isHolding());
  // One refused request and one granted request make two.
  EXPECT_EQ(bus->inhibitCalls(), 2);
  EXPECT_EQ(bus->held(), 1);
}

TEST(RuntimePowerAssertion, DiscardingTheObjectReleasesTheLockAndStopsWatching) {
  auto bus = std::make_shared<FakePowerBus>();
  {
    RuntimePowerAssertion assertion(bus);
    assertion.setNeeded(true);
    ASSERT_EQ(bus->held(), 1);
    ASSERT_EQ(bus->desktopHeld(), 1);
  }
  // These are read right after the scope ends, so the destructor must release both locks and
  // finish the watch before it returns.
  EXPECT_EQ(bus->held(), 0);
  EXPECT_EQ(bus->desktopHeld(), 0);
  EXPECT_EQ(bus->watchers(), 0);
}

/// Points a bus address variable elsewhere for one test and restores it.
using BusAddress = ::talvo::testsupport::ScopedEnvironment;

/// A fake /sys/class/power_supply.
class SysfsPowerSource : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run side by side out of each other's folders.
    root_ = fs::temp_directory_path() / ("talvo-power-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // No buses here, so only sysfs answers.
    const std::string nowhere = "unix:path=" + (root_ / "no-bus").string();
    // Nothing listens on this path, so connecting fails whatever buses the machine itself has.
    systemBus_.emplace("DBUS_SYSTEM_BUS_ADDRESS", nowhere);
    sessionBus_.emplace("DBUS_SESSION_BUS_ADDRESS", nowhere);
  }
  void TearDown() override {
    sessionBus_.reset();
    systemBus_.reset();
    fs::remove_all(root_);
  }
  void supply(const std::string& name, std::map<std::string, std::string> attributes) {
    fs::create_directories(root_ / name);
    // Each attribute becomes a file ending in a newline, as in the real sysfs, so the reader has
    // to cope with that newline. The temporary stream is closed, and its text written out, at the
    // end of the statement.
    for (const auto& [key, value] : attributes) std::ofstream(root_ / name / key) << value << "\n";
  }
  fs::path root_;
  // Optional because the address depends on root_, which is known only in SetUp().
  std::optional<BusAddress> systemBus_;
  std::optional<BusAddress> sessionBus_;
};

TEST_F(SysfsPowerSource, MainsOnlineOrNoSystemBatteryMeansAC) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> supplies;
    std::string source;
  };
  // A battery without a scope file counts as the system's own, as in the unplugged laptop, while
  // scope "Device" marks a peripheral whose battery says nothing about the computer's supply.
  const std::vector<Case> cases = {
      {"desktop without supplies", {}, "AC Power"},
      {"laptop plugged in",
       {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"scope", "System"}}}},
       "AC Power"},
      {"laptop unplugged", {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}}}},
       "Battery Power"},
      {"battery without adapter entry", {{"BAT1", {{"type", "Battery"}}}}, "Battery Power"},
      {"desktop with a wireless mouse", {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}}}},
       "AC Power"},
  };
  for (const auto& c : cases) {
    // Supplies must not carry over: BAT1 from the fourth case would turn the wireless mouse case
    // into "Battery Power".
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& [name, attributes] : c.supplies) supply(name, attributes);
    EXPECT_EQ(RuntimePowerBus::system(root_.string())->powerSourceType(), c.source) << c.name;
  }
}

// The folder is empty, which reads as AC power, so setNeeded(true) really does try for the locks
// and has to put up with getting none.
TEST_F(SysfsPowerSource, NoBusMeansNothingHeldAndNoError) {
  auto bus = RuntimePowerBus::system(root_.string());
  EXPECT_EQ(bus->inhibitIdleSleep("Talvo", "why"), -1);
  EXPECT_EQ(bus->inhibitDesktopSuspend("why"), nullptr);
  RuntimePowerAssertion assertion(bus);
  EXPECT_NO_THROW(assertion.setNeeded(true));
  EXPECT_FALSE(assertion.isHolding());
  EXPECT_NO_THROW(assertion.setNeeded(false));
}

/// A private bus standing in for the system bus, with python-dbusmock's logind
/// and UPower on it.
class DbusMockPower : public ::testing::Test {
 protected:
  // SetUp() spells out the same path when it looks for dbusmock; the two must agree, or the check
  // is made with another interpreter than the one that runs the mocks.
  static constexpr const char* python = "/usr/bin/python3";

  void SetUp() override {
    if (std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0 ||
        std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "python3-dbusmock or dbus-daemon is not installed";
    }
    root_ = fs::temp_directory_path() / ("talvo-dbusmock-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    const std::string address = "unix:path=" + (root_ / "bus").string();
    // Without forking, the started process is the daemon itself, so ending that process ends the
    // bus.
    daemon_ = std::make_unique<testsupport::BackgroundProcess>(std::vector<std::string>{
        "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
    // One private daemon stands in for both buses.
    systemBus_.emplace("DBUS_SYSTEM_BUS_ADDRESS", address);
    sessionBus_.emplace("DBUS_SESSION_BUS_ADDRESS", address);
    // The daemon needs a moment to create its socket, so connecting is retried until it works.
    ASSERT_TRUE(waitFor([&] { return connect() != nullptr; })) << "private bus did not start";
  }
  void TearDown() override {
    // The mocks go before the daemon they are connected to, and the folder with its socket and
    // logs goes last.
    portal_.reset();
    upower_.reset();
    logind_.reset();
    daemon_.reset();
    sessionBus_.reset();
    systemBus_.reset();
    // TearDown() also runs after a skip, when SetUp() returned before root_ was set.
    if (!root_.empty()) fs::remove_all(root_);
  }

  static bool waitFor(const std::function<bool()>& condition) {
    // 250 rounds of 20 ms give about five seconds plus the time the condition itself takes. The
    // check after the loop covers the last sleep.
    for (int i = 0; i < 250; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return condition();
  }

  struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
  };
  std::unique_ptr<sd_bus, BusCloser> connect() {
    sd_bus* bus = nullptr;
    // The library takes the address from DBUS_SYSTEM_BUS_ADDRESS, which points at the private
    // daemon. Every call opens a connection of its own, apart from the one under test.
    if (sd_bus_open_system(&bus) < 0) return nullptr;
    return std::unique_ptr<sd_bus, BusCloser>(bus);
  }
  bool hasOwner(const char* name) {
    auto bus = connect();
    if (!bus) return false;
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    // sd-bus stores a D-Bus boolean in an int, so a bool would be too small. It stays 0, meaning
    // no owner, if the call fails.
    int owned = 0;
    if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error, &reply, "s", name) >= 0) {
      sd_bus_message_read(reply, "b", &owned);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return owned != 0;
  }
  void startMock(std::unique_ptr<testsupport::BackgroundProcess>& process, const std::string& templateName,
                 const char* busName, const std::string& parameters = "{}") {
    // Only the last path component names the log: "logind" gives logind.log, and the fixture's
    // path gives inhibit_portal.py.log. Joining an absolute path to root_ would replace root_ and
    // put the log beside the fixture.
    process = std::make_unique<testsupport::BackgroundProcess>(
        std::vector<std::string>{python, "-m", "dbusmock", "--template", templateName, "-p", parameters},
        std::vector<std::string>{}, (root_ / (fs::path(templateName).filename().string() + ".log")).string());
    // Owning its name is the sign that a mock can be called; before that, requests to it could
    // fail.
    ASSERT_TRUE(waitFor([&] { return hasOwner(busName); })) << templateName << " mock did not start";
  }
  /// Inhibitor locks logind (the mock) holds right now.
  int inhibitors() {
    auto bus = connect();
    if (!bus) return -1;
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    // Stays -1 when the bus or logind does not answer, so a failed call cannot pass for "no locks
    // held".
    int count = -1;
    if (sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "ListInhibitors", &error, &reply, "") >= 0) {
      count = 0;
      sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
      const char *what, *who, *why, *mode;
      unsigned uid, pid;
      // Reading gives 0 at the end of the array. The strings belong to the reply and are valid
      // only until it is released.
      while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0) {
        EXPECT_STREQ(what, "idle");
        EXPECT_STREQ(mode, "block");
        EXPECT_STREQ(who, "Talvo");
        ++count;
      }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return count;
  }
  // Returns when the mock has answered, not when the assertion has reacted, so callers poll for
  // the effect.
  void setOnBattery(bool onBattery) {
    auto bus = connect();
    ASSERT_TRUE(bus);
    sd_bus_error error{};
    ASSERT_GE(sd_bus_set_property(bus.get(), "org.freedesktop.UPower", "/org/freedesktop/UPower",
                                  "org.freedesktop.UPower", "OnBattery", &error, "b", onBattery ? 1 : 0),
              0)
        << (error.message ? error.message : "");
    sd_bus_error_free(&error);
  }

  /// The portal's inhibitions held right now: their flags.
  std::vector<unsigned> portalInhibitions() {
    std::vector<unsigned> flags;
    auto bus = connect();
    if (!bus) return flags;
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    // The listing is asked for on the mock's own interface, not on a portal interface.
    if (sd_bus_call_method(bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.DBus.Mock", "ActiveInhibitions", &error, &reply, "") >= 0) {
      sd_bus_message_enter_container(reply, 'a', "(us)");
      unsigned value = 0;
      const char* reason = nullptr;
      while (sd_bus_message_read(reply, "(us)", &value, &reason) > 0) {
        EXPECT_STREQ(reason, "Talvo bundled contexts are listening on AC power");
        // The number is copied out, so the list remains valid after the reply is released.
        flags.push_back(value);
      }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return flags;
  }

  fs::path root_;
  std::optional<BusAddress> systemBus_;
  std::optional<BusAddress> sessionBus_;
  std::unique_ptr<testsupport::BackgroundProcess> daemon_;
  std::unique_ptr<testsupport::BackgroundProcess> logind_;
  std::unique_ptr<testsupport::BackgroundProcess> upower_;
  std::unique_ptr<testsupport::BackgroundProcess> portal_;
};

TEST_F(DbusMockPower, HeldOnACReleasedOnBatteryAndOnRelease) {
  startMock(logind_, "logind", "org.freedesktop.login1");
  startMock(upower_, "upower", "org.freedesktop.UPower", "{\"OnBattery\": false}");
  // An empty sysfs folder would say AC as well; UPower must be the one asked.
  auto bus = RuntimePowerBus::system((root_ / "no-sysfs").string());
  EXPECT_EQ(bus->powerSourceType(), "AC Power");

  auto assertion = std::make_unique<RuntimePowerAssertion>(bus);
  assertion->setNeeded(true);
  EXPECT_TRUE(assertion->isHolding());
  EXPECT_TRUE(waitFor([&] { return inhibitors() == 1; }));

  setOnBattery(true);
  // Both sides are checked together: the assertion's own view and what logind lists. Logind
  // notices the closed descriptor in its own time, hence the polling.
  EXPECT_TRUE(waitFor([&] { return !assertion->isHolding() && inhibitors() == 0; })) << "released on battery";
  EXPECT_EQ(bus->powerSourceType(), "Battery Power");

  setOnBattery(false);
  EXPECT_TRUE(waitFor([&] { return assertion->isHolding() && inhibitors() == 1; })) << "taken again on AC";

  assertion->setNeeded(false);
  EXPECT_FALSE(assertion->isHolding());
  EXPECT_TRUE(waitFor([&] { return inhibitors() == 0; }));

  assertion->setNeeded(true);
  EXPECT_TRUE(waitFor([&] { return inhibitors() == 1; }));
  assertion.reset();
  EXPECT_TRUE(waitFor([&] { return inhibitors() == 0; })) << "released when discarded";
}

TEST_F(DbusMockPower, WithoutUPowerSysfsDecides) {
  // Logind is running and could grant a lock, so the battery alone explains why none is held.
  startMock(logind_, "logind", "org.freedesktop.login1");
  fs::create_directories(root_ / "sysfs" / "BAT0");
  std::ofstream(root_ / "sysfs" / "BAT0" / "type") << "Battery\n";
  auto bus = RuntimePowerBus::system((root_ / "sysfs").string());
  EXPECT_EQ(bus->powerSourceType(), "Battery Power");
  RuntimePowerAssertion assertion(bus);
  assertion.setNeeded(true);
  EXPECT_FALSE(assertion.isHolding());
  // Zero, not -1, also shows that logind answered.
  EXPECT_EQ(inhibitors(), 0);
}

TEST_F(DbusMockPower, ThePortalsSuspendInhibitionIsHeldAndReleasedWithLogindsLock) {
  startMock(logind_, "logind", "org.freedesktop.login1");
  startMock(upower_, "upower", "org.freedesktop.UPower", "{\"OnBattery\": false}");
  startMock(portal_, TALVO_TEST_FIXTURES "/inhibit_portal.py", "org.freedesktop.portal.Desktop");
  auto bus = RuntimePowerBus::system((root_ / "no-sysfs").string());

  auto assertion = std::make_unique<RuntimePowerAssertion>(bus);
  assertion->setNeeded(true);
  EXPECT_TRUE(waitFor([&] { return inhibitors() == 1; }));
  // In the portal's interface 4 is the suspend flag; the idle flag, 8, would also keep the screen
  // from locking.
  EXPECT_EQ(portalInhibitions(), std::vector<unsigned>{4}) << "suspend only: the screen may still lock";

  setOnBattery(true);
  EXPECT_TRUE(waitFor([&] { return inhibitors() == 0 && portalInhibitions().empty(); })) << "released on battery";
  setOnBattery(false);
  EXPECT_TRUE(waitFor([&] { return portalInhibitions().size() == 1; })) << "taken again on AC";

  assertion->setNeeded(false);
  // Checked without polling, unlike logind's lock: the portal must have dropped the inhibition by
  // the time setNeeded(false) returns. Taking it again and discarding the assertion are held to
  // the same rule below.
  EXPECT_TRUE(portalInhibitions().empty());
  assertion->setNeeded(true);
  EXPECT_EQ(portalInhibitions().size(), 1u);
  assertion.reset();
  EXPECT_TRUE(portalInhibitions().empty()) << "released when discarded";
}

}  // namespace
}  // namespace talvo::runtime
