#pragma once
// The main window's screen while an account is linked: the sidebar of
// contexts (the automatic pick first, each context with its actions, a footer
// with notices, the update offer, the connection dot and the usage button),
// the picked conversation with the voice controls and the composer, and an
// activity inspector shown on request. A toolbar starts a new context and
// opens the settings. Everything shown comes from the models; the view keeps
// only which row is hovered, whether the inspector and the sheet are open,
// and which context the inspector shows.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/Conversation/ConversationView.h"
#include "TalvoMac/Setup/SettingsSheet.h"
#include "TalvoMac/Style/SendAnnouncer.h"

class QAction;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QSplitter;
class QStackedWidget;
class QToolBar;
class QToolButton;
class QVBoxLayout;

namespace talvo::kit {
class ContextPickerModel;
}

namespace talvo::mac {

class AttachmentActions;
class Clipboard;
class ComposerView;
class ContextActionsMenu;
class ElidingLabel;
class ConversationStore;
class HostManager;
class InlineNotice;
class MacAudioController;
class Opener;
class QuietState;
class Session;
class StartContextSheet;
class UpdateChecker;
class UpdateOfferView;
class VoiceControlsView;
class ActivityView;

/// The app's seams the main split view reaches through; each one left empty
/// takes the live default (the system clipboard, the desktop opener,
/// attachment actions over those two, UpdateChecker::shared(), the boot clock).
struct MainSplitViewServices {
  Clipboard* clipboard = nullptr;
  Opener* opener = nullptr;
  AttachmentActions* attachments = nullptr;
  UpdateChecker* updates = nullptr;
  /// The inspector's poll.
  std::shared_ptr<kit::AsyncClock> clock;
  ConversationView::Options conversation;
};

class MainSplitView : public QWidget {
  Q_OBJECT
 public:
  using OpenSettings = std::function<void(SettingsSheet::Tab)>;

  static constexpr int sidebarMinimumWidth = 220;
  static constexpr int sidebarIdealWidth = 248;
  static constexpr int sidebarMaximumWidth = 320;
  static constexpr int inspectorMinimumWidth = 340;
  static constexpr int inspectorIdealWidth = 380;
  static constexpr int inspectorMaximumWidth = 480;

  using Services = MainSplitViewServices;

  /// What the list's state overlay shows.
  enum class ListOverlay { none, unavailable, noContexts, loading };
  /// What the detail column shows.
  enum class Detail { conversation, unavailable, empty, loading };

  /// The connection dot's colour and text.
  struct ConnectionStatus {
    QColor color;
    QString text;
  };
  /// `streamFailure`: why the stream last failed, said after the text while it is not connected.
  static ConnectionStatus connectionStatus(bool streamConnected, bool healthUnavailable,
                                           const std::optional<std::string>& streamFailure = std::nullopt);

  /// Over a linked session: its picker, conversation and voice controller,
  /// with the health flag following the session's health error.
  MainSplitView(Session& session, HostManager& host, OpenSettings openSettings, Services services = {},
                QWidget* parent = nullptr);
  /// The models one by one; `audio` may be null (no voice controls).
  MainSplitView(kit::ContextPickerModel& contexts, ConversationStore& conversation, HostManager& host,
                OpenSettings openSettings, MacAudioController* audio, bool healthUnavailable, Services services = {},
                QWidget* parent = nullptr);
  ~MainSplitView() override;

  void setHealthUnavailable(bool unavailable);
  bool healthUnavailable() const { return healthUnavailable_; }

  // State, as the sidebar, the detail and the inspector show it.
  const std::optional<std::string>& hoveredRow() const { return hoveredRow_; }
  bool showingActivity() const { return showingActivity_; }
  const std::optional<std::string>& activityName() const { return activityName_; }
  bool showingStart() const;
  ListOverlay listOverlay() const { return overlayState_; }
  Detail detail() const { return detailState_; }
  /// The footer's notice text, a sentence; empty while there is none.
  QString footerNotice() const;
  /// The detail's conversation subtitle.
  QString subtitle() const;
  /// What the detail pane's header shows: the pick and its subtitle (empty while hidden).
  QString detailTitle() const;
  QString detailSubtitle() const;
  /// The names of the sidebar's rows, in order ("auto" for the automatic pick).
  std::vector<std::string> rowNames() const;
  /// The row selected in the list; none while nothing is.
  std::optional<std::string> selectedRow() const;

  // Parts, for the window and its tests.
  QSplitter* splitter() const { return splitter_; }
  QListWidget* list() const { return list_; }
  /// The frame of a row by its name; null when there is no such row.
  QWidget* rowFrame(const std::string& name) const;
  /// A context row's actions button; null for the automatic pick or an unknown name.
  QToolButton* actionsButton(const std::string& name) const;
  ConversationView* conversationView() const { return conversationView_; }
  ComposerView* composer() const { return composer_; }
  VoiceControlsView* voiceControls() const { return voiceControls_; }
  ActivityView* inspector() const { return inspector_; }
  QWidget* inspectorColumn() const { return inspectorColumn_; }
  QuietState* emptyState() const { return emptyState_; }
  QWidget* overlay() const { return overlay_; }
  QWidget* connectionDot() const { return connectionDot_; }
  QToolButton* usageButton() const { return usageButton_; }
  QAction* startAction() const { return startAction_; }
  QAction* settingsAction() const { return settingsAction_; }
  ContextActionsMenu& actions() const { return *actions_; }

