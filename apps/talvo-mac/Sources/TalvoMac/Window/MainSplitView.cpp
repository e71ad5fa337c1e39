#include "TalvoMac/Window/MainSplitView.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include <QAccessible>
#include <QAction>
#include <QContextMenuEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QListWidget>
#include <QCursor>
#include <QMenu>
#include <QResizeEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QStyledItemDelegate>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "TalvoKit/Backend/ContextConversation.h"
#include "TalvoKit/Backend/ContextPickerModel.h"
#include "TalvoKit/Cards/ActivityIndicator.h"
#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoMac/App/ConversationStore.h"
#include "TalvoMac/App/Session.h"
#include "TalvoMac/App/UpdateChecker.h"
#include "TalvoMac/Conversation/AttachmentActions.h"
#include "TalvoMac/Conversation/ComposerTextView.h"
#include "TalvoMac/Conversation/ComposerView.h"
#include "TalvoMac/Conversation/ConversationListView.h"
#include "TalvoMac/Host/HostManager.h"
#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Platform/Clipboard.h"
#include "TalvoMac/Platform/Icons.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Style/MenuHighlight.h"
#include "TalvoMac/Style/QuietState.h"
#include "TalvoMac/Style/SidebarTitlebarInset.h"
#include "TalvoMac/Style/SymbolView.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoStyle.h"
#include "TalvoMac/Voice/MacAudioController.h"
#include "TalvoMac/Voice/VoiceControlsView.h"
#include "TalvoMac/Window/ActivityView.h"
#include "TalvoMac/Window/AutoRow.h"
#include "TalvoMac/Window/ContextActionsMenu.h"
#include "TalvoMac/Window/ContextRow.h"
#include "TalvoMac/Window/ElidingLabel.h"
#include "TalvoMac/Window/StartContextSheet.h"
#include "TalvoMac/Window/UpdateOfferView.h"
#include "TalvoPlatform/Text.h"

namespace talvo::mac {

namespace {

using VoiceControls = VoiceControlsView;

const std::string kAutoPick(kit::SlowAgentContext::autoPick);

QString text(const std::string& value) { return QString::fromStdString(value); }

/// The picker's failure texts ("couldn't switch to docs") as the sentences
/// the footer shows and a screen reader says.
QString sentence(const std::string& value) {
  QString said = QString::fromStdString(platform::asSentence(value));
  if (!said.isEmpty()) said[0] = said[0].toUpper();
  return said;
}

/// A sidebar row's frame: 6 points of horizontal padding, the full width, and
/// a faint rounded background while the pointer is over it.
class RowFrame : public QWidget {
 public:
  RowFrame(QWidget* content, QWidget* trailing) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 0, 6, 0);
    layout->addWidget(content, 1, Qt::AlignVCenter);
    if (trailing) layout->addWidget(trailing, 0, Qt::AlignVCenter);
    setAttribute(Qt::WA_Hover);
    Appearance::whenChanged(this, [this] { update(); });
  }

  bool hovered() const { return hovered_; }
  void setHovered(bool hovered) {
    if (hovered_ == hovered) return;
    hovered_ = hovered;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!hovered_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = TalvoPalette::text();
    fill.setAlphaF(0.09f);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(path, fill);
  }

 private:
  bool hovered_ = false;
};

/// The row's "…" button: a pull-down without the menu arrow. Drawn here, not
/// through a style sheet, which would cascade to its menu and keep the colours
/// of the appearance it was polished in.
class RowActionsButton : public QToolButton {
 protected:
  void paintEvent(QPaintEvent*) override {
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    option.features &= ~(QStyleOptionToolButton::HasMenu | QStyleOptionToolButton::MenuButtonPopup);
    painter.drawComplexControl(QStyle::CC_ToolButton, option);
  }
};

/// The list's selection as a rounded accent band under the row, and the
/// keyboard's place in the list as the focus ring around it.
class SidebarDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex&) const override {
    const QRectF band = QRectF(option.rect).adjusted(0, 1, 0, -1);
    if (option.state & QStyle::State_Selected) {
      painter->save();
      painter->setRenderHint(QPainter::Antialiasing);
      QColor fill = TalvoPalette::violet();
      fill.setAlphaF(Appearance::current().isDark() ? 0.38f : 0.18f);
      QPainterPath path;
      path.addRoundedRect(band, 8, 8);
      painter->fillPath(path, fill);
      painter->restore();
    }
    if ((option.state & QStyle::State_HasFocus) && (option.state & QStyle::State_KeyboardFocusChange)) {
      paintFocusRing(*painter, band, 8);
    }
  }
};

/// The sidebar's list. Picking a row routes the account's turns, so keys
/// that move through the list move only the keyboard's row, and hearing the
/// rows changes nothing; Space or Return picks the row, as a click does.
/// Tabbing in lands on the picked row, and a screen reader hears it.
class ContextList final : public QListWidget {
 public:
  using QListWidget::QListWidget;

 protected:
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index, const QEvent* event) const override {
    if (event && event->type() == QEvent::KeyPress) {
      const int key = static_cast<const QKeyEvent*>(event)->key();
      return key == Qt::Key_Space || key == Qt::Key_Select ? QItemSelectionModel::ClearAndSelect
                                                           : QItemSelectionModel::NoUpdate;
    }
    return QListWidget::selectionCommand(index, event);
  }

  void keyPressEvent(QKeyEvent* event) override {
    // The keyboard is in use now, wherever the pointer left it: its row shows its ring.
    if (!window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
      window()->setAttribute(Qt::WA_KeyboardFocusChange);
      viewport()->update();
    }
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && currentIndex().isValid()) {
      selectionModel()->select(currentIndex(), QItemSelectionModel::ClearAndSelect);
      return;
    }
    QListWidget::keyPressEvent(event);
  }

  void focusInEvent(QFocusEvent* event) override {
    const bool tabbed = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    if (tabbed) {
      const QModelIndexList picked = selectionModel()->selectedIndexes();
      if (!picked.isEmpty() && picked.front() != currentIndex()) {
        selectionModel()->setCurrentIndex(picked.front(), QItemSelectionModel::NoUpdate);
      }
    }
    // Back from a confirmation or another window, the keyboard is on the row it left.
    if (tabbed || event->reason() == Qt::ActiveWindowFocusReason) {
      // The list is announced after this event, and a screen reader stops at
      // it: the row is announced after it.
      QMetaObject::invokeMethod(this, [this] { announceCurrentRow(); }, Qt::QueuedConnection);
    }
    QListWidget::focusInEvent(event);
  }

 private:
  void announceCurrentRow() {
    if (!hasFocus() || !currentIndex().isValid()) return;
    QAccessibleEvent focus(this, QAccessible::Focus);
    focus.setChild(currentIndex().row());
    QAccessible::updateAccessibility(&focus);
  }
};

