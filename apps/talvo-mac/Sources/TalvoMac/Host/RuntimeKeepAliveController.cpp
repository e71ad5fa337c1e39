#include "TalvoMac/Host/RuntimeKeepAliveController.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include <QPointer>

#include "TalvoHostRuntime/Commands/RuntimeCommands.h"
#include "TalvoHostRuntime/Hosts/BundledRuntime.h"
#include "TalvoHostRuntime/Supervision/RuntimeKeepAliveConfiguration.h"
#include "TalvoHostRuntime/Supervision/RuntimeSupervisor.h"
#include "TalvoHostRuntime/Supervision/RuntimeSupervisorPolicy.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoMac/App/AppIdentity.h"
#include "TalvoMac/Host/RuntimeAgentRegistration.h"
#include "TalvoMac/Platform/BootClock.h"
#include "TalvoPlatform/Text.h"

namespace talvo::mac {

using runtime::RuntimeConnection;
using runtime::RuntimeKeepAliveConfiguration;

/// The idle-sleep inhibitor, shared with the worker jobs that decide it. Every
/// decision carries a ticket drawn on the GUI thread when it was asked for; an
/// older decision arriving after a newer one is dropped, so a cycle that ends
/// after stop() cannot take the inhibitor again.
class RuntimeKeepAlivePower {
 public:
  explicit RuntimeKeepAlivePower(std::shared_ptr<runtime::RuntimePowerBus> bus) : assertion_(std::move(bus)) {}

  std::uint64_t ticket() { return ++issued_; }
  void apply(std::uint64_t ticket, bool needed) {
    std::lock_guard lock(mutex_);
    if (retired_ || ticket <= applied_) return;
    applied_ = ticket;
    assertion_.setNeeded(needed);
  }
  /// The owner is gone: no decision applies any more.
  void retire() { retired_ = true; }
  bool isHolding() const { return assertion_.isHolding(); }

