/*
 * Runs an update check as a coroutine and turns its outcome into one sentence for the user. The
 * four-argument perform does the work, while the short form supplies the app's shared checker, a
 * desktop opener and the system clock. For a download, opened() merges the opener's immediate
 * answer, its failure callback and a timer into one verdict, and a page that was not taken becomes
 * a thrown error.
 */
#include "TalvoMac/App/MacUpdateIntent.h"

#include <QCoreApplication>
#include <QFuture>
#include <QPointer>
#include <QPromise>

#include <QCoro/QCoroFuture>

#include "TalvoKit/Support/AsyncClock.h"

#include "TalvoMac/App/UpdateChecker.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoPlatform/UserFacingError.h"

namespace talvo::mac {

namespace MacUpdateActions {

std::string_view rawValue(MacUpdateAction action) {
  switch (action) {
    case MacUpdateAction::check: return "check";
    case MacUpdateAction::download: return "download";
  }
  return {};
}

// Matches exactly, so "Check" and the empty text both give nothing. Searching through rawValue
// keeps the two directions in step.
std::optional<MacUpdateAction> fromRawValue(std::string_view raw) {
  for (MacUpdateAction action : all) {
    if (rawValue(action) == raw) return action;
  }
  return std::nullopt;
}

QString displayName(MacUpdateAction action) {
  switch (action) {
    case MacUpdateAction::check: return QStringLiteral("Check for updates");
    case MacUpdateAction::download: return QStringLiteral("Download update");
  }
  return {};
}

}  // namespace MacUpdateActions

namespace MacUpdateIntent {

namespace {

/// Whether the opener took the page for good: false when it said so at once or
/// told of a failure within its window.
QCoro::Task<bool> opened(Opener& opener, const QUrl& page, kit::AsyncClock& clock) {
  // Held by shared_ptr because the callbacks may outlive the coroutine. The first settle wins, so
  // a failure reported after the window changes nothing and the promise finishes once.
  struct Verdict {
    QPromise<void> settled;
    bool done = false;
    bool failed = false;
    void settle(bool failure) {
      if (done) return;
      done = true;
      failed = failure;
      settled.finish();
    }
  };
  auto verdict = std::make_shared<Verdict>();
  verdict->settled.start();
  if (!opener.openUrl(page, [verdict] { verdict->settle(true); })) co_return false;
  const std::chrono::milliseconds window = opener.lateFailureWindow();
  if (window.count() > 0) {
    // With a window of 500 ms, a failure at 200 ms settles the verdict as failed and the timer is
    // then ignored; silence until 500 ms counts as success.
    clock.singleShot(window, QCoreApplication::instance(), [verdict] { verdict->settle(false); });
  } else {
    verdict->settle(false);
  }
  co_await verdict->settled.future();
  co_return !verdict->failed;
}

}  // namespace

QCoro::Task<QString> perform(MacUpdateAction action, UpdateChecker* checker, std::shared_ptr<Opener> opener,
                             std::shared_ptr<kit::AsyncClock> clock) {
  // The checker may be destroyed while the check is suspended, which a raw pointer would not show.
  const QPointer<UpdateChecker> watched(checker);
  const std::optional<QString> version = co_await checker->check();
  if (!version) co_return QStringLiteral("Talvo is up to date.");
  if (action == MacUpdateAction::download) {
    // A version came back, so the checker is still there.
    const QUrl download = watched ? watched->downloadURL() : QUrl();
    // Nothing took the page: no download started, and the user gets the address instead.
    if (!download.isEmpty()) {
      const bool tookIt = co_await opened(*opener, download, *clock);
      if (!tookIt) throw platform::UserFacingError(nothingOpenedSentence(download.toString()).toStdString());
    }
    co_return QStringLiteral("Downloading Talvo ") + *version +
        QStringLiteral(". Open the downloaded package to install the new version.");
  }
  co_return QStringLiteral("Talvo ") + *version + QStringLiteral(" is out.");
}

QCoro::Task<QString> perform(MacUpdateAction action) {
  static const auto opener = std::make_shared<DesktopOpener>();
  // The coroutine takes both shared pointers by value, so its frame keeps them alive across each
  // suspension.
  return perform(action, &UpdateChecker::shared(), opener, kit::AsyncClock::system());
}

}  // namespace MacUpdateIntent

}  // namespace talvo::mac