  /// Opens the inspector on a context ("Show Activity").
  void showActivity(const std::string& name);
  /// Closes the inspector; the context it showed stays remembered. The
  /// keyboard, when it was in the inspector, goes back to where the inspector
  /// was opened from: the control, or else the context's row.
  void closeActivity();
  /// Opens the new-context sheet ("Start context").
  void showStart();

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Row;

  void build();
  QWidget* buildSidebar();
  QWidget* buildFooter();
  QWidget* buildDetail();
  QWidget* buildDetailHeader();
  void refreshDetailHeader();
  QToolBar* buildToolbar();
  void refresh();
  void refreshRows();
  void refreshSelection();
  /// Each row's hover and what assistive tools read of it.
  void showRowStates();
  void followListFocus(bool focused);
  void refreshOverlay();
  void refreshFooter();
  /// Says where the view went when it moved to a pick not just made here.
  void sayMove();
  void refreshDetail();
  /// Takes the composer of the pick left off screen, the keyboard passing to
  /// the new one where the old one had it.
  void retireComposer(ComposerView* old);
  void refreshToolbar();
  void placeOverlay();
  void setHovered(std::optional<std::string> name);
  /// A row's menu takes the pointer's events: once it closes, the row keeps its
  /// hover only with the pointer still on it.
  void dropHoverAwayFromPointer();
  void selectionChanged();
  void rebuildInspector();
  void openRowMenu(const std::string& name, QPoint globalPos, bool byKeyboard = false);

  kit::ContextPickerModel& contexts_;
  ConversationStore& conversation_;
  HostManager& host_;
  OpenSettings openSettings_;
  QPointer<MacAudioController> audio_;
  bool healthUnavailable_ = false;
  Services services_;
  std::unique_ptr<Clipboard> ownClipboard_;
  std::unique_ptr<Opener> ownOpener_;
  std::unique_ptr<AttachmentActions> ownAttachments_;

  std::optional<std::string> hoveredRow_;
  /// The picked row the rows last showed, and whether its switch was waiting.
  std::optional<std::string> shownPick_;
  bool shownSwitching_ = false;
  std::optional<std::string> activityName_;
  bool showingActivity_ = false;
  /// Where the keyboard was when the inspector opened.
  QPointer<QWidget> activityOpener_;
  QPointer<StartContextSheet> startSheet_;
  QPointer<QMenu> rowMenu_;

  ListOverlay overlayState_ = ListOverlay::loading;
  Detail detailState_ = Detail::loading;
  bool syncingSelection_ = false;

  ContextActionsMenu* actions_ = nullptr;
  QSplitter* splitter_ = nullptr;
  QWidget* sidebar_ = nullptr;
  QListWidget* list_ = nullptr;
  std::vector<std::unique_ptr<Row>> rows_;
  QWidget* overlay_ = nullptr;
  QWidget* overlayUnavailable_ = nullptr;
  QWidget* overlayEmpty_ = nullptr;
  QWidget* overlayLoading_ = nullptr;
  InlineNotice* notice_ = nullptr;
  UpdateOfferView* updateOffer_ = nullptr;
  QWidget* connectionDot_ = nullptr;
  QToolButton* usageButton_ = nullptr;

  QStackedWidget* detailStack_ = nullptr;
  QWidget* conversationPage_ = nullptr;
  QWidget* detailHeader_ = nullptr;
  ElidingLabel* headerTitle_ = nullptr;
  ElidingLabel* headerSubtitle_ = nullptr;
  ConversationView* conversationView_ = nullptr;
  QVBoxLayout* bottomStack_ = nullptr;
  VoiceControlsView* voiceControls_ = nullptr;
  ComposerView* composer_ = nullptr;
  std::optional<std::string> composerPick_;
  QuietState* emptyState_ = nullptr;
  QWidget* loadingState_ = nullptr;

  QWidget* inspectorColumn_ = nullptr;
  ActivityView* inspector_ = nullptr;
  /// What a screen reader hears of a switch beyond the rows: that it goes on
  /// and its failure.
  SendAnnouncer pickAnnouncer_{this};
  /// The switch failure last said, and the move of the view last seen (none
  /// before the first look).
  std::optional<QString> shownPickFailure_;
  std::optional<std::uint64_t> shownMove_;

  QToolBar* toolbar_ = nullptr;
  QAction* startAction_ = nullptr;
  QAction* settingsAction_ = nullptr;
};

}  // namespace talvo::mac