/// The connection dot: an 8-point circle with 4 points of padding.
class ConnectionDot : public QWidget {
 public:
  ConnectionDot() {
    setFixedSize(16, 16);
    setAccessibleName(QString());
  }
  void set(const MainSplitView::ConnectionStatus& status) {
    color_ = status.color;
    setToolTip(status.text);
    kit::setAccessibleNameIfChanged(this, status.text);
    update();
  }
  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.drawEllipse(QRectF(4, 4, 8, 8));
  }

 private:
  QColor color_;
};

void paintCanvas(QWidget* widget, TalvoPalette::Role role) {
  widget->setAutoFillBackground(true);
  const auto apply = [widget, role] {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, TalvoPalette::color(role));
    widget->setPalette(palette);
  };
  apply();
  Appearance::whenChanged(widget, apply);
}

QCoro::Task<void> selectThenSync(QPointer<kit::ContextPickerModel> contexts, std::string name,
                                 QPointer<MainSplitView> view, std::function<void()> sync) {
  if (contexts) co_await contexts->select(std::move(name));
  // The picker may have refused, or a later pick replaced this one: show its pick again.
  if (view) sync();
}

QCoro::Task<void> refreshContexts(QPointer<kit::ContextPickerModel> contexts) {
  if (contexts) co_await contexts->refresh();
}

QCoro::Task<void> loadVoices(QPointer<kit::ContextPickerModel> contexts) {
  if (contexts) co_await contexts->loadVoices();
}

}  // namespace

struct MainSplitView::Row {
  std::string name;
  QListWidgetItem* item = nullptr;
  RowFrame* frame = nullptr;
  AutoRow* autoRow = nullptr;
  ContextRow* contextRow = nullptr;
  QToolButton* actions = nullptr;
};

MainSplitView::ConnectionStatus MainSplitView::connectionStatus(bool streamConnected, bool healthUnavailable,
                                                               const std::optional<std::string>& streamFailure) {
  static const QColor green(0x34, 0xc7, 0x59);
  static const QColor orange(0xff, 0x95, 0x00);
  static const QColor red(0xff, 0x3b, 0x30);
  if (streamConnected && !healthUnavailable) return {green, QStringLiteral("Connected to Talvo")};
  if (streamConnected) return {orange, QStringLiteral("Connected to Talvo, but context health is unavailable")};
  const QString cause =
      streamFailure ? QStringLiteral(" Last failure: ") + QString::fromStdString(*streamFailure) : QString();
  if (!healthUnavailable) {
    return {orange, QStringLiteral("Reconnecting to the ledger stream") + (cause.isEmpty() ? QString() : QLatin1Char('.') + cause)};
  }
  return {red, QStringLiteral("Disconnected from Talvo. Retrying the stream and context health.") + cause};
}

MainSplitView::MainSplitView(Session& session, HostManager& host, OpenSettings openSettings, Services services,
                             QWidget* parent)
    : MainSplitView(session.contexts(), session.conversation(), host, std::move(openSettings), &session.audio(),
                    session.healthError().has_value(), std::move(services), parent) {
  connect(&session, &Session::changed, this,
          [this, &session] { setHealthUnavailable(session.healthError().has_value()); });
}

MainSplitView::MainSplitView(kit::ContextPickerModel& contexts, ConversationStore& conversation, HostManager& host,
                             OpenSettings openSettings, MacAudioController* audio, bool healthUnavailable,
                             Services services, QWidget* parent)
    : QWidget(parent),
      contexts_(contexts),
      conversation_(conversation),
      host_(host),
      openSettings_(std::move(openSettings)),
      audio_(audio),
      healthUnavailable_(healthUnavailable),
      services_(std::move(services)) {
  if (!services_.clipboard) {
    ownClipboard_ = std::make_unique<SystemClipboard>();
    services_.clipboard = ownClipboard_.get();
  }
  if (!services_.opener) {
    ownOpener_ = std::make_unique<DesktopOpener>();
    services_.opener = ownOpener_.get();
  }
  if (!services_.attachments) {
    ownAttachments_ = std::make_unique<AttachmentActions>(*services_.clipboard, *services_.opener);
    services_.attachments = ownAttachments_.get();
  }
  if (!services_.updates) services_.updates = &UpdateChecker::shared();

  ContextActionsMenu::Callbacks callbacks;
  callbacks.showActivity = [this](const std::string& name) { showActivity(name); };
  callbacks.openRuntimeSettings = [this] {
    if (openSettings_) openSettings_(SettingsSheet::Tab::runtime);
  };
  actions_ = new ContextActionsMenu(host_, contexts_, *services_.clipboard, this, std::move(callbacks), this);

  build();
  connect(&contexts_, &kit::ContextPickerModel::changed, this, &MainSplitView::refresh);
  connect(&conversation_, &ConversationStore::changed, this, &MainSplitView::refresh);
  connect(&host_, &HostManager::changed, this, &MainSplitView::refresh);
  // A host's progress changes on disk, unannounced: each refresh reads it again.
  connect(&contexts_, &kit::ContextPickerModel::refreshed, this, &MainSplitView::refreshRows);
  // A started context is listed once the backend has its report, not at the next periodic refresh.
  connect(&host_, &HostManager::reported, this, [this] {
    QPointer<kit::ContextPickerModel> contexts(&contexts_);
    kit::detach(this, [contexts] { return refreshContexts(contexts); });
  });
  refresh();
}

MainSplitView::~MainSplitView() {
  if (startSheet_) delete startSheet_.data();
}

