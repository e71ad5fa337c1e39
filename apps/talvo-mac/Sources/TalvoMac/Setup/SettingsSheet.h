#pragma once
// The settings sheet: General, Runtime, Usage and Account tabs over a form,
// the running-command and notice lines, and Cancel / Save. It edits two
// drafts (the account link and the repository path) that only Save applies;
// the login item and the Runtime tab's controls change at once, and a line
// over the footer says so on their tabs.
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QString>

#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/App/Credentials.h"
#include "TalvoMac/Platform/ServiceStatus.h"
#include "TalvoMac/Setup/ParkedFocus.h"
#include "TalvoMac/Style/SharedSpeaker.h"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QPushButton;
class QScrollArea;
class QVariantAnimation;
class QVBoxLayout;

namespace talvo::mac {

class AppModel;
class ClaudeAccountModel;
class HostManager;
class InlineNotice;
class LoginItem;
class Opener;
class TalvoLabel;

/// What the settings sheet reaches outside the app's models; live ones when left empty.
struct SettingsSheetServices {
  /// The app's own entry at login (the autostart entry of this executable).
  LoginItem* loginItem = nullptr;
  Opener* opener = nullptr;
  /// The Usage tab's session (the kit's shared one).
  QNetworkAccessManager* network = nullptr;
  /// Now, for the account rows and the usage rows (BootClock).
  std::shared_ptr<kit::AsyncClock> clock;
  /// The app model, whose account change in flight (a save or an unlink from any sheet)
  /// holds Save and Unlink back; none in tests of the sheet alone.
  AppModel* app = nullptr;
};

class SettingsSheet final : public QDialog {
  Q_OBJECT

 public:
  enum class Tab { general, runtime, usage, account };
  static constexpr std::array<Tab, 4> allTabs{Tab::general, Tab::runtime, Tab::usage, Tab::account};
  /// "General", "Runtime", "Usage", "Account".
  static QString title(Tab tab);
  static QString symbol(Tab tab);

  /// Forgets this computer on the backend and clears the link; throws a user-facing error.
  using Unlink = std::function<QCoro::Task<void>()>;
  /// Stores the account link; throws a user-facing error.
  using Save = std::function<QCoro::Task<void>(Credentials)>;

  static constexpr int sheetWidth = 620;
  static constexpr int tallHeight = 680;
  static constexpr int shortHeight = 480;
  static constexpr std::chrono::milliseconds resizeDuration{200};

  using Services = SettingsSheetServices;


  /// `host` and `account` must outlive the sheet. Open it with open(), never exec().
  SettingsSheet(Tab tab, HostManager* host, ClaudeAccountModel* account, Credentials originalCredentials,
                Unlink onUnlink, Save onSave, Services services = {}, QWidget* parent = nullptr);
  ~SettingsSheet() override;

  Tab tab() const { return tab_; }
  /// Selects a tab (as the tab picker does) and rebuilds its content.
  void setTab(Tab tab);

  const Credentials& originalCredentials() const { return originalCredentials_; }
  const Credentials& draft() const { return draft_; }
  /// The draft with each field trimmed of white space and newlines.
  Credentials trimmed() const;
  const std::string& repoRoot() const { return repoRoot_; }
  ServiceStatus loginStatus() const { return loginStatus_; }
  bool savingLoginItem() const { return savingLoginItem_; }
  const std::optional<std::string>& settingsError() const { return settingsError_; }
  /// The sheet's error, else the host's: what the notice line shows.
  std::optional<std::string> noticeText() const;
  /// The host's error in the sheet's words: a sign-in's end points at its button here.
  std::optional<std::string> hostError() const;
  /// The Runtime tab in the Bundled mode, with its Claude Code section.
  bool showsClaudeCode() const;
  /// 620 wide; 680 high on the Runtime tab in the Bundled mode, 480 otherwise.
  QSize targetSize() const;
  /// Moves the sheet up when it reaches past the bottom of the screen's usable area.
  void keepOnScreen();
  bool canSave() const;
  /// A save or an unlink is in flight, from this sheet or any other.
  bool changingAccount() const;

  /// Applies the repository path (developer mode) and the account link;
  /// closes once the link is stored, shows the error otherwise.
  QCoro::Task<void> save();
  /// Registers (true) or unregisters the login item, then reads its status again.
  void setLoginItem(bool enabled);
  /// Shows the login item's place; the notice line says when nothing showed it.
  void openLoginSettings();
  /// Runs onUnlink; closes on success, shows the error otherwise.
  QCoro::Task<void> unlink();
  /// Reads the login item's status again (the app became active).
  void readLoginStatus();

  /// The selected tab's content (rebuilt on every selection).
  QWidget* content() const { return content_; }

 protected:
  /// Tab follows what is seen, top to bottom: the tabs, the form, the footer,
  /// whatever order the form's controls were made in.
  bool focusNextPrevChild(bool next) override;

 private:
  void buildChrome(QVBoxLayout* layout);
  void rebuildContent();
  QWidget* buildGeneralTab();
  QWidget* buildAccountTab();
  QWidget* buildRuntimeTab();
  QWidget* buildUsageTab();
  QWidget* buildRepositorySection();
  /// Everything that follows the host model and the sheet's state.
  void refresh();
  void refreshGeneral();
  void refreshRepository();
  /// Says a context command's result as it comes, as the window's strips do,
  /// while the user is here.
  void sayHostResult();
  void applySize(bool animated);
  void fail(std::string message);
  LoginItem& loginItem() const;
  Opener& opener() const;

  Tab tab_;
  HostManager* host_;
  ClaudeAccountModel* account_;
  Credentials originalCredentials_;
  Unlink onUnlink_;
  Save onSave_;
  Services services_;
  std::unique_ptr<LoginItem> ownLoginItem_;
  std::unique_ptr<Opener> ownOpener_;

  Credentials draft_;
  std::string repoRoot_;
  ServiceStatus loginStatus_ = ServiceStatus::notRegistered;
  bool savingLoginItem_ = false;
  /// A Save waits for the account link to be stored.
  bool savingLink_ = false;
  /// An Unlink waits for the backend.
  bool unlinking_ = false;
  std::optional<std::string> settingsError_;
  /// The command result last shown (as the strips show one); empty while none is.
  QString hostResult_;
  // The window's and the tray panel's strips say a result too: one says it, here while the user is here.
  SharedSpeaker hostVoice_{this, host_};

  QButtonGroup* tabs_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QPointer<QWidget> content_;
  QWidget* runningLine_ = nullptr;
  QPointer<QPushButton> unlink_;
  QPointer<QWidget> linkedSection_;
  TalvoLabel* runningText_ = nullptr;
  QWidget* noticeLine_ = nullptr;
  InlineNotice* notice_ = nullptr;
  QWidget* atOnceLine_ = nullptr;
  TalvoLabel* atOnce_ = nullptr;
  QPushButton* rescan_ = nullptr;
  ParkedFocus rescanFocus_;  // Rescan tools keeps the keyboard through its own lookup
  QPushButton* cancel_ = nullptr;
  QPushButton* save_ = nullptr;
  QVariantAnimation* resize_ = nullptr;

  // Controls of the current tab; gone when another tab is shown.
  QPointer<QCheckBox> loginToggle_;
  QPointer<QPushButton> allowLogin_;
  QPointer<QWidget> repository_;
  QPointer<QLabel> missingTools_;
};

}  // namespace talvo::mac
