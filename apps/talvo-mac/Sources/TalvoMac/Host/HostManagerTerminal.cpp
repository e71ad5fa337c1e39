// The terminal on a context, Claude Code's installation and the app's events.
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

#include "TalvoHostRuntime/System/RuntimeEvents.h"
#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoMac/Host/HostError.h"
#include "TalvoMac/Host/HostManager.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMac/Platform/TerminalLauncher.h"

namespace talvo::mac {

using runtime::RuntimeHostKind;
using runtime::RuntimeMode;

namespace {

/// Fire and forget: the answer, its status and any error are of no interest,
/// only that there was one.
QCoro::Task<void> postEvent(QPointer<QNetworkAccessManager> network, QNetworkRequest request, QByteArray body,
                            std::function<void()> answered) {
  // With the network manager already gone nothing is sent, and answered is not called either.
  if (!network) co_return;
  QNetworkReply* reply = network->post(request, body);
  // The reply can be destroyed during the wait, for instance together with its network manager, so
  // it is watched rather than trusted to be there for deleteLater.
  const QPointer<QNetworkReply> guard(reply);
  co_await awaitReply(reply);
  if (guard) guard->deleteLater();
  answered();
}

}  // namespace

// In bundled mode the in-process runtime makes the line; in the other modes HostCommand builds it
// from the name alone.
std::string HostManager::attachCommand(const std::string& name) const {
  if (mode_ == RuntimeMode::bundled) return bundledRuntime()->attachCommand(name);
  return HostCommand::attachCommand(name);
}

// Returns the sentence to show the user and throws HostError with one when nothing could be
// opened. A headless context gets its log file opened; the others get a terminal. context() gives
// nothing on a failure, so a context that cannot be read also takes the terminal path.
std::string HostManager::show(const HostRuntime& runtime, const std::string& name) {
  const auto stored = runtime.context(name);
  if (stored && stored->host == RuntimeHostKind::headless) {
    const std::filesystem::path log = stored->headlessLog(runtime.connection());
    std::error_code error;
    // The error_code overload keeps a failed check from throwing; it then counts as a missing log.
    if (!std::filesystem::exists(log, error)) throw HostError(name + " has not written a log yet.");
    const std::string opened = "Opened " + name + "'s log.";
    const std::string nothing = "No program could open " + name + "'s log at " + log.string() + ".";
    // The desktop's opener may give up after the log was reported open: the claim gives way to why.
    const auto gaveUp = [self = QPointer(this), opened, nothing] {
      if (!self) return;
      auto batch = self->state_.batch();
      // Only this call's own message is withdrawn. If another action has replaced it in the
      // meantime, that newer text stays, while the error is still shown.
      if (self->lastOutput_ == opened) self->assignShown(self->lastOutput_, std::optional<std::string>());
      self->assignShown(self->lastError_, std::optional<std::string>(nothing));
    };
    if (options_.opener->openFile(log, gaveUp)) return opened;
    throw HostError(nothing);
  }
  const std::string line = runtime.attachCommand(name);
  const HostEnvironment environment = HostTools::commandEnvironment(options_.environment(), "/usr/bin:/bin");
  try {
    options_.terminal->launch(line, home_, environment);
  } catch (...) {
    // Whatever the launcher throws reaches the caller as a HostError that carries a readable
    // sentence.
    throw HostError(userSentence(std::current_exception()));
  }
  return "Opened " + name + "'s session.";
}

// Downloads the installer script, runs it on the runtime worker and then looks the tools up again.
// The manager may be destroyed at any co_await, so self is checked after each one before a member
// is touched.
QCoro::Task<void> HostManager::installClaude() {
  if (isRunning_ || isResolving_) co_return;
  const QPointer self(this);
  {
    auto batch = state_.batch();
    begin();
    assignShown(lastOutput_, std::optional<std::string>(HostManagerTexts::installing));
  }

  // The catch block below writes only to this local, because the manager may be gone when the
  // exception arrives; lastError_ is set after the check of self.
  std::optional<std::string> failure;
  try {
    const QByteArray script = co_await ClaudeInstaller::download(*options_.installer);
    if (!self) co_return;
    const runtime::RuntimeEnvironment environment = vendorEnvironment(home_ + "/.local/bin/claude");
    // The job holds copies of the script, home and environment, so the worker never reaches into
    // the manager.
    auto job = [script, home = home_, environment](std::stop_token stop) {
      return ClaudeInstaller::run(script, home, environment, stop);
    };
    const runtime::RuntimeResult result = co_await onRuntimeWorker(std::move(job));
    // A failed script joins the same path as a failed download: it is thrown here and becomes a
    // sentence in the catch below.
    if (result.status != 0) throw HostError(HostManagerTexts::installFailed + result.output);
  } catch (...) {
    failure = userSentence(std::current_exception());
  }
  if (!self) co_return;

  {
    auto batch = state_.batch();
    if (failure) {
      assignShown(lastError_, failure);
    } else {
      assignShown(lastOutput_, std::optional<std::string>(HostManagerTexts::installed));
    }
    state_.assign(isRunning_, false);
  }
  // The new claude is found by a fresh look-up, which clears lastError when it succeeds.
  const std::optional<std::string> remembered = lastError_;
  co_await resolveTools(true);
  if (!self) co_return;
  if (remembered) {
    // Without this an install failure would vanish as soon as the look-up succeeded.
    assignShown(lastError_, remembered);
    state_.publish();
  }
}

// Posts one event as a best effort. Incomplete credentials, no usable base address or an exception
// while the request is built all end it silently, and reported() is then not emitted.
void HostManager::report(const platform::Json& body) {
  if (!credentials_ || !credentials_->isComplete()) return;
  // No token travels in the clear: https, or http to this computer.
  const auto base = credentials_->tokenBaseURL();
  if (!base) return;
  QByteArray bytes;
  QNetworkRequest request;
  try {
    bytes = QByteArray::fromStdString(body.dump());
    request.setUrl(kit::TalvoBackend::joinURL(*base, runtime::RuntimeEvents::path));
    kit::TalvoBackend::apply(kit::TalvoBackend::betaAuthHeaders(credentials_->userID, credentials_->token), request);
  } catch (...) {
    return;
  }
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  // In milliseconds: a transfer that stalls for ten seconds is aborted, which also ends the wait
  // in postEvent.
  request.setTransferTimeout(10000);
  // The headers stay with this origin.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QPointer<QNetworkAccessManager> network(options_.network);
  std::function<void()> answered = [self = QPointer(this)] {
    if (self) Q_EMIT self->reported();
  };
  // The lambda and the coroutine's parameters are all copies, so the post outlives this call's
  // locals.
  detach(this, [network, request, bytes, answered] { return postEvent(network, request, bytes, answered); });
}

}  // namespace talvo::mac