void MainSplitView::build() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  toolbar_ = buildToolbar();
  layout->addWidget(toolbar_);

  splitter_ = new QSplitter(Qt::Horizontal);
  splitter_->setChildrenCollapsible(false);
  splitter_->setHandleWidth(1);
  splitter_->addWidget(buildSidebar());
  splitter_->addWidget(buildDetail());

  inspectorColumn_ = new QWidget;
  inspectorColumn_->setMinimumWidth(inspectorMinimumWidth);
  inspectorColumn_->setMaximumWidth(inspectorMaximumWidth);
  auto* inspectorLayout = new QVBoxLayout(inspectorColumn_);
  inspectorLayout->setContentsMargins(0, 0, 0, 0);
  paintCanvas(inspectorColumn_, TalvoPalette::Role::canvas);
  splitter_->addWidget(inspectorColumn_);
  inspectorColumn_->hide();

  // A one-point handle reaches a little into its neighbours so it is easy to grab.
  for (int i = 1; i < splitter_->count(); ++i) splitter_->handle(i)->setProperty("talvoMayOverlap", true);
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  splitter_->setStretchFactor(2, 0);
  splitter_->setSizes({sidebarIdealWidth, 10000, 0});
  layout->addWidget(splitter_, 1);
}

QToolBar* MainSplitView::buildToolbar() {
  auto* toolbar = new QToolBar;
  toolbar->setMovable(false);
  toolbar->setFloatable(false);
  toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toolbar->setIconSize(QSize(16, 16));
  auto* spacer = new QWidget;
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar->addWidget(spacer);

  startAction_ = toolbar->addAction(QStringLiteral("Start context"));
  connect(startAction_, &QAction::triggered, this, &MainSplitView::showStart);

  settingsAction_ = toolbar->addAction(QStringLiteral("Settings"));
  settingsAction_->setToolTip(QStringLiteral("Account and Mac host"));
  settingsAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  settingsAction_->setShortcutContext(Qt::WindowShortcut);
  connect(settingsAction_, &QAction::triggered, this, [this] {
    if (openSettings_) openSettings_(SettingsSheet::Tab::runtime);
  });

  // A toolbar's buttons take no focus by default: keyboard users would never reach them.
  for (QAction* action : {startAction_, settingsAction_}) toolbar->widgetForAction(action)->setFocusPolicy(Qt::TabFocus);

  const auto paintIcons = [this] {
    startAction_->setIcon(Icons::current().icon(QStringLiteral("plus"), TalvoPalette::text()));
    settingsAction_->setIcon(Icons::current().icon(QStringLiteral("gearshape"), TalvoPalette::text()));
  };
  paintIcons();
  Appearance::whenChanged(toolbar, paintIcons);
  return toolbar;
}

QWidget* MainSplitView::buildSidebar() {
  sidebar_ = new QWidget;
  sidebar_->setMinimumWidth(sidebarMinimumWidth);
  sidebar_->setMaximumWidth(sidebarMaximumWidth);
  paintCanvas(sidebar_, TalvoPalette::Role::surface);
  auto* layout = new QVBoxLayout(sidebar_);
  layout->setContentsMargins(8, 8, 8, 0);
  layout->setSpacing(4);

  // Keeps the list clear of the window's bars when the sidebar reaches up beside them.
  auto* inset = new SidebarTitlebarInset(sidebar_);
  connect(inset, &SidebarTitlebarInset::insetChanged, this,
          [layout](int value) { layout->setContentsMargins(8, 8 + value, 8, 0); });

  auto* header = new TalvoLabel(QStringLiteral("Contexts"), TextStyle::subheadline, QFont::DemiBold,
                                TalvoPalette::Role::text2);
  header->setContentsMargins(8, 0, 0, 0);
  layout->addWidget(header);

  list_ = new ContextList;
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setItemDelegate(new SidebarDelegate(list_));
  list_->setSpacing(0);
  list_->setMouseTracking(true);
  list_->viewport()->setAutoFillBackground(false);
  list_->setAutoFillBackground(false);
  list_->setAccessibleName(QStringLiteral("Contexts"));
  list_->installEventFilter(this);
  list_->viewport()->installEventFilter(this);
  connect(list_, &QListWidget::itemSelectionChanged, this, &MainSplitView::selectionChanged);
  layout->addWidget(list_, 1);

  // The list state overlay floats over the list's middle.
  overlay_ = new QWidget(sidebar_);
  overlay_->setProperty("talvoMayOverlap", true);
  auto* overlayLayout = new QVBoxLayout(overlay_);
  overlayLayout->setContentsMargins(16, 16, 16, 16);
  overlayLayout->setSpacing(12);

  overlayUnavailable_ = new QWidget;
  auto* unavailable = new QVBoxLayout(overlayUnavailable_);
  unavailable->setContentsMargins(0, 0, 0, 0);
  unavailable->setSpacing(12);
  auto* unavailableLabel = new QWidget;
  auto* labelRow = new QHBoxLayout(unavailableLabel);
  labelRow->setContentsMargins(0, 0, 0, 0);
  labelRow->setSpacing(6);
  labelRow->addWidget(new SymbolView(QStringLiteral("wifi.slash"), 14, [] { return TalvoPalette::text2(); }));
  labelRow->addWidget(new TalvoLabel(QStringLiteral("Contexts unavailable"), TextStyle::callout, QFont::Normal,
                                     TalvoPalette::Role::text2));
  unavailable->addWidget(unavailableLabel, 0, Qt::AlignHCenter);
  auto* tryAgain = new QPushButton(QStringLiteral("Try again"));
  setButtonAppearance(tryAgain, false);
  connect(tryAgain, &QPushButton::clicked, this, [this] {
    QPointer<kit::ContextPickerModel> contexts(&contexts_);
    kit::detach(this, [contexts] { return refreshContexts(contexts); });
  });
  unavailable->addWidget(tryAgain, 0, Qt::AlignHCenter);
  overlayLayout->addWidget(overlayUnavailable_);

  overlayEmpty_ =
      new TalvoLabel(QStringLiteral("No contexts yet"), TextStyle::body, QFont::Normal, TalvoPalette::Role::text2);
  overlayLayout->addWidget(overlayEmpty_, 0, Qt::AlignHCenter);

  overlayLoading_ = new QWidget;
  auto* loading = new QHBoxLayout(overlayLoading_);
  loading->setContentsMargins(0, 0, 0, 0);
  loading->setSpacing(8);
  loading->addWidget(new kit::ActivityIndicator(14));
  loading->addWidget(new TalvoLabel(QStringLiteral("Loading contexts\u2026"), TextStyle::callout, QFont::Normal,
                                    TalvoPalette::Role::text2));
  overlayLayout->addWidget(overlayLoading_, 0, Qt::AlignHCenter);

  layout->addWidget(buildFooter());
  return sidebar_;
}