 private:
  std::atomic<std::uint64_t> issued_ = 0;
  std::atomic<bool> retired_ = false;
  std::mutex mutex_;
  std::uint64_t applied_ = 0;
  runtime::RuntimePowerAssertion assertion_;
};

namespace {

bool wantsToRun(const std::vector<runtime::RuntimeContext>& contexts) {
  return std::any_of(contexts.begin(), contexts.end(), [](const runtime::RuntimeContext& c) { return c.desiredRunning; });
}

QCoro::Task<void> applyPower(std::shared_ptr<RuntimeKeepAlivePower> power, std::uint64_t ticket,
                             std::function<bool()> decide) {
  // Jobs are built in their own statements: GCC 12 destroys a closure made
  // inside a co_await expression twice.
  const auto job = [power, ticket, decide](std::stop_token) { power->apply(ticket, decide()); };
  co_await onRuntimeWorker(job);
}

// Everything one cycle needs, copied for the worker.
struct CycleInput {
  RuntimeConnection connection;
  bool supervisionEnabled = false;
  runtime::RuntimeCommandPoll poll;
  runtime::RuntimeProgressSettle settle;
  RuntimeKeepAliveController::Pass pass;
  std::function<bool(const RuntimeConnection&)> allows;
  std::function<std::vector<runtime::RuntimeContext>(const RuntimeConnection&)> contexts;
  std::shared_ptr<RuntimeKeepAlivePower> power;
  std::uint64_t powerTicket = 0;
  std::shared_ptr<std::stop_source> loopStop;
  platform::TimePoint now;
  AsyncClock::Instant start;
  std::optional<AsyncClock::Instant> nextPass;
};

struct CycleResult {
  /// The start of the cycle that ran a pass, on the loop's monotonic clock.
  std::optional<AsyncClock::Instant> passBegan;
  /// The account's recovery switch, when the pass read the health report.
  std::optional<bool> accountRecovery;
};

// One cycle of the in-app loop, on the runtime worker. Failures of the poll,
// the listing and the pass are dropped; the next cycle tries again.
CycleResult runCycle(const CycleInput& in, std::stop_token job) {
  // The loop's own stop source (stop, standBy, a new configure) or the
  // worker's shutdown ends a poll or pass in progress at its next check.
  std::stop_source stopSource;
  const std::stop_callback onLoopStop(in.loopStop->get_token(), [&stopSource] { stopSource.request_stop(); });
  const std::stop_callback onJobStop(job, [&stopSource] { stopSource.request_stop(); });
  const std::stop_token stop = stopSource.get_token();
  const runtime::RuntimeKeepAliveCheck running = [stop] { return !stop.stop_requested(); };

  try {
    in.poll(in.connection, in.now, running, stop);
  } catch (const std::exception&) {
  }
  if (stop.stop_requested()) return {};
  try {
    in.settle(in.connection);
  } catch (const std::exception&) {
  }
  if (stop.stop_requested()) return {};

  bool needed = false;
  if (in.supervisionEnabled) {
    try {
      needed = wantsToRun(in.contexts(in.connection));
    } catch (const std::exception&) {
      return {};  // neither the inhibitor nor a pass this cycle
    }
  }
  in.power->apply(in.powerTicket, needed);
  if (!in.supervisionEnabled || stop.stop_requested()) return {};

  // Spacing is measured between cycle starts, on the loop's clock.
  if (in.nextPass && in.start < *in.nextPass) return {};
  const runtime::RuntimeKeepAliveCheck allowed = [stop, allows = in.allows, connection = in.connection] {
    return !stop.stop_requested() && allows(connection);
  };
  std::optional<bool> accountRecovery;
  try {
    accountRecovery = in.pass(in.connection, in.now, allowed, stop);
  } catch (const std::exception&) {
  }
  return CycleResult{in.start, accountRecovery};
}

}  // namespace

RuntimeKeepAliveController::RuntimeKeepAliveController(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), state_([this] { Q_EMIT changed(); }) {
  if (!options_.agent) {
    options_.agent = [](const std::string& runtime) { return std::make_shared<SystemdAgentService>(runtime); };
  }
  if (!options_.build) {
    options_.build = [version = AppIdentity::bundleVersion().toStdString()](const std::string& runtime) {
      return RuntimeAgentBuild::current(runtime, version);
    };
  }
  if (!options_.clock) options_.clock = BootClock::shared();
  if (!options_.powerBus) options_.powerBus = runtime::RuntimePowerBus::system();
  if (!options_.poll) options_.poll = runtime::RuntimeSupervisionLoop::livePoll;
  if (!options_.settle) {
    options_.settle = [](const RuntimeConnection& connection) {
      runtime::RuntimeSupervisionLoop::liveSettle(connection, platform::SystemClock::shared());
    };
  }
  if (!options_.pass) {
    options_.pass = [](const RuntimeConnection& connection, platform::TimePoint now,
                       const runtime::RuntimeKeepAliveCheck& isEnabled, std::stop_token stop) {
      std::optional<bool> accountRecovery;
      try {
        runtime::RuntimeSupervisor(connection).tick(now, isEnabled, std::move(stop), &accountRecovery);
      } catch (const std::exception&) {
        // A failed restart still read the switch; any other failure waits for the next pass.
      }
      return accountRecovery;
    };
  }
  if (!options_.allows) options_.allows = RuntimeKeepAliveConfiguration::allows;
  if (!options_.contexts) {
    options_.contexts = [](const RuntimeConnection& connection) {
      return runtime::BundledRuntime(connection).contexts();
    };
  }
  power_ = std::make_shared<RuntimeKeepAlivePower>(options_.powerBus);
}

RuntimeKeepAliveController::~RuntimeKeepAliveController() {
  if (loopStop_) loopStop_->request_stop();
  // A job still running holds the inhibitor until it ends; it applies nothing more.
  power_->retire();
}

QString RuntimeKeepAliveController::status() const {
  if (offForAccount_ && supervisionEnabled_) return QString::fromUtf8(RuntimeKeepAliveTexts::offForAccount);
  return status_;
}

bool RuntimeKeepAliveController::isHoldingPower() const { return power_->isHolding(); }

void RuntimeKeepAliveController::setPowerNeeded(bool needed) {
  const std::uint64_t ticket = power_->ticket();
  detach(this, [power = power_, ticket, needed] { return applyPower(power, ticket, [needed] { return needed; }); });
}

void RuntimeKeepAliveController::evaluatePower(const RuntimeConnection& connection, bool supervisionEnabled) {
  const std::uint64_t ticket = power_->ticket();
  std::function<bool()> decide = [connection, supervisionEnabled, contexts = options_.contexts] {
    if (!supervisionEnabled) return false;
    try {
      return wantsToRun(contexts(connection));
    } catch (const std::exception&) {
      return false;
    }
  };
  detach(this, [power = power_, ticket, decide] { return applyPower(power, ticket, decide); });
}

void RuntimeKeepAliveController::configure(const RuntimeConnection& connection, bool supervisionEnabled) {
  evaluatePower(connection, supervisionEnabled);
  if (connection_ == connection && supervisionEnabled_ == supervisionEnabled) {
    detach(this, [this] { return refreshStatus(); });
    return;
  }

  connection.save();
  runtime::RuntimeFiles::write(RuntimeKeepAliveConfiguration{supervisionEnabled, connection.file()},
                               RuntimeKeepAliveConfiguration::file(options_.home));
  if (connection_ != connection) state_.assign(offForAccount_, false);
  connection_ = connection;
  supervisionEnabled_ = supervisionEnabled;

  endLoop();
  loopStop_ = std::make_shared<std::stop_source>();
  detach(this, [this, connection, supervisionEnabled, ticket = loop_.current(), loopStop = loopStop_] {
    return runLoop(connection, supervisionEnabled, ticket, loopStop);
  });

  if (supervisionEnabled) {
    if (!registering_) {
      registering_ = true;
      registrationFailed_ = false;
      detach(this, [this, connection] { return runRegistration(connection); });
    }
  } else {
    // A registration still running finishes; it changes nothing with the switch off.
    state_.assign(status_, QString::fromUtf8(RuntimeKeepAliveTexts::off));
    state_.assign(requiresApproval_, false);
  }
  state_.publish();
}

void RuntimeKeepAliveController::endLoop() {
  if (loopStop_) loopStop_->request_stop();
  loopStop_.reset();
  loop_.next();  // wakes the loop's sleep
}

void RuntimeKeepAliveController::leave(const std::function<bool(const RuntimeKeepAliveConfiguration&)>& disable) {
  endLoop();
  connection_.reset();
  state_.assign(offForAccount_, false);
  supervisionEnabled_ = false;
  setPowerNeeded(false);
  try {
    const std::string file = RuntimeKeepAliveConfiguration::file(options_.home);
    auto configuration = runtime::RuntimeFiles::read<RuntimeKeepAliveConfiguration>(file);
    if (configuration.enabled && disable(configuration)) {
      configuration.enabled = false;
      runtime::RuntimeFiles::write(configuration, file);
    }
  } catch (const std::exception&) {
    // Missing or unreadable: the agent finds nothing to do either way.
  }
}

void RuntimeKeepAliveController::stop() { stop(std::string()); }

void RuntimeKeepAliveController::stop(const std::string& failure) {
  leave([](const RuntimeKeepAliveConfiguration&) { return true; });
  QString status = QString::fromUtf8(RuntimeKeepAliveTexts::off);
  if (!failure.empty()) status += QLatin1Char(' ') + QString::fromStdString(platform::asSentence(failure));
  state_.assign(status_, status);
  state_.assign(requiresApproval_, false);
  state_.publish();
}

void RuntimeKeepAliveController::standBy(const RuntimeConnection& connection) {
  // Another account's switch must not keep the agent working while this link is checked.
  leave([file = connection.file()](const RuntimeKeepAliveConfiguration& configuration) {
    return configuration.connectionFile != file;
  });
}

std::shared_ptr<AgentService> RuntimeKeepAliveController::agentFor(const RuntimeConnection& connection) const {
  return options_.agent(connection.helper());
}

QCoro::Task<void> RuntimeKeepAliveController::refreshStatus() {
  if (!connection_ || !supervisionEnabled_ || registering_ || registrationFailed_) co_return;
  const QPointer self(this);
  const RuntimeConnection asked = *connection_;
  // Reads overlap when systemctl is slow: only the newest one's answer shows.
  const Generation::Ticket ticket = statusReads_.next();
  const std::shared_ptr<AgentService> agent = agentFor(asked);
  const auto readStatus = [agent](std::stop_token) { return agent->status(); };
  const ServiceStatus status = co_await onRuntimeWorker(readStatus);
  if (!self || !statusReads_.isCurrent(ticket)) co_return;
  // A registration that began meanwhile reports for itself.
  if (connection_ != asked || !supervisionEnabled_ || registering_ || registrationFailed_) co_return;
  state_.assign(requiresApproval_, status == ServiceStatus::requiresApproval);
  if (status == ServiceStatus::enabled) state_.assign(status_, QString::fromUtf8(RuntimeKeepAliveTexts::staysOn));
  state_.publish();
}

QCoro::Task<void> RuntimeKeepAliveController::runRegistration(RuntimeConnection connection) {
  const QPointer self(this);
  if (!connection_ || !supervisionEnabled_) {
    registering_ = false;
    co_return;
  }
  const std::shared_ptr<AgentService> agent = agentFor(connection);
  std::exception_ptr failure;
  try {
    const auto fingerprint = [compute = options_.build, runtime = connection.helper()](std::stop_token) {
      return compute(runtime);
    };
    const RuntimeAgentBuild build = co_await onRuntimeWorker(fingerprint);
    if (!self) co_return;
    const std::string record = RuntimeAgentRegistration::recordFile(connection.home);
    co_await RuntimeAgentRegistration::ensureCurrent(agent, build, record);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (connection_ && supervisionEnabled_) {
    const auto readStatus = [agent](std::stop_token) { return agent->status(); };
    const ServiceStatus status = co_await onRuntimeWorker(readStatus);
    if (!self) co_return;
    if (connection_ && supervisionEnabled_) {
      state_.assign(requiresApproval_, status == ServiceStatus::requiresApproval);
      if (failure) {
        registrationFailed_ = true;
        state_.assign(status_, QString::fromUtf8(RuntimeKeepAliveTexts::registrationFailed) +
                                   QString::fromStdString(userSentence(failure)));
      } else if (status == ServiceStatus::enabled) {
        state_.assign(status_, QString::fromUtf8(RuntimeKeepAliveTexts::staysOn));
      } else {
        state_.assign(status_, QString::fromUtf8(RuntimeKeepAliveTexts::needsApproval));
      }
    }
  }
  registering_ = false;
  state_.publish();
}

QCoro::Task<void> RuntimeKeepAliveController::runLoop(RuntimeConnection connection, bool supervisionEnabled,
                                                      Generation::Ticket ticket,
                                                      std::shared_ptr<std::stop_source> loopStop) {
  const QPointer self(this);
  const std::shared_ptr<AsyncClock> clock = options_.clock;
  std::optional<AsyncClock::Instant> nextPass;
  while (ticket.isCurrent()) {
    CycleInput input{connection,
                     supervisionEnabled,
                     options_.poll,
                     options_.settle,
                     options_.pass,
                     options_.allows,
                     options_.contexts,
                     power_,
                     power_->ticket(),
                     loopStop,
                     clock->now(),
                     clock->monotonicNow(),
                     nextPass};
    const auto cycle = [input = std::move(input)](std::stop_token job) { return runCycle(input, job); };
    const CycleResult result = co_await onRuntimeWorker(cycle);
    if (!self || !ticket.isCurrent()) co_return;
    if (result.passBegan) nextPass = *result.passBegan + runtime::RuntimeSupervisorPolicy::interval;
    if (result.accountRecovery) {
      state_.assign(offForAccount_, !*result.accountRecovery);
      state_.publish();
    }
    // Cut short when the loop is ended; the loop then stops at its check.
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::RuntimeCommands::interval);
    co_await clock->sleep(interval, this, ticket);
    if (!self) co_return;
  }
}

}  // namespace talvo::mac
