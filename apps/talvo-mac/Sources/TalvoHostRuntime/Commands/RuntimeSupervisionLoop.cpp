/*
 * Runs the background supervision cycle and the single pass of the one-shot subcommand. Each cycle
 * reads the keep-alive file, the connection and its contexts, sets the sleep assertion from them,
 * then polls for commands, settles progress and, when due, runs a pass. The steps are replaceable
 * functions in the options, with live versions filled in by the constructor. A step that throws is
 * logged at debug level and does not keep the later ones from running. Between cycles only the
 * options, the assertion and the time of the next pass are kept.
 */
#include "TalvoHostRuntime/Commands/RuntimeSupervisionLoop.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "TalvoHostRuntime/Hosts/BundledRuntime.h"
#include "TalvoHostRuntime/Commands/RuntimeCommands.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/Commands/RuntimeSuperviseCommand.h"
#include "TalvoHostRuntime/Supervision/RuntimeKeepAliveConfiguration.h"
#include "TalvoHostRuntime/Supervision/RuntimeSupervisor.h"
#include "TalvoHostRuntime/Supervision/RuntimeSupervisorPolicy.h"
#include "TalvoPlatform/Log.h"

namespace talvo::runtime {

namespace {

const platform::Logger& logger() {
  static const platform::Logger instance("io.talvo", "supervise");
  return instance;
}

}  // namespace

void RuntimeSupervisionLoop::livePoll(const RuntimeConnection& connection, platform::TimePoint now,
                                      const RuntimeKeepAliveCheck& isEnabled, std::stop_token stop) {
  RuntimeCommands(BundledRuntime(connection)).poll(RuntimeMode::bundled, now, isEnabled, std::move(stop));
}

// If settling throws, the queued events are not posted in this cycle; the next one tries both
// again.
void RuntimeSupervisionLoop::liveSettle(const RuntimeConnection& connection, std::shared_ptr<platform::Clock> clock) {
  const BundledRuntime runtime(connection, nullptr, RuntimeProcess::liveRunner(), liveHTTPSend(), std::move(clock));
  runtime.settleWithdrawnPrompts();
  runtime.postQueuedProgress();
}

bool RuntimeSupervisionLoop::livePass(const RuntimeConnection& connection, platform::TimePoint now,
                                      const RuntimeKeepAliveCheck& isEnabled, std::stop_token stop) {
  return RuntimeSupervisor(connection).tick(now, isEnabled, std::move(stop));
}

// The defaults are filled in order: the settle function copies the clock pointer, and the
// assertion takes the power bus, so both must be set before they are used.
RuntimeSupervisionLoop::RuntimeSupervisionLoop(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = platform::SystemClock::shared();
  if (!options_.powerBus) options_.powerBus = RuntimePowerBus::system();
  if (!options_.poll) options_.poll = livePoll;
  if (!options_.settle) {
    options_.settle = [clock = options_.clock](const RuntimeConnection& connection) { liveSettle(connection, clock); };
  }
  if (!options_.pass) options_.pass = livePass;
  if (!options_.allows) options_.allows = RuntimeKeepAliveConfiguration::allows;
  assertion_ = std::make_unique<RuntimePowerAssertion>(options_.powerBus);
}

void RuntimeSupervisionLoop::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // The cycle comes before the sleep, so work starts at once, and the real period is the cycle's
    // own duration plus the interval.
    cycle(stop);
    // A stopped sleep is not an error: the loop ends at its next check.
    options_.clock->sleepFor(RuntimeCommands::interval, stop);
  }
}

void RuntimeSupervisionLoop::cycle(std::stop_token stop) {
  // Both files are read afresh every cycle, so the app's changes apply at the next one.
  RuntimeConnection connection;
  std::vector<RuntimeContext> contexts;
  try {
    const auto configuration =
        RuntimeFiles::read<RuntimeKeepAliveConfiguration>(RuntimeKeepAliveConfiguration::file(options_.home));
    // Switching keep-alive off releases the assertion within one cycle. The time of the next pass
    // stays as it was, so switching it on again does not bring a pass forward.
    if (!configuration.enabled) {
      assertion_->setNeeded(false);
      return;
    }
    connection = RuntimeFiles::read<RuntimeConnection>(configuration.connectionFile);
    contexts = BundledRuntime(connection).contexts();
  } catch (const std::exception&) {
    // A missing or unreadable file is treated like keep-alive being off, so the machine is not
    // kept awake on the strength of an earlier cycle's state.
    assertion_->setNeeded(false);
    return;
  }

  assertion_->setNeeded(
      std::any_of(contexts.begin(), contexts.end(), [](const RuntimeContext& c) { return c.desiredRunning; }));

  // Asked again by the steps while they work, so a change in keep-alive can stop a poll between
  // two commands. It refers to this cycle's local connection, so a step must not keep it after
  // returning.
  const RuntimeKeepAliveCheck isEnabled = [this, &connection] { return options_.allows(connection); };
  try {
    options_.poll(connection, options_.clock->now(), isEnabled, stop);
  } catch (const std::exception& failure) {
    logger().debug(std::string("Context command poll failed: ") + failure.what());
  }
  try {
    options_.settle(connection);
  } catch (const std::exception& failure) {
    logger().debug(std::string("Settling progress records failed: ") + failure.what());
  }

  // The first cycle finds no time set and runs a pass. With a 60-second interval and cycles
  // starting at 0, 21, 42 and 63 seconds, passes run at 0 and 63, and the next is due from 123.
  const platform::MonotonicPoint current = options_.clock->monotonicNow();
  if (nextPass_ && current < *nextPass_) return;
  // Set before the pass, so passes start at most once per interval whatever they take.
  nextPass_ = current + RuntimeSupervisorPolicy::interval;
  // A pass that throws has already used up its turn and is tried again only after a full interval.
  // Its return value matters only to the one-shot command.
  try {
    options_.pass(connection, options_.clock->now(), isEnabled, stop);
  } catch (const std::exception& failure) {
    logger().debug(std::string("Supervision pass failed: ") + failure.what());
  }
}

std::string superviseOnce(const std::function<bool()>& pass) {
  return std::string(pass() ? RuntimeSupervisionTexts::supervised : RuntimeSupervisionTexts::nothingToDo);
}

}  // namespace talvo::runtime

namespace talvo::runtime::RuntimeSuperviseCommand {

// Empty options make the constructor choose the live steps and the current user's keep-alive file.
void loop(std::stop_token stop) { RuntimeSupervisionLoop(RuntimeSupervisionLoop::Options{}).run(std::move(stop)); }

// The supervisor gets a shared copy of the runtime rather than the caller's object. No exception
// is caught here, unlike in the loop, so the command line can report it.
std::string once(BundledRuntime& runtime) {
  return superviseOnce([&] { return RuntimeSupervisor(std::make_shared<const BundledRuntime>(runtime)).tick(); });
}

}  // namespace talvo::runtime::RuntimeSuperviseCommand