QWidget* MainSplitView::buildFooter() {
  auto* footer = new QWidget;
  auto* layout = new QVBoxLayout(footer);
  layout->setContentsMargins(14, 14, 14, 14);
  layout->setSpacing(10);

  notice_ = new InlineNotice(QString(), QStringLiteral("exclamationmark.triangle"));
  layout->addWidget(notice_);

  updateOffer_ = new UpdateOfferView(*services_.updates, *services_.opener);
  layout->addWidget(updateOffer_);

  auto* status = new QWidget;
  auto* statusLayout = new QHBoxLayout(status);
  statusLayout->setContentsMargins(6, 0, 6, 0);
  statusLayout->setSpacing(8);
  auto* dot = new ConnectionDot;
  connectionDot_ = dot;
  statusLayout->addWidget(dot, 0, Qt::AlignVCenter);
  statusLayout->addStretch(1);
  usageButton_ = new QToolButton;
  usageButton_->setAutoRaise(true);
  usageButton_->setToolButtonStyle(Qt::ToolButtonIconOnly);
  usageButton_->setIconSize(QSize(16, 16));
  usageButton_->setText(QStringLiteral("Usage"));
  usageButton_->setAccessibleName(QStringLiteral("Usage"));
  usageButton_->setToolTip(QStringLiteral("Open usage in Settings"));
  const auto paintUsage = [this] {
    usageButton_->setIcon(
        Icons::current().icon(QStringLiteral("gauge.with.dots.needle.33percent"), TalvoPalette::text2()));
  };
  paintUsage();
  Appearance::whenChanged(usageButton_, paintUsage);
  connect(usageButton_, &QToolButton::clicked, this, [this] {
    if (openSettings_) openSettings_(SettingsSheet::Tab::usage);
  });
  statusLayout->addWidget(usageButton_, 0, Qt::AlignVCenter);
  layout->addWidget(status);
  return footer;
}

QWidget* MainSplitView::buildDetail() {
  detailStack_ = new QStackedWidget;
  detailStack_->setAccessibleName(QStringLiteral("Conversation"));
  paintCanvas(detailStack_, TalvoPalette::Role::canvas);

  conversationPage_ = new QWidget;
  auto* page = new QVBoxLayout(conversationPage_);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(6);
  page->addWidget(buildDetailHeader());
  bottomStack_ = new QVBoxLayout;
  bottomStack_->setContentsMargins(0, 0, 0, 10);
  bottomStack_->setSpacing(4);
  page->addLayout(bottomStack_);
  detailStack_->addWidget(conversationPage_);

  emptyState_ = new QuietState(QString(), QString(), QStringLiteral("bubble.left.and.bubble.right"));
  detailStack_->addWidget(emptyState_);

  loadingState_ = new QWidget;
  auto* loading = new QHBoxLayout(loadingState_);
  loading->addStretch(1);
  loading->addWidget(new kit::ActivityIndicator(16), 0, Qt::AlignVCenter);
  loading->addWidget(new TalvoLabel(QStringLiteral("Loading your contexts\u2026"), TextStyle::body, QFont::Normal,
                                    TalvoPalette::Role::text2),
                     0, Qt::AlignVCenter);
  loading->addStretch(1);
  detailStack_->addWidget(loadingState_);
  return detailStack_;
}

QWidget* MainSplitView::buildDetailHeader() {
  detailHeader_ = new QWidget;
  detailHeader_->setObjectName(QStringLiteral("DetailHeader"));
  auto* layout = new QVBoxLayout(detailHeader_);
  layout->setContentsMargins(20, 10, 20, 0);
  layout->setSpacing(1);
  headerTitle_ = new ElidingLabel(QString(), Qt::ElideRight, TextStyle::headline, QFont::DemiBold);
  headerTitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  layout->addWidget(headerTitle_);
  headerSubtitle_ =
      new ElidingLabel(QString(), Qt::ElideRight, TextStyle::subheadline, QFont::Normal, TalvoPalette::Role::text2);
  headerSubtitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  layout->addWidget(headerSubtitle_);
  return detailHeader_;
}

void MainSplitView::refreshDetailHeader() {
  const QString title = conversationView_ ? conversationView_->title() : QString();
  const QString sub = conversationView_ ? conversationView_->subtitle() : QString();
  headerTitle_->setFullText(title);
  headerSubtitle_->setFullText(sub);
  headerSubtitle_->setVisible(!sub.isEmpty());
  // Read as one line: the pick, then how it is doing.
  kit::setAccessibleNameIfChanged(detailHeader_, sub.isEmpty() ? title : title + QStringLiteral(", ") + sub);
}

QString MainSplitView::detailTitle() const { return headerTitle_->isVisibleTo(this) ? headerTitle_->fullText() : QString(); }

QString MainSplitView::detailSubtitle() const {
  return headerSubtitle_->isVisibleTo(this) ? headerSubtitle_->fullText() : QString();
}

void MainSplitView::setHealthUnavailable(bool unavailable) {
  if (healthUnavailable_ == unavailable) return;
  healthUnavailable_ = unavailable;
  refreshFooter();
}

bool MainSplitView::showingStart() const { return startSheet_ && startSheet_->isVisible(); }

QString MainSplitView::footerNotice() const {
  if (contexts_.errorMessage()) return sentence(*contexts_.errorMessage());
  if (conversation_.lastError()) return text(*conversation_.lastError());
  return {};
}

QString MainSplitView::subtitle() const {
  const auto pick = contexts_.selectedPick();
  if (!pick) return {};
  if (contexts_.autoRouting()) return text(contexts_.autoDetail());
  for (const auto& context : contexts_.contexts()) {
    if (context.name == *pick) return text(host_.withLocalFacts(context).healthLabel());
  }
  return {};
}

