#pragma once
// The update action the desktop's shortcuts and the command line reach:
// check for an update, or open the download page of a newer version.
#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include <QString>

#include <QCoro/QCoroTask>

namespace talvo::mac {

class Opener;
class UpdateChecker;
}  // namespace talvo::mac

namespace talvo::kit {
class AsyncClock;
}  // namespace talvo::kit

namespace talvo::mac {

enum class MacUpdateAction { check, download };

namespace MacUpdateActions {
inline constexpr std::array<MacUpdateAction, 2> all{MacUpdateAction::check, MacUpdateAction::download};
inline constexpr std::string_view typeDisplayName = "Talvo update action";
/// "check", "download".
std::string_view rawValue(MacUpdateAction action);
std::optional<MacUpdateAction> fromRawValue(std::string_view raw);
/// "Check for updates", "Download update".
QString displayName(MacUpdateAction action);
}  // namespace MacUpdateActions

namespace MacUpdateIntent {

inline constexpr std::string_view title = "Talvo update";
inline constexpr std::string_view actionTitle = "Action";

/// Checks (which also updates the banner) and answers with the dialog; for
/// download, a newer version's page opens in the browser, and the answer waits
/// on `clock` for the opener's verdict: a page nothing opened throws the
/// sentence with its address. Throws what the check throws. Never raises a window.
QCoro::Task<QString> perform(MacUpdateAction action, UpdateChecker* checker, std::shared_ptr<Opener> opener,
                             std::shared_ptr<kit::AsyncClock> clock);
/// The app's shared checker and the desktop's opener.
QCoro::Task<QString> perform(MacUpdateAction action);

}  // namespace MacUpdateIntent

}  // namespace talvo::mac
