#pragma once
// The setup window's content: the sidebar of the five steps, the detail
// column with the shown step's heading and elements, and "Skip for now" or
// "Close" at the top right. Drawn from a snapshot of values; the only state
// of its own is which step the user picked and the two title-bar insets.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/Setup/SetupActions.h"
#include "TalvoMac/Setup/SetupState.h"

class QListWidget;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace talvo::mac {

class ClaudeAccountModel;
class Defaults;
class LoginItem;
class Opener;

/// What the content shows, read from the app's models.
struct SetupContentValues {
  /// Absent until the setup model's first refresh.
  std::optional<SetupState> state;
  /// The linked account's user ID while a session exists.
  std::optional<std::string> linkedAccount;
  bool checkingSession = false;
  /// The default context's health label; absent without a session or a row.
  std::optional<std::string> talvoHealth;
  bool startingAgent = false;
  std::optional<std::string> agentError;
  std::optional<std::string> keepRunningError;
  /// The last "Restart Talvo" from this window failed with this sentence.
  std::optional<std::string> restartError;
  // Of the host model.
  runtime::RuntimeMode mode = runtime::RuntimeMode::bundled;
  bool hostRunning = false;
  bool hostResolving = false;
  std::optional<std::string> hostOutput;
  bool keepAliveEnabled = false;
  /// The keep-alive controller's status line.
  QString keepAliveStatus;
  /// No user service manager: the background agent cannot be registered.
  bool backgroundUnavailable = false;

  bool operator==(const SetupContentValues&) const = default;
};

/// What the steps reach outside their values.
struct SetupContentServices {
  /// Handed to the Claude step's account view; must outlive the content.
  ClaudeAccountModel* account = nullptr;
  Opener* opener = nullptr;
  /// The app's login item: "Open startup applications…" shows its place.
  LoginItem* loginItem = nullptr;
  /// Where the charter lives.
  Defaults* defaults = nullptr;
  std::shared_ptr<kit::AsyncClock> clock;
  /// A text as a QR code image; a null image when it cannot be made.
  std::function<QImage(const QString&)> qrImage;
  /// This computer's name, as the link step shows it.
  QString hostname;
  /// The host model whose commands' results other views say too (Settings,
  /// the command strips): a failed start or restart is said by one of them.
  const void* hostNews = nullptr;
};

class SetupContent : public QWidget {
  Q_OBJECT

 public:
  static constexpr int sidebarMinimum = 220;
  static constexpr int sidebarDefault = 240;
  static constexpr int sidebarMaximum = 300;
  static constexpr int detailMaximum = 640;

  /// The step shown: the picked one, else the current one, else the last.
  static SetupStep shownStep(const std::optional<SetupStep>& selection, const std::optional<SetupState>& state);
  /// The picked step after the current step moved from `old` to `now`: it
  /// follows while the user has not picked another step.
  static std::optional<SetupStep> followCurrent(const std::optional<SetupStep>& selection,
                                                const std::optional<SetupStep>& old,
                                                const std::optional<SetupStep>& now);

  /// `pairing` is the link step's pairing screen; the content takes it.
  SetupContent(SetupActions actions, SetupContentServices services, QWidget* pairing, QWidget* parent = nullptr);
  ~SetupContent() override;

  const SetupContentValues& values() const { return values_; }
  void setValues(SetupContentValues values);
  /// The try-it step's permission card (the content takes it); null without a session.
  void setPermission(QWidget* permission);

  std::optional<SetupStep> selection() const { return selection_; }
  SetupStep shownStep() const { return shownStep(selection_, values_.state); }
  /// As a click on the step's sidebar row.
  void select(SetupStep step);

  /// The steps' list and the shown step's elements (for tests).
  QListWidget* sidebar() const { return list_; }
  QWidget* detail() const { return detail_; }
  QPushButton* toolbarButton() const { return toolbarButton_; }

 protected:
  /// Return and Enter press the default button ("Close") when one is shown.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void refresh();
  void refreshSidebar();
  void rebuildDetail();
  QString detailSignature() const;
  /// Says each failure that came with the values and shows in the step.
  void sayNewFailures(const SetupContentValues& before);
  SetupStepStatus status(SetupStep step) const;
  void park(QWidget* widget);
  /// Puts a parked widget into the step being built, after what the step built so far.
  void unpark(QWidget* widget, QVBoxLayout* stack);

  void linkStep(QVBoxLayout* stack);
  void claudeStep(QVBoxLayout* stack);
  void agentStep(QVBoxLayout* stack, const SetupState& state);
  void keepRunningStep(QVBoxLayout* stack, const SetupState& state);
  /// The keep-running step's one line on recovery, when it has one.
  std::optional<QString> recoveryLine(const SetupState& state) const;
  void tryItStep(QVBoxLayout* stack, const SetupState& state);

  SetupActions actions_;
  SetupContentServices services_;
  SetupContentValues values_;
  std::optional<SetupStep> selection_;
  int sidebarInset_ = 0;
  int detailInset_ = 0;

  QPointer<QWidget> pairing_;
  QPointer<QWidget> permission_;
  /// Counts the permission cards given, so the try-it step takes a new one.
  int permissionSerial_ = 0;
  QWidget* parking_ = nullptr;

  QWidget* sidebarColumn_ = nullptr;
  QListWidget* list_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* stackHolder_ = nullptr;
  QPointer<QWidget> detail_;
  QString detailSignature_;
  QPushButton* toolbarButton_ = nullptr;
  QPointer<QPushButton> defaultButton_;
  bool updatingSidebar_ = false;
  /// The control that had the keyboard when it greyed or went with the work
  /// it started, and the line of the step that holds the keyboard meanwhile.
  QString lentFrom_;
  QPointer<QWidget> lentTo_;
};

}  // namespace talvo::mac