std::vector<std::string> MainSplitView::rowNames() const {
  std::vector<std::string> names;
  for (const auto& row : rows_) names.push_back(row->name);
  return names;
}

std::optional<std::string> MainSplitView::selectedRow() const {
  const auto selected = list_->selectedItems();
  if (selected.isEmpty()) return std::nullopt;
  return selected.front()->data(Qt::UserRole).toString().toStdString();
}

QWidget* MainSplitView::rowFrame(const std::string& name) const {
  for (const auto& row : rows_) {
    if (row->name == name) return row->frame;
  }
  return nullptr;
}

QToolButton* MainSplitView::actionsButton(const std::string& name) const {
  for (const auto& row : rows_) {
    if (row->name == name) return row->actions;
  }
  return nullptr;
}

void MainSplitView::refresh() {
  refreshRows();
  refreshSelection();
  refreshOverlay();
  refreshFooter();
  refreshDetail();
  refreshToolbar();
}

void MainSplitView::refreshRows() {
  std::vector<std::string> wanted;
  const auto& contexts = contexts_.contexts();
  if (!contexts.empty()) wanted.push_back(kAutoPick);
  for (const auto& context : contexts) wanted.push_back(context.name);

  const auto activityOf = [this](const std::string& name) { return conversation_.lastActivity(name); };
  const auto& switching = contexts_.switchingTo();

  if (rowNames() != wanted) {
    const bool wasSyncing = std::exchange(syncingSelection_, true);
    // The keyboard stays on its row when others come and go.
    const QListWidgetItem* current = list_->currentItem();
    const QString keyboardRow = current ? current->data(Qt::UserRole).toString() : QString();
    // The list hides the old rows as it deletes their items, which sends a leave
    // to the row under the pointer: forget them first, so it reaches nothing.
    const auto dropped = std::exchange(rows_, {});
    list_->clear();
    // The new rows learn of the pointer when it next moves.
    hoveredRow_.reset();
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      auto row = std::make_unique<Row>();
      row->name = wanted[i];
      const std::string name = row->name;
      QWidget* content = nullptr;
      if (name == kAutoPick && i == 0 && !contexts.empty()) {
        row->autoRow = new AutoRow(text(contexts_.autoDetail()), switching == kAutoPick);
        content = row->autoRow;
      } else {
        const auto& context = contexts[i - 1];
        row->contextRow =
            new ContextRow(host_.withLocalFacts(context), activityOf(name), switching == name, host_.localProgress(name));
        content = row->contextRow;
        row->actions = new RowActionsButton;
        row->actions->setAutoRaise(true);
        row->actions->setPopupMode(QToolButton::InstantPopup);
        row->actions->setToolButtonStyle(Qt::ToolButtonIconOnly);
        row->actions->setIconSize(QSize(16, 16));
        row->actions->setText(QStringLiteral("Actions for ") + text(name));
        row->actions->setAccessibleName(QStringLiteral("Actions for ") + text(name));
        row->actions->setToolTip(QStringLiteral("Actions for ") + text(name));
        QToolButton* button = row->actions;
        const auto paintButton = [button] {
          button->setIcon(Icons::current().icon(QStringLiteral("ellipsis"), TalvoPalette::text2()));
        };
        paintButton();
        Appearance::whenChanged(button, paintButton);
        auto* menu = new QMenu(button);
        connect(menu, &QMenu::aboutToShow, this, [this, menu, name] { actions_->fill(*menu, name); });
        connect(menu, &QMenu::aboutToHide, this, &MainSplitView::dropHoverAwayFromPointer);
        button->setMenu(menu);
        QSizePolicy policy = button->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        button->setSizePolicy(policy);
      }
      row->frame = new RowFrame(content, row->actions);
      row->frame->installEventFilter(this);
      if (row->contextRow) row->frame->setContextMenuPolicy(Qt::CustomContextMenu);
      if (row->contextRow) {
        connect(row->frame, &QWidget::customContextMenuRequested, this,
                [this, name, frame = row->frame](QPoint at) { openRowMenu(name, frame->mapToGlobal(at)); });
      }
      row->item = new QListWidgetItem;
      row->item->setData(Qt::UserRole, text(name));
      row->item->setSizeHint(QSize(0, row->frame->sizeHint().height() + 2));
      list_->addItem(row->item);
      list_->setItemWidget(row->item, row->frame);
      if (!keyboardRow.isEmpty() && row->item->data(Qt::UserRole).toString() == keyboardRow) {
        list_->selectionModel()->setCurrentIndex(list_->indexFromItem(row->item), QItemSelectionModel::NoUpdate);
      }
      rows_.push_back(std::move(row));
    }
    syncingSelection_ = wasSyncing;
  } else {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      Row& row = *rows_[i];
      if (row.autoRow) {
        row.autoRow->set(text(contexts_.autoDetail()), switching == kAutoPick);
      } else if (row.contextRow) {
        const auto& context = contexts[i - 1];
        row.contextRow->set(host_.withLocalFacts(context), activityOf(row.name), switching == row.name,
                            host_.localProgress(row.name));
      }
    }
  }
  showRowStates();
}

void MainSplitView::showRowStates() {
  const auto pick = contexts_.selectedPick();
  const bool switching = contexts_.switchingTo().has_value();
  for (const auto& row : rows_) {
    const bool hovered = hoveredRow_ == row->name;
    row->frame->setHovered(hovered);
    if (row->actions) row->actions->setVisible(hovered);
    // Assistive tools read a row from its list item: the widget drawn over it is not in the list's tree.
    // Qt gives them no word for the picked row, and moving through the list picks nothing: it says so.
    // While the backend has yet to take the pick, the row is switching, not selected: it may fail.
    const QWidget* content = row->contextRow ? static_cast<QWidget*>(row->contextRow) : row->autoRow;
    if (!content) continue;
    const bool picked = pick && *pick == row->name;
    QString spoken = content->accessibleName();
    if (picked) spoken += switching ? QStringLiteral(", switching") : QStringLiteral(", selected");
    row->item->setData(Qt::AccessibleTextRole, spoken);
    if (!picked || !list_->hasFocus() || list_->currentItem() != row->item) continue;
    // A screen reader does not read the focused row again when it is picked
    // (Return, Space or a click): the pick is said as it shows, and before
    // the conversation it shows is built, or it would wait for the reader to
    // work through every row of it; and said again once the backend has it.
    if (pick != shownPick_) {
      kit::announceNow(list_, spoken);
    } else if (shownSwitching_ && !switching) {
      kit::announce(list_, spoken);
    }
  }
  shownPick_ = pick;
  shownSwitching_ = switching;
}

