#pragma once
// The tray panel: voice controls, every context's health with a restart
// button, the host result strip, the update offer, the way into the setup
// guide, opening the main window and quitting. HostMenuView picks the linked
// variant (ContextHealthMenu over the session) or the unlinked one, both
// laid out by HostMenuContent. None of them keeps state of its own.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "TalvoKit/Backend/SlowAgentContext.h"

class QAbstractButton;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace talvo::mac {

class AppModel;
class HealthDot;
class HostManager;
class InlineNotice;
class MacAudioController;
class Opener;
class Session;
class TalvoLabel;
class UpdateChecker;
class VoiceControlsView;

/// The seams of the panel; each one left empty takes the live default
/// (the desktop opener, UpdateChecker::shared(), QApplication::quit).
struct HostMenuServices {
  Opener* opener = nullptr;
  UpdateChecker* updates = nullptr;
  std::function<void()> quit;
};

/// The health rows of the panel: a notice for the health error (else a line
/// while no context reports), then one row per context with a restart button.
class ContextHealthList : public QWidget {
  Q_OBJECT
 public:
  using Restart = std::function<void(const std::string&)>;

  ContextHealthList(std::vector<kit::SlowAgentContext> health, std::optional<std::string> error, HostManager& host,
                    Restart restart, QWidget* parent = nullptr);

  void set(std::vector<kit::SlowAgentContext> health, std::optional<std::string> error);

  const std::vector<kit::SlowAgentContext>& health() const { return health_; }
  InlineNotice* errorNotice() const { return notice_; }
  QLabel* emptyLabel() const { return empty_; }
  /// The restart buttons, one per row in order.
  std::vector<QAbstractButton*> restartButtons() const;
  /// The rows' health dots, in order.
  std::vector<HealthDot*> healthDots() const;

 private:
  void rebuild();
  void refreshBusy();

  std::vector<kit::SlowAgentContext> health_;
  std::optional<std::string> error_;
  HostManager& host_;
  Restart restart_;

  QVBoxLayout* layout_ = nullptr;
  InlineNotice* notice_ = nullptr;
  QLabel* empty_ = nullptr;
  QWidget* rows_ = nullptr;
  /// The context of each restart button, in order.
  std::vector<std::string> restartNames_;
  std::vector<QAbstractButton*> restartButtons_;
  std::vector<HealthDot*> dots_;
};

/// The panel itself, the same in both variants; 340 wide.
class HostMenuContent : public QWidget {
  Q_OBJECT
 public:
  using Action = std::function<void()>;
  using Restart = ContextHealthList::Restart;

  static constexpr int panelWidth = 340;
  static constexpr int rowHeight = 44;
  static constexpr int errorHeight = 80;
  static constexpr int maximumHealthHeight = 360;

  /// The most the health area may grow to: min(360, max(rows, 1) × 44 + 80 with an error).
  static int healthAreaLimit(std::size_t rows, bool hasError);

  /// Without `health` (no linked account) a hint replaces the list; without
  /// `setUp` there is no "Set Up Talvo…"; without `audio` no voice controls.
  HostMenuContent(HostManager& host, std::optional<std::vector<kit::SlowAgentContext>> health,
                  std::optional<std::string> healthError, Action open, Action setUp, MacAudioController* audio,
                  std::optional<std::string> context, Restart restart, HostMenuServices services = {},
                  QWidget* parent = nullptr);

  /// New health rows, error and active context (the linked variant's redraw).
  void update(std::optional<std::vector<kit::SlowAgentContext>> health, std::optional<std::string> healthError,
              std::optional<std::string> context);

  ContextHealthList* healthList() const { return list_; }
  QScrollArea* healthArea() const { return scroll_; }
  QWidget* linkHint() const { return hint_; }
  VoiceControlsView* voiceControls() const { return voiceControls_; }
  QAbstractButton* openIconButton() const { return openIcon_; }
  QPushButton* openButton() const { return open_; }
  QPushButton* setUpButton() const { return setUp_; }
  QPushButton* quitButton() const { return quit_; }

 private:
  void followVoiceContext();

  HostManager& host_;
  std::optional<std::vector<kit::SlowAgentContext>> health_;
  std::optional<std::string> healthError_;
  QPointer<MacAudioController> audio_;
  std::optional<std::string> context_;
  HostMenuServices services_;

  QVBoxLayout* layout_ = nullptr;
  VoiceControlsView* voiceControls_ = nullptr;
  ContextHealthList* list_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* hint_ = nullptr;
  QAbstractButton* openIcon_ = nullptr;
  QPushButton* open_ = nullptr;
  QPushButton* setUp_ = nullptr;
  QPushButton* quit_ = nullptr;
};

/// The linked variant: follows the session's health, error and active
/// context; a row's restart performs it, then refreshes the session, in a
/// task that outlives the panel.
class ContextHealthMenu : public QWidget {
  Q_OBJECT
 public:
  using Action = HostMenuContent::Action;

  ContextHealthMenu(Session& session, HostManager& host, Action open, Action setUp, HostMenuServices services = {},
                    QWidget* parent = nullptr);

  HostMenuContent* content() const { return content_; }
  /// What a row's restart button does.
  void restart(const std::string& name);

 private:
  void refresh();

  QPointer<Session> session_;
  HostManager& host_;
  HostMenuContent* content_ = nullptr;
};

/// The root of the tray panel. `openWindow` shows and raises the main window.
/// Each time the panel shows, the command-line tools are resolved (unless known).
class HostMenuView : public QWidget {
  Q_OBJECT
 public:
  HostMenuView(AppModel& app, std::function<void()> openWindow, HostMenuServices services = {},
               QWidget* parent = nullptr);

  /// The shown variant's panel.
  HostMenuContent* content() const;
  /// The linked variant; null while no account is linked.
  ContextHealthMenu* linked() const { return linked_; }

  /// "Open Talvo": the main window, raised.
  void open();
  /// "Set Up Talvo…": the setup guide over the main window.
  void setUp();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();

  AppModel& app_;
  std::function<void()> openWindow_;
  HostMenuServices services_;
  QPointer<Session> shownSession_;
  bool built_ = false;
  QVBoxLayout* layout_ = nullptr;
  ContextHealthMenu* linked_ = nullptr;
  HostMenuContent* unlinked_ = nullptr;
};

}  // namespace talvo::mac
