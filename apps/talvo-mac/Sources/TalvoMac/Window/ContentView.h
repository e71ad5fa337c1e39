#pragma once
// The main window's content. ContentView owns the settings sheet, resolves
// the tools whenever it comes on screen and runs the launch task (refresh the
// session, then let the setup guide decide whether to show itself), keyed by
// the session object and the checking flag. ContentRoot picks the screen:
// the setup guide, the linked session, the pairing screen or "Checking your
// session…", the last three over the host result strip. SessionContent is
// the linked session's split view with the hot-key notice above it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include "TalvoKit/Support/Generation.h"
#include "TalvoMac/Setup/SettingsSheet.h"
#include "TalvoMac/Window/MainSplitView.h"
#include "TalvoMac/Voice/GlobalHotKey.h"

class QBoxLayout;
class QStackedLayout;

namespace talvo::mac {

class AppModel;
class HostManager;
class HostResultView;
class InlineNotice;
class Session;

namespace ContentTexts {
inline constexpr const char* checking = "Checking your session…";
inline constexpr const char* hotKeyTaken =
    "Control–Alt–Space is already in use. Record from the window or menu bar.";
inline constexpr const char* hotKeyUnsupported =
    "Control–Alt–Space is not available on this desktop. Record from the window or menu bar.";
}  // namespace ContentTexts

/// The seams of the window's content; live ones when left empty.
struct ContentServices {
  SettingsSheet::Services settings;
  MainSplitView::Services split;
};

/// The hot-key notice for a session's problem; empty while the key is had.
QString hotKeyNoticeText(bool unavailable, std::optional<GlobalHotKey::Unavailable> problem);

/// The linked session's screen.
class SessionContent : public QWidget {
  Q_OBJECT
 public:
  using OpenSettings = std::function<void(SettingsSheet::Tab)>;

  SessionContent(Session& session, HostManager& host, OpenSettings openSettings,
                 MainSplitView::Services services = {}, QWidget* parent = nullptr);

  Session& session() const { return session_; }
  MainSplitView* splitView() const { return split_; }
  /// Shown while the session reports the hot key unavailable.
  InlineNotice* hotKeyNotice() const { return notice_; }

 private:
  void refresh();

  Session& session_;
  MainSplitView* split_;
  QBoxLayout* inset_;
  InlineNotice* notice_;
};

/// Chooses what the window shows.
class ContentRoot : public QWidget {
  Q_OBJECT
 public:
  enum class Screen { setup, session, pairing, checking };

  ContentRoot(AppModel& app, SessionContent::OpenSettings openSettings, MainSplitView::Services services = {},
              QWidget* parent = nullptr);

  Screen screen() const { return screen_; }
  /// The widget of the current screen.
  QWidget* current() const;
  SessionContent* sessionContent() const;
  HostResultView* hostResult() const { return result_; }
  /// What the setup and pairing screens' settings button does.
  void showSettings();

 private:
  void refresh();

  AppModel& app_;
  SessionContent::OpenSettings openSettings_;
  MainSplitView::Services services_;
  Screen screen_ = Screen::checking;
  QStackedLayout* stack_;
  QWidget* group_;
  QStackedLayout* groupStack_;
  QWidget* checking_;
  HostResultView* result_;
  QPointer<QWidget> setupView_;
  QPointer<QWidget> linkView_;
  QPointer<SessionContent> sessionView_;
};

class ContentView : public QWidget {
  Q_OBJECT
 public:
  using Services = ContentServices;

  explicit ContentView(AppModel& app, Services services = {}, QWidget* parent = nullptr);
  ~ContentView() override;

  ContentRoot& root() const { return *root_; }
  /// The tab of the settings sheet on screen; none while it is closed.
  std::optional<SettingsSheet::Tab> settingsTab() const { return settingsTab_; }
  SettingsSheet* settingsSheet() const { return sheet_; }
  /// Opens the settings sheet on `tab`, afresh from the current values.
  void openSettings(SettingsSheet::Tab tab);

  /// The session's identity and the checking flag ("none-false" before any
  /// link): the launch task runs again whenever it changes.
  std::string launchKey() const;

  /// At least 760×480; more when the screen inside needs it (the inspector open, say).
  QSize minimumSizeHint() const override;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void modelChanged();
  void startLaunchTask();
  QCoro::Task<void> launch(kit::Generation::Ticket ticket);

  AppModel& app_;
  Services services_;
  ContentRoot* root_;
  std::optional<SettingsSheet::Tab> settingsTab_;
  QPointer<SettingsSheet> sheet_;

  // A new session object gets a new number, even where it reuses the
  // address of the one it replaced.
  mutable QPointer<Session> seenSession_;
  mutable std::uint64_t sessionNumber_ = 0;
  std::string runningKey_;
  kit::Generation launch_;
};

}  // namespace talvo::mac