void MainSplitView::refreshSelection() {
  const auto pick = contexts_.selectedPick();
  const bool wasSyncing = std::exchange(syncingSelection_, true);
  QListWidgetItem* wanted = nullptr;
  for (const auto& row : rows_) {
    if (pick && row->name == *pick) wanted = row->item;
  }
  if (wanted) {
    if (!wanted->isSelected() || list_->selectedItems().size() != 1) {
      list_->clearSelection();
      if (list_->hasFocus() && !list_->currentIndex().isValid()) {
        list_->selectionModel()->setCurrentIndex(list_->indexFromItem(wanted), QItemSelectionModel::NoUpdate);
      }
      wanted->setSelected(true);
    }
  } else {
    list_->clearSelection();
  }
  syncingSelection_ = wasSyncing;
}

// Only the focused list has a current row: assistive tools read the current
// row as the focused one, and the ring follows it.
void MainSplitView::followListFocus(bool focused) {
  QItemSelectionModel* selection = list_->selectionModel();
  if (!focused) {
    selection->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    return;
  }
  if (selection->currentIndex().isValid() || list_->count() == 0) return;
  const auto selected = list_->selectedItems();
  const int row = selected.isEmpty() ? 0 : list_->row(selected.front());
  selection->setCurrentIndex(list_->model()->index(row, 0), QItemSelectionModel::NoUpdate);
}

void MainSplitView::selectionChanged() {
  if (syncingSelection_) return;
  const auto chosen = selectedRow();
  if (!chosen) {
    // The selection cannot be cleared from the list. It is put back after the
    // change at hand: assistive tools pick a row by clearing, then selecting.
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (!selectedRow()) refreshSelection();
        },
        Qt::QueuedConnection);
    return;
  }
  QPointer<kit::ContextPickerModel> contexts(&contexts_);
  QPointer<MainSplitView> self(this);
  std::function<void()> sync = [this] { refreshSelection(); };
  kit::detach(this, [contexts, name = *chosen, self, sync] { return selectThenSync(contexts, name, self, sync); });
}

void MainSplitView::refreshOverlay() {
  using LoadState = kit::ContextPickerModel::LoadState;
  if (contexts_.loadState() == LoadState::unavailable) {
    overlayState_ = ListOverlay::unavailable;
  } else if (contexts_.contexts().empty()) {
    overlayState_ = contexts_.loadState() == LoadState::loaded ? ListOverlay::noContexts : ListOverlay::loading;
  } else {
    overlayState_ = ListOverlay::none;
  }
  overlayUnavailable_->setVisible(overlayState_ == ListOverlay::unavailable);
  overlayEmpty_->setVisible(overlayState_ == ListOverlay::noContexts);
  overlayLoading_->setVisible(overlayState_ == ListOverlay::loading);
  overlay_->setVisible(overlayState_ != ListOverlay::none);
  placeOverlay();
}

void MainSplitView::placeOverlay() {
  if (!overlay_->isVisibleTo(sidebar_)) return;
  overlay_->adjustSize();
  const QRect area = list_->geometry();
  QSize size = overlay_->sizeHint().boundedTo(area.size());
  size.setWidth(qMax(size.width(), qMin(area.width(), overlay_->minimumSizeHint().width())));
  overlay_->setGeometry(QRect(area.center() - QPoint(size.width() / 2, size.height() / 2), size));
  overlay_->raise();
}

void MainSplitView::refreshFooter() {
  const QString notice = footerNotice();
  notice_->setText(notice);
  notice_->setVisible(!notice.isEmpty());
  static_cast<ConnectionDot*>(connectionDot_)->set(connectionStatus(conversation_.streamConnected(),
                                                                    healthUnavailable_, conversation_.streamFailure()));

  SendAnnouncer::News news;
  const auto& switching = contexts_.switchingTo();
  if (switching && contexts_.switchIsSlow()) news.slow = QStringLiteral("Still switching to ") + text(*switching) + QStringLiteral("…");
  if (contexts_.errorMessage()) news.failure = notice;
  const std::optional<QString> failure = news.failure;
  pickAnnouncer_.update(std::move(news));
  sayMove();
  shownPickFailure_ = failure;
}

void MainSplitView::sayMove() {
  const auto& move = contexts_.moved();
  const std::uint64_t id = move ? move->id : 0;
  // A move made before the view was built is no news to it.
  const bool news = shownMove_ && id != *shownMove_;
  shownMove_ = id;
  if (!news || !move || contexts_.selectedPick() != move->pick) return;

  // The view went where the user did not just pick: say where, in place of
  // the failure it ends, and only while it is still where the view is.
  if (shownPickFailure_) kit::withdrawAnnouncement(this, *shownPickFailure_);
  for (const auto& row : rows_) {
    if (row->name == move->pick) list_->scrollToItem(row->item);
  }
  if (!isVisible()) return;
  QString said = QStringLiteral("Switched to ") + text(move->pick) +
                 (move->afterAll ? QStringLiteral(" after all.") : QStringLiteral("."));
  // The composer still shows the pick left (it follows the move after this):
  // what was typed there stays there, unseen from the new pick.
  if (composerPick_ && *composerPick_ != move->pick) {
    const auto draft = conversation_.drafts().find(*composerPick_);
    if (draft != conversation_.drafts().end() && !platform::trimWhitespace(draft->second).empty()) {
      said += QStringLiteral(" Your draft stays in ") + text(*composerPick_) + QStringLiteral(".");
    }
  }
  kit::announce(list_, said, [contexts = QPointer<kit::ContextPickerModel>(&contexts_), id] {
    return contexts && contexts->moved() && contexts->moved()->id == id &&
           contexts->selectedPick() == contexts->moved()->pick;
  });
}

