#pragma once
// The Runtime tab: run mode, Claude Code, keep running with its status,
// skip-permissions behind a confirmation, and the host of new contexts.
// Every change goes straight to the host model.
#include <functional>
#include <memory>
#include <optional>

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/Setup/ParkedFocus.h"

class QCheckBox;
class QComboBox;
class QVBoxLayout;

namespace talvo::kit {
class FormSection;
}

namespace talvo::mac {

class ClaudeAccountModel;
class HostManager;
class InlineNotice;
class Opener;
class RuntimeKeepAliveController;
class TalvoLabel;

/// The status block under the keep-running switch: the controller's status,
/// the sleep note and, while the agent waits for approval, the allow button.
class RuntimeKeepAliveStatus final : public QWidget {
  Q_OBJECT

 public:
  /// `openSettings` opens the place where the user allows background items.
  RuntimeKeepAliveStatus(RuntimeKeepAliveController& controller, std::function<void()> openSettings,
                         QWidget* parent = nullptr);

  static constexpr const char* sleepNote =
      "Keeping contexts running prevents idle system sleep on AC power. Battery sleep and closing the lid are "
      "unchanged.";

 private:
  void update();

  RuntimeKeepAliveController& controller_;
  TalvoLabel* status_;
  QWidget* allow_;
};

/// While a start or restart waits on a Claude sign-in, the Claude Code
/// section shows that command's sign-in in place of the account rows, and it
/// alone stays operable: the rest of the tab waits for the command.
class RuntimeSettingsView final : public QWidget {
  Q_OBJECT

 public:
  struct Services {
    Opener* opener = nullptr;
    /// Opens the place where background items are allowed.
    std::function<void()> openLoginSettings;
    std::shared_ptr<kit::AsyncClock> clock;
  };

  /// `host` and `account` must outlive the view.
  RuntimeSettingsView(HostManager& host, ClaudeAccountModel& account, Services services, QWidget* parent = nullptr);

  /// The skip-permissions confirmation while it is open.
  QMessageBox* confirmation() const { return confirmation_; }
  /// The sections shown, top to bottom.
  QList<kit::FormSection*> sections() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void buildSections();
  void update();
  void confirmSkipPermissions();

  HostManager& host_;
  ClaudeAccountModel& account_;
  Services services_;
  runtime::RuntimeMode shownMode_;
  QWidget* controls_;
  ParkedFocus parkedFocus_;
  QVBoxLayout* sectionsLayout_;
  kit::FormSection* runtime_ = nullptr;
  QPointer<kit::FormSection> claude_;
  /// Hidden while a command's sign-in takes its place.
  QPointer<QWidget> accountView_;
  QComboBox* modePicker_ = nullptr;
  QPointer<QCheckBox> keepRunning_;
  QPointer<QCheckBox> skipPermissions_;
  QPointer<InlineNotice> bypassNotice_;
  QPointer<QComboBox> hostPicker_;
  QPointer<QMessageBox> confirmation_;
};

}  // namespace talvo::mac
