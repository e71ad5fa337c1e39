#pragma once
// The actions of one context, offered by its sidebar row (the actions button
// and the context menu): start, restart, stop, clear, clear without wrap-up,
// its activity or terminal, Claude sign-in, its voice, and copying the
// terminal's attach command. Stop and both clears ask first, in a
// window-modal confirmation. Every action ends with a refresh of the context
// list, whatever its result; failures show in the host result strip.
#include <functional>
#include <optional>
#include <string>

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include "TalvoMac/Host/HostCommand.h"

class QMenu;
class QWidget;

namespace talvo::kit {
class ContextPickerModel;
}

namespace talvo::mac {

class Clipboard;
class HostManager;

/// Performs the action, then refreshes the context list (also after a failure).
QCoro::Task<void> runContextAction(QPointer<HostManager> host, QPointer<kit::ContextPickerModel> contexts,
                                   ContextAction action);

/// The confirmation of a stop or clear: its title (the name as it is) and message.
QString confirmationTitle(const std::optional<ContextAction>& action);
QString confirmationMessage(const ContextAction& action);

class ContextActionsMenu : public QObject {
  Q_OBJECT
 public:
  struct Callbacks {
    /// "Show Activity": open the inspector for the context.
    std::function<void(const std::string&)> showActivity;
    /// "Sign in to Claude…": the settings on their runtime tab.
    std::function<void()> openRuntimeSettings;
  };

  /// `window` hosts the confirmation.
  ContextActionsMenu(HostManager& host, kit::ContextPickerModel& contexts, Clipboard& clipboard, QWidget* window,
                     Callbacks callbacks, QObject* parent = nullptr);
  ~ContextActionsMenu() override;

  /// Replaces the menu's items with the actions for `name`, read from the
  /// models as they are now.
  void fill(QMenu& menu, const std::string& name);
  /// Runs the action without asking (in the background).
  void run(ContextAction action);
  /// Asks before a stop or clear; confirming runs it, Cancel does nothing.
  void confirm(ContextAction action);

  /// The stop or clear waiting for an answer.
  const std::optional<ContextAction>& pendingAction() const { return pending_; }
  /// The confirmation while it is shown.
  QMessageBox* confirmation() const { return confirmation_; }

 Q_SIGNALS:
  void pendingActionChanged();

 private:
  void start(const std::string& name);
  void setVoice(const std::string& name, std::optional<std::string> voice);
  void copyAttachCommand(const std::string& name);
  void answered(QMessageBox* box, bool confirmed);

  HostManager& host_;
  kit::ContextPickerModel& contexts_;
  Clipboard& clipboard_;
  QPointer<QWidget> window_;
  Callbacks callbacks_;
  std::optional<ContextAction> pending_;
  QPointer<QMessageBox> confirmation_;
};

}  // namespace talvo::mac