void MainSplitView::refreshDetail() {
  using LoadState = kit::ContextPickerModel::LoadState;
  const auto pick = contexts_.selectedPick();
  const auto& active = contexts_.active();
  if (pick && active) {
    detailState_ = Detail::conversation;
    const QString sub = subtitle();
    // The keyboard stays in the detail as the view moves to another pick, so
    // that no key typed after the move is lost. In the conversation it goes
    // to the new conversation; it leaves the old rows first, or Qt would pass
    // it down the chain of rows as each one goes.
    QWidget* focused = window()->focusWidget();
    const bool conversationMoves = conversationView_ && conversationView_->context() != *pick;
    const bool inConversation = conversationMoves && conversationView_->isAncestorOf(focused);
    if (inConversation) focused->clearFocus();
    if (!conversationView_) {
      conversationView_ = new ConversationView(*pick, sub, &conversation_, *services_.attachments,
                                               services_.conversation);
      static_cast<QVBoxLayout*>(conversationPage_->layout())->insertWidget(1, conversationView_, 1);
      connect(conversationView_, &ConversationView::titleChanged, this, &MainSplitView::refreshDetailHeader);
      refreshDetailHeader();
    } else if (conversationView_->context() != *pick) {
      conversationView_->setContext(*pick, sub);
    } else if (conversationView_->subtitle() != sub) {
      conversationView_->setSubtitle(sub);
    }

    // One set of controls follows the active context: a rebuild would end a
    // hold-to-talk press while the user is still speaking.
    if (audio_ && !voiceControls_) {
      voiceControls_ = new VoiceControls(audio_, active, false);
      bottomStack_->insertWidget(0, voiceControls_);
    } else if (audio_) {
      voiceControls_->setContext(active);
    } else if (!audio_ && voiceControls_) {
      delete voiceControls_;
      voiceControls_ = nullptr;
    }

    const bool canSend = !contexts_.switchingTo().has_value();
    if (!composer_ || composerPick_ != pick) {
      // A fresh composer per pick: nothing of the last one's editing carries over.
      ComposerView* old = std::exchange(composer_, nullptr);
      composerPick_ = pick;
      composer_ = new ComposerView(*pick, *active, &conversation_, canSend);
      bottomStack_->addWidget(composer_);
      composer_->show();
      // Tab goes from the conversation (and the voice controls) to the composer, as they stand.
      QWidget::setTabOrder(voiceControls_ ? static_cast<QWidget*>(voiceControls_) : conversationView_, composer_);
      if (old) retireComposer(old);
    } else {
      composer_->setTarget(*active);
      composer_->setCanSend(canSend);
    }
    if (inConversation) conversationView_->list()->setFocus(Qt::OtherFocusReason);
    detailStack_->setCurrentWidget(conversationPage_);
    return;
  }

  switch (contexts_.loadState()) {
    case LoadState::unavailable:
      detailState_ = Detail::unavailable;
      emptyState_->setTitle(QStringLiteral("Your contexts will be back"));
      emptyState_->setDetail(QStringLiteral("Reconnect to pick up the conversation."));
      emptyState_->setSymbol(QStringLiteral("wifi.slash"));
      detailStack_->setCurrentWidget(emptyState_);
      break;
    case LoadState::loaded:
      detailState_ = Detail::empty;
      emptyState_->setTitle(QStringLiteral("A place to begin"));
      emptyState_->setDetail(QStringLiteral("Start a context for something you want Talvo to work on."));
      emptyState_->setSymbol(QStringLiteral("bubble.left.and.bubble.right"));
      detailStack_->setCurrentWidget(emptyState_);
      break;
    case LoadState::idle:
    case LoadState::loading:
      detailState_ = Detail::loading;
      detailStack_->setCurrentWidget(loadingState_);
      break;
  }
}

void MainSplitView::retireComposer(ComposerView* old) {
  // The keys typed next go to the new composer, in its counterpart of the
  // control that had them: nothing between the two takes them.
  QWidget* focused = window()->focusWidget();
  if (old->isAncestorOf(focused)) {
    QWidget* send = composer_->sendButton();
    QWidget* editor = composer_->editor();
    (focused == old->sendButton() && send->isEnabled() ? send : editor)->setFocus(Qt::OtherFocusReason);
  }
  // It may be inside one of its own handlers: it goes later, hearing nothing more.
  disconnect(&conversation_, nullptr, old, nullptr);
  bottomStack_->removeWidget(old);
  old->hide();
  old->deleteLater();
}

void MainSplitView::refreshToolbar() { startAction_->setEnabled(!host_.isRunning() && !host_.isResolving()); }

void MainSplitView::setHovered(std::optional<std::string> name) {
  if (hoveredRow_ == name) return;
  hoveredRow_ = std::move(name);
  showRowStates();
}

void MainSplitView::openRowMenu(const std::string& name, QPoint globalPos, bool byKeyboard) {
  QWidget* frame = rowFrame(name);
  // One request may arrive twice (a key and the context menu event made of it).
  if (!frame || (rowMenu_ && rowMenu_->isVisible())) return;
  auto* menu = new QMenu(frame);
  rowMenu_ = menu;
  menu->setAttribute(Qt::WA_DeleteOnClose);
  actions_->fill(*menu, name);
  connect(menu, &QMenu::aboutToHide, this, &MainSplitView::dropHoverAwayFromPointer);
  menu->popup(globalPos);
  if (byKeyboard) highlightFirstPickable(*menu);
}

void MainSplitView::dropHoverAwayFromPointer() {
  if (!hoveredRow_) return;
  const QWidget* frame = rowFrame(*hoveredRow_);
  if (frame && frame->isVisible() && frame->rect().contains(frame->mapFromGlobal(QCursor::pos()))) return;
  setHovered(std::nullopt);
}

