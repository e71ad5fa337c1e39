#pragma once
// The form that starts a new context on this computer. Which fields show
// depends on the run mode: a directory and a provider in the developer mode, a
// voice in the Bundled mode. Start hands the values to the host manager as
// typed; after a good start the new context gets the chosen voice, the
// presenter hears of it and the sheet closes. A failure stays in the form.
// A start that waits on a Claude sign-in shows it under the form: its code
// field and Cancel, with Escape ending the sign-in, and the close box and the
// sheet's Cancel ending it and then the sheet. Another command (a restart
// from the tray) keeps the form waiting but is not the sheet's: its sign-in,
// its result and its end are shown where it was asked for.
#include <functional>
#include <optional>
#include <string>

#include <QDialog>
#include <QPointer>

#include <QCoro/QCoroTask>

#include "TalvoMac/Host/HostCommand.h"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace talvo::kit {
class ActivityIndicator;
class ContextPickerModel;
class FormSection;
}  // namespace talvo::kit

namespace talvo::mac {

class CommandSignInView;
class HostManager;
class InlineNotice;
class TalvoLabel;

class StartContextSheet : public QDialog {
  Q_OBJECT
 public:
  static constexpr QSize fixedSize{560, 660};

  StartContextSheet(HostManager& host, kit::ContextPickerModel& contexts, std::function<void()> onStarted,
                    QWidget* parent = nullptr);

  const ContextStartOptions& options() const { return options_; }
  /// The chosen voice's ID; empty for "Choose automatically".
  const std::string& voice() const { return voice_; }
  /// A name (and, in the developer mode, a directory); spaces count.
  bool canStart() const;

  QLineEdit* nameField() const { return name_; }
  QLineEdit* directoryField() const { return directory_; }
  QComboBox* providerPicker() const { return provider_; }
  QComboBox* voicePicker() const { return voicePicker_; }
  QLineEdit* modelField() const { return model_; }
  QLineEdit* effortField() const { return effort_; }
  QPlainTextEdit* charterField() const { return charter_; }
  QPushButton* startButton() const { return start_; }
  QPushButton* cancelButton() const { return cancel_; }
  InlineNotice* errorNotice() const { return notice_; }
  kit::ActivityIndicator* spinner() const { return spinner_; }
  /// "Talvo is finishing another command." while one keeps the form waiting;
  /// what it waits for when that is the user's sign-in.
  TalvoLabel* otherCommandNote() const { return otherCommand_; }
  CommandSignInView* signIn() const { return signIn_; }

 public Q_SLOTS:
  /// Refused while a command runs.
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void refresh();
  void returnFocus();
  /// The command running is this sheet's start.
  bool ownCommand() const;
  /// Cancels the sign-in this sheet's running start waits on; whether there was one.
  bool endSignIn();
  /// The close box and Cancel: the sheet goes, once its own start has ended.
  void leave();
  void fillVoices();
  void fitCharter();
  QCoro::Task<void> startContext();

  HostManager& host_;
  kit::ContextPickerModel& contexts_;
  std::function<void()> onStarted_;
  ContextStartOptions options_;
  std::string voice_;

  QWidget* content_;
  QWidget* directoryRow_;
  QWidget* providerRow_;
  kit::FormSection* identity_;
  TalvoLabel* modeFooter_;
  QLineEdit* name_;
  QLineEdit* directory_;
  QComboBox* provider_;
  QComboBox* voicePicker_;
  QLineEdit* model_;
  QLineEdit* effort_;
  QPlainTextEdit* charter_;
  InlineNotice* notice_;
  QWidget* noticeRow_;
  kit::ActivityIndicator* spinner_;
  TalvoLabel* otherCommand_;
  QPushButton* cancel_;
  QPushButton* start_;
  CommandSignInView* signIn_;
  QPointer<QWidget> focusBeforeStart_;
  /// The context of this sheet's start while it is asked for.
  std::optional<std::string> ownStart_;
  /// Another command ran since this sheet's last start: the host's error is its.
  bool othersResult_ = false;
  bool wasBusy_ = false;
  bool closeWhenEnded_ = false;
};

}  // namespace talvo::mac
