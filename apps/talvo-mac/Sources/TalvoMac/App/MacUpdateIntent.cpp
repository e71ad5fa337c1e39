#include "TalvoMac/App/MacUpdateIntent.h"

#include <QPointer>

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

QCoro::Task<QString> perform(MacUpdateAction action, UpdateChecker* checker, std::shared_ptr<Opener> opener) {
  const QPointer<UpdateChecker> watched(checker);
  const std::optional<QString> version = co_await checker->check();
  if (!version) co_return QStringLiteral("Talvo is up to date.");
  if (action == MacUpdateAction::download) {
    // A version came back, so the checker is still there.
    if (watched) {
      const QUrl download = watched->downloadURL();
      // Nothing took the page: no download started, and the user gets the address instead.
      if (!opener->openUrl(download)) {
        throw platform::UserFacingError(nothingOpenedSentence(download.toString()).toStdString());
      }
    }
    co_return QStringLiteral("Downloading Talvo ") + *version +
        QStringLiteral(". Open the downloaded package to install the new version.");
  }
  co_return QStringLiteral("Talvo ") + *version + QStringLiteral(" is out.");
}

QCoro::Task<QString> perform(MacUpdateAction action) {
  static const auto opener = std::make_shared<DesktopOpener>();
  return perform(action, &UpdateChecker::shared(), opener);
}

}  // namespace MacUpdateIntent

}  // namespace talvo::mac