bool MainSplitView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
    placeOverlay();
  }
  if (watched == list_->viewport() && event->type() == QEvent::Resize &&
      static_cast<QResizeEvent*>(event)->size().width() != static_cast<QResizeEvent*>(event)->oldSize().width()) {
    // A list laid out top to bottom keeps its rows' old width: the rows (and their "…" buttons)
    // take the new one (a narrower sidebar, the scroll bar coming and going, a first show).
    list_->doItemsLayout();
  }
  if (watched == list_->viewport()) {
    switch (event->type()) {
      case QEvent::MouseButtonPress: {
        // The pointer is in use now: no ring until the keys are used again.
        window()->setAttribute(Qt::WA_KeyboardFocusChange, false);
        list_->viewport()->update();
        // A click puts the keyboard on the row under the pointer; only a primary one (the list's own) picks it.
        const auto* press = static_cast<QMouseEvent*>(event);
        const QModelIndex under = list_->indexAt(press->position().toPoint());
        if (press->button() != Qt::LeftButton && under.isValid() && list_->hasFocus()) {
          list_->selectionModel()->setCurrentIndex(under, QItemSelectionModel::NoUpdate);
        }
        [[fallthrough]];
      }
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
        // Only a primary click chooses a row; a secondary one opens its menu and switches nothing.
        if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) return true;
        break;
      default:
        break;
    }
  }
  if (watched == list_ && event->type() == QEvent::FocusIn) followListFocus(true);
  // A row's menu, the confirmations it opens and a switch to another window keep
  // the row the keyboard is on: a command from the row must reach its context.
  if (watched == list_ && event->type() == QEvent::FocusOut) {
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason) followListFocus(false);
  }
  if (watched == list_ && event->type() == QEvent::KeyPress) {
    // The menu key opens the focused row's menu (Shift+F10 arrives as a request, app-wide).
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Menu) {
      QContextMenuEvent request(QContextMenuEvent::Keyboard, QPoint(), QPoint());
      eventFilter(list_, &request);
      return true;
    }
  }
  if ((watched == list_ || watched == list_->viewport()) && event->type() == QEvent::ContextMenu) {
    // The menu key and Shift+F10 on the focused row, or a secondary click beside a row's content.
    auto* request = static_cast<QContextMenuEvent*>(event);
    const bool byKeyboard = request->reason() != QContextMenuEvent::Mouse;
    QListWidgetItem* item = list_->itemAt(list_->viewport()->mapFromGlobal(request->globalPos()));
    if (byKeyboard) item = list_->currentItem() ? list_->currentItem() : list_->selectedItems().value(0);
    const std::string name = item ? item->data(Qt::UserRole).toString().toStdString() : std::string();
    const auto row = std::find_if(rows_.begin(), rows_.end(), [&](const auto& r) { return r->name == name; });
    if (row != rows_.end() && (*row)->contextRow) {
      const QRect area = list_->visualItemRect(item);
      const QPoint at = byKeyboard ? list_->viewport()->mapToGlobal(QPoint(area.left() + 24, area.bottom()))
                                   : request->globalPos();
      openRowMenu(name, at, byKeyboard);
    }
    return true;
  }
  if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
    for (const auto& row : rows_) {
      if (row->frame != watched) continue;
      if (event->type() == QEvent::Enter) {
        setHovered(row->name);
      } else if (hoveredRow_ == row->name) {
        // An older row's late leave must not clear a newer row's hover.
        setHovered(std::nullopt);
      }
      break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void MainSplitView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  placeOverlay();
  QPointer<kit::ContextPickerModel> contexts(&contexts_);
  kit::detach(this, [contexts] { return loadVoices(contexts); });
}

void MainSplitView::showActivity(const std::string& name) {
  // The window's focus, not the application's: a row's menu holds that one while its command runs.
  QWidget* focused = window()->focusWidget();
  if (!inspector_ || !inspector_->isAncestorOf(focused)) activityOpener_ = focused;
  activityName_ = name;
  showingActivity_ = true;
  rebuildInspector();
}

void MainSplitView::closeActivity() {
  QWidget* focused = window()->focusWidget();
  const bool keyboardInside = inspector_ && focused && inspector_->isAncestorOf(focused);
  showingActivity_ = false;
  rebuildInspector();
  if (!keyboardInside) return;
  QWidget* opener = activityOpener_;
  if (opener && opener != list_ && opener->isVisible() && opener->isEnabled()) {
    opener->setFocus(Qt::OtherFocusReason);
    return;
  }
  // Back on the row it came from, said as a return to the list is.
  for (const auto& row : rows_) {
    if (activityName_ && row->name == *activityName_) {
      list_->selectionModel()->setCurrentIndex(list_->indexFromItem(row->item), QItemSelectionModel::NoUpdate);
    }
  }
  list_->setFocus(Qt::ActiveWindowFocusReason);
}

void MainSplitView::rebuildInspector() {
  const bool wanted = showingActivity_ && activityName_;
  if (inspector_ && (!wanted || inspector_->name() != *activityName_)) {
    delete inspector_;
    inspector_ = nullptr;
  }
  if (!wanted) {
    inspectorColumn_->hide();
    return;
  }
  if (!inspector_) {
    const std::string name = *activityName_;
    inspector_ = new ActivityView(
        name, host_, conversation_.api(), [this, name] { actions_->run(ContextAction::restart(name)); },
        [this, name] { actions_->confirm(ContextAction::clear(name, false)); }, [this] { closeActivity(); },
        services_.clock);
    // The row says what the inspector says, from the same poll on.
    connect(&inspector_->model(), &ActivityModel::changed, this, &MainSplitView::refreshRows);
    inspectorColumn_->layout()->addWidget(inspector_);
  }
  if (!inspectorColumn_->isVisibleTo(this)) {
    QList<int> sizes = splitter_->sizes();
    inspectorColumn_->show();
    const int total = sizes.value(0) + sizes.value(1) + sizes.value(2);
    const int sidebar = sizes.value(0);
    splitter_->setSizes({sidebar, qMax(0, total - sidebar - inspectorIdealWidth), inspectorIdealWidth});
  }
}

void MainSplitView::showStart() {
  if (startSheet_) {
    startSheet_->raise();
    return;
  }
  QPointer<kit::ContextPickerModel> contexts(&contexts_);
  auto* sheet = new StartContextSheet(host_, contexts_, [this, contexts] {
    kit::detach(this, [contexts] { return refreshContexts(contexts); });
  }, this);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->setWindowModality(Qt::WindowModal);
  // Started from the keyboard, the keyboard goes back to where it was: the
  // button lost focus while the start ran with it disabled.
  QWidget* button = toolbar_->widgetForAction(startAction_);
  if (button->hasFocus()) {
    connect(sheet, &QDialog::finished, button, [button] { button->setFocus(Qt::OtherFocusReason); });
  }
  startSheet_ = sheet;
  sheet->open();
}

}  // namespace talvo::mac
