/*
 * Builds the menu panel and keeps it in step with the app's models. HostMenuView follows AppModel
 * and holds either a ContextHealthMenu, which wraps a HostMenuContent for a session, or a bare
 * HostMenuContent without one. Changes of the session or its context picker run through
 * ContextHealthMenu::refresh to HostMenuContent::update, which lays the local facts over the rows
 * and has ContextHealthList rebuild them only when something differs. Restart clicks go the other
 * way, by callback, and end in a task owned by the host manager.
 */
#include "TalvoMac/Window/HostMenuView.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "TalvoKit/Support/Async.h"
#include "TalvoMac/App/AppModel.h"
#include "TalvoMac/App/Session.h"
#include "TalvoMac/App/UpdateChecker.h"
#include "TalvoMac/Host/HostManager.h"
#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Platform/ApplicationQuit.h"
#include "TalvoMac/Platform/Icons.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMac/Setup/SetupModel.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Style/SymbolView.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoStyle.h"
#include "TalvoMac/Voice/MacAudioController.h"
#include "TalvoMac/Voice/VoiceControlsView.h"
#include "TalvoMac/Window/ElidingLabel.h"
#include "TalvoMac/Window/HealthDot.h"
#include "TalvoMac/Window/HostResultView.h"
#include "TalvoMac/Window/UpdateOfferView.h"

namespace talvo::mac {

namespace {

using VoiceControls = VoiceControlsView;

/// The backend's rows with this computer's fact laid over each.
std::optional<std::vector<kit::SlowAgentContext>> withLocalFacts(const HostManager& host,
                                                                 std::optional<std::vector<kit::SlowAgentContext>> rows) {
  // No value stays no value, which HostMenuContent shows as the hint to link; an empty list stays
  // an empty list and still gets the health area.
  if (rows)
    for (auto& row : *rows) row = host.withLocalFacts(std::move(row));
  return rows;
}

QString hostMenuText(const std::string& value) { return QString::fromStdString(value); }

/// A one-point separator line in the hairline colour.
class MenuDivider : public QWidget {
 public:
  MenuDivider() { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), TalvoPalette::hairline());
  }
};

/// As tall as its content up to the limit; scrolls past it.
class HealthArea : public QScrollArea {
 public:
  // Before the first layout the viewport has no useful width, so the panel's width less its two 20
  // point margins stands in. The content is also measured at that width, since wrapped text can be
  // taller than its plain size hint. Without a frame, content of 130 under a maximum of 200 gives
  // 130, and content of 300 gives 200, with the rest scrolled.
  QSize sizeHint() const override {
    const int width = qMax(1, viewport()->width() > 1 ? viewport()->width() : HostMenuContent::panelWidth - 40);
    int content = 0;
    if (QWidget* inner = widget()) {
      content = inner->sizeHint().height();
      if (inner->hasHeightForWidth()) content = qMax(content, inner->heightForWidth(width));
    }
    return {QScrollArea::sizeHint().width(), qMin(maximumHeight(), content + 2 * frameWidth())};
  }
  // The minimum height equals the wanted height, so the layout does not squeeze the rows.
  QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }
};

// The label serves as text, tooltip and accessible name, because the button shows only its icon.
// The button has no parent yet; the caller's layout has to take it.
QToolButton* iconButton(const QString& symbol, const QString& label) {
  auto* button = new QToolButton;
  button->setToolButtonStyle(Qt::ToolButtonIconOnly);
  button->setIconSize(QSize(16, 16));
  button->setText(label);
  button->setToolTip(label);
  button->setAccessibleName(label);
  setButtonAppearance(button, false);
  // The icon is made in the current text colour, so it must be made again whenever the appearance
  // changes.
  const auto paint = [button, symbol] { button->setIcon(Icons::current().icon(symbol, TalvoPalette::text())); };
  paint();
  Appearance::whenChanged(button, paint);
  return button;
}

// The name is held by value and both objects by guarded pointers, because either may be gone by
// the time the task gets to it. The session is checked only after the restart has finished, and
// refreshes without a look at the command's result.
QCoro::Task<void> restartThenRefresh(QPointer<HostManager> host, QPointer<Session> session, std::string name) {
  if (host) co_await host->perform(ContextAction::restart(std::move(name)));
  if (session) co_await session->refresh();
}

QCoro::Task<void> resolveTools(QPointer<HostManager> host) {
  if (host) co_await host->resolveTools(false);
}

}  // namespace

// -- ContextHealthList ----------------------------------------------------------

ContextHealthList::ContextHealthList(std::vector<kit::SlowAgentContext> health, std::optional<std::string> error,
                                     HostManager& host, Restart restart, QWidget* parent)
    : QWidget(parent), host_(host), restart_(std::move(restart)) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(8);
  notice_ = new InlineNotice(QString(), QStringLiteral("wifi.slash"));
  layout_->addWidget(notice_);
  empty_ = new TalvoLabel(QStringLiteral("No contexts reporting yet"), TextStyle::callout, QFont::Normal,
                          TalvoPalette::Role::text2);
  layout_->addWidget(empty_);
  connect(&host_, &HostManager::changed, this, &ContextHealthList::refreshBusy);
  set(std::move(health), std::move(error));
}

// Rebuilds even for equal input, which costs new widgets for every row; HostMenuContent::update
// filters out unchanged values before calling this.
void ContextHealthList::set(std::vector<kit::SlowAgentContext> health, std::optional<std::string> error) {
  health_ = std::move(health);
  error_ = std::move(error);
  rebuild();
}

std::vector<QAbstractButton*> ContextHealthList::restartButtons() const { return restartButtons_; }

std::vector<HealthDot*> ContextHealthList::healthDots() const { return dots_; }

void ContextHealthList::rebuild() {
  notice_->setText(error_ ? hostMenuText(*error_) : QString());
  notice_->setVisible(error_.has_value());
  // With an error and no rows only the notice shows. Rows that are still known stay visible below
  // an error.
  empty_->setVisible(!error_ && health_.empty());

  // The keyboard on a row's Restart stays on its context's, or on the one in
  // its place: the rows are made again at every change of health.
  QWidget* focused = window()->focusWidget();
  // restartButtons_ and restartNames_ run in parallel, one entry per row, so the position found
  // here also gives the context's name.
  const auto onRow = std::find(restartButtons_.begin(), restartButtons_.end(), focused);
  std::optional<std::size_t> keyboardRow;
  if (onRow != restartButtons_.end()) keyboardRow = static_cast<std::size_t>(onRow - restartButtons_.begin());
  // Copied, because restartNames_ is cleared below while the name is still needed to find the row
  // again.
  const std::string keyboardName = keyboardRow ? restartNames_[*keyboardRow] : std::string();

  // The old rows stay in place until the new ones are filled and have the keyboard; hiding a
  // focused button earlier would make Qt move the focus elsewhere.
  QWidget* old = std::exchange(rows_, nullptr);
  // These lists point into the old rows, which are deleted later, so they are emptied before the
  // new rows are added.
  restartButtons_.clear();
  restartNames_.clear();
  dots_.clear();
  rows_ = new QWidget;
  auto* rows = new QVBoxLayout(rows_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(8);
  for (const auto& context : health_) {
    auto* row = new QWidget;
    // With the spacing, one row per rowHeight: the area's limit counts rows so.
    row->setMinimumHeight(HostMenuContent::rowHeight - 8);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);

    auto* dotBox = new QWidget;
    dotBox->setFixedWidth(24);
    auto* dotLayout = new QHBoxLayout(dotBox);
    dotLayout->setContentsMargins(0, 0, 0, 0);
    // The backend's word, but for a host this computer knows is down; this
    // computer's own progress plays no part here.
    auto* dot = new HealthDot(context.health(), hostMenuText(context.healthLabel()), false);
    dotLayout->addWidget(dot, 0, Qt::AlignCenter);
    dots_.push_back(dot);
    line->addWidget(dotBox, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new ElidingLabel(hostMenuText(context.name), Qt::ElideMiddle, TextStyle::body, QFont::Medium));
    texts->addWidget(new ElidingLabel(hostMenuText(context.healthLabel()), Qt::ElideRight, TextStyle::caption,
                                      QFont::Normal, TalvoPalette::Role::text2));
    line->addLayout(texts, 1);

    QToolButton* restart = iconButton(QStringLiteral("arrow.clockwise"), QStringLiteral("Restart ") + hostMenuText(context.name));
    // The name is captured as a copy: `context` refers to an element of health_, which the next
    // set replaces.
    connect(restart, &QToolButton::clicked, this, [this, name = context.name] {
      if (restart_) restart_(name);
    });
    restartButtons_.push_back(restart);
    restartNames_.push_back(context.name);
    line->addWidget(restart, 0, Qt::AlignVCenter);
    rows->addWidget(row);
  }
  layout_->addWidget(rows_);
  // New buttons start enabled, so a rebuild during a running command has to apply the busy state
  // itself instead of waiting for the host's next change.
  refreshBusy();
  if (keyboardRow && !restartButtons_.empty()) {
    const auto same = std::find(restartNames_.begin(), restartNames_.end(), keyboardName);
    // The name is tried first: if the context moved from row 2 to row 0, the keyboard follows it
    // to 0. If it is gone and two rows remain, min(2, 1) picks the last one. The check for an
    // empty list above keeps size() - 1 from wrapping around.
    const std::size_t row = same != restartNames_.end() ? static_cast<std::size_t>(same - restartNames_.begin())
                                                        : std::min(*keyboardRow, restartButtons_.size() - 1);
    restartButtons_[row]->setFocus(Qt::OtherFocusReason);
  }
  if (old) {
    // A row's button may be inside its own handler: the old rows go later.
    layout_->removeWidget(old);
    old->hide();
    old->deleteLater();
  }
  updateGeometry();
}

// Disables every Restart, not just the one clicked, while the host runs a command or resolves its
// tools. The host's change signal and each rebuild call it.
void ContextHealthList::refreshBusy() {
  const bool busy = host_.isRunning() || host_.isResolving();
  for (QAbstractButton* button : restartButtons_) button->setEnabled(!busy);
}

// -- HostMenuContent -----------------------------------------------------------

int HostMenuContent::healthAreaLimit(std::size_t rows, bool hasError) {
  // At least one row is counted, which leaves room for the "No contexts reporting yet" line. The
  // cap at 1000 comes before the cast, so a huge count cannot overflow the int. Three rows with an
  // error give 3 * rowHeight + errorHeight, or maximumHealthHeight if that is smaller.
  const int counted = static_cast<int>(std::min<std::size_t>(std::max<std::size_t>(rows, 1), 1000));
  return std::min(maximumHealthHeight, counted * rowHeight + (hasError ? errorHeight : 0));
}

HostMenuContent::HostMenuContent(HostManager& host, std::optional<std::vector<kit::SlowAgentContext>> health,
                                 std::optional<std::string> healthError, Action open, Action setUp,
                                 MacAudioController* audio, std::optional<std::string> context, Restart restart,
                                 HostMenuServices services, QWidget* parent)
    : QWidget(parent),
      host_(host),
      health_(withLocalFacts(host, std::move(health))),
      healthError_(std::move(healthError)),
      audio_(audio),
      context_(std::move(context)),
      services_(std::move(services)) {
  setFixedWidth(panelWidth);
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(20, 20, 20, 20);
  layout_->setSpacing(16);

  // 1. Header.
  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  header->addWidget(new SymbolView(QStringLiteral("pawprint.fill"), 22, [] { return TalvoPalette::glow(); }), 0,
                    Qt::AlignVCenter);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(new TalvoLabel(QStringLiteral("Talvo"), TextStyle::headline, QFont::DemiBold));
  titles->addWidget(new TalvoLabel(QStringLiteral("At home on your Mac"), TextStyle::caption, QFont::Normal,
                                   TalvoPalette::Role::text2));
  header->addLayout(titles);
  header->addStretch(1);
  auto* openIcon = iconButton(QStringLiteral("arrow.up.forward.app"), QStringLiteral("Open Talvo"));
  connect(openIcon, &QToolButton::clicked, this, [open] {
    if (open) open();
  });
  openIcon_ = openIcon;
  header->addWidget(openIcon, 0, Qt::AlignVCenter);
  layout_->addLayout(header);

  // 2.
  layout_->addWidget(new MenuDivider);

  // 3. Voice controls, rebuilt for a new active context.
  followVoiceContext();

  // 4. Health, or the hint to link.
  if (health_) {
    list_ = new ContextHealthList(*health_, healthError_, host_, std::move(restart));
    auto* inner = new QWidget;
    auto* stack = new QVBoxLayout(inner);
    stack->setContentsMargins(0, 2, 0, 2);
    stack->setSpacing(14);
    stack->addWidget(list_);
    scroll_ = new HealthArea;
    setUpControlsScroll(scroll_, QStringLiteral("Contexts"));
    scroll_->setWidget(inner);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    scroll_->viewport()->setAutoFillBackground(false);
    inner->setAutoFillBackground(false);
    // HealthArea::sizeHint reads this maximum as its limit, so it has to follow the number of
    // rows; update sets it again.
    scroll_->setMaximumHeight(healthAreaLimit(health_->size(), healthError_.has_value()));
    layout_->addWidget(scroll_);
  } else {
    hint_ = new QWidget;
    auto* hint = new QHBoxLayout(hint_);
    hint->setContentsMargins(0, 0, 0, 0);
    hint->setSpacing(6);
    hint->addWidget(new SymbolView(QStringLiteral("iphone"), 14, [] { return TalvoPalette::text2(); }), 0,
                    Qt::AlignVCenter);
    auto* label = new TalvoLabel(QStringLiteral("Open Talvo to link with your phone."), TextStyle::callout,
                                 QFont::Normal, TalvoPalette::Role::text2);
    label->setWordWrap(true);
    hint->addWidget(label, 1);
    layout_->addWidget(hint_);
  }

  // 5, 6.
  layout_->addWidget(new HostResultView(host_));
  Opener* opener = services_.opener;
  // The fallback is static so that it outlives this constructor and can serve later panels as
  // well.
  if (!opener) {
    static DesktopOpener desktop;
    opener = &desktop;
  }
  layout_->addWidget(new UpdateOfferView(services_.updates ? *services_.updates : UpdateChecker::shared(), *opener));

  // 7.
  if (setUp) {
    setUp_ = new QPushButton(QStringLiteral("Set Up Talvo\u2026"));
    setLinkAppearance(setUp_);
    setUp_->setAccessibleName(QStringLiteral("Set up Talvo on this Mac"));
    connect(setUp_, &QPushButton::clicked, this, [setUp] { setUp(); });
    layout_->addWidget(setUp_, 0, Qt::AlignLeft);
  }

  // 8, 9.
  layout_->addWidget(new MenuDivider);
  auto* footer = new QHBoxLayout;
  open_ = new QPushButton(QStringLiteral("Open Talvo"));
  setButtonAppearance(open_, true);
  connect(open_, &QPushButton::clicked, this, [open] {
    if (open) open();
  });
  footer->addWidget(open_);
  footer->addStretch(1);
  quit_ = new QPushButton(QStringLiteral("Quit"));
  setButtonAppearance(quit_, false);
  quit_->setToolTip(QStringLiteral("Quit Talvo; contexts keep running"));
  connect(quit_, &QPushButton::clicked, this, [this] {
    // A quit action given by the caller takes the place of quitting the application directly.
    if (services_.quit) {
      services_.quit();
    } else {
      quitApplication();
    }
  });
  footer->addWidget(quit_);
  layout_->addLayout(footer);
}

// Called by the constructor and by update. Without an audio controller, as in the unlinked panel,
// no voice controls are made.
void HostMenuContent::followVoiceContext() {
  if (!audio_) return;
  // The controls stay: a recording under way keeps its controls through a switch.
  if (voiceControls_) {
    voiceControls_->setContext(context_);
    return;
  }
  voiceControls_ = new VoiceControls(audio_, context_, true);
  // Index 2 follows the header (0) and the first divider (1); adding or removing an item above
  // means changing this number.
  layout_->insertWidget(2, voiceControls_);
}

void HostMenuContent::update(std::optional<std::vector<kit::SlowAgentContext>> health,
                             std::optional<std::string> healthError, std::optional<std::string> context) {
  // The active context is handled apart from the health, so switching contexts moves the voice
  // controls without rebuilding the health rows.
  if (context != context_) {
    context_ = std::move(context);
    followVoiceContext();
  }
  // health_ already holds rows with the local facts, so the new rows get them before the
  // comparison; otherwise unchanged health could look different and cause a rebuild.
  health = withLocalFacts(host_, std::move(health));
  if (health != health_ || healthError != healthError_) {
    health_ = std::move(health);
    healthError_ = std::move(healthError);
    if (list_ && health_) {
      list_->set(*health_, healthError_);
      // The area's height is read from the content's: drop the cached one now.
      list_->layout()->invalidate();
      scroll_->widget()->layout()->invalidate();
      scroll_->setMaximumHeight(healthAreaLimit(health_->size(), healthError_.has_value()));
      scroll_->updateGeometry();
    }
  }
}

// -- ContextHealthMenu ---------------------------------------------------------

ContextHealthMenu::ContextHealthMenu(Session& session, HostManager& host, Action open, Action setUp,
                                     HostMenuServices services, QWidget* parent)
    : QWidget(parent), session_(&session), host_(host) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  content_ = new HostMenuContent(
      host_, session.health(), session.healthError(), std::move(open), std::move(setUp), &session.audio(),
      session.contexts().active(), [this](const std::string& name) { restart(name); }, std::move(services));
  layout->addWidget(content_);
  // Health and its error come from the session, the active context from the picker, so both are
  // followed. Each signal passes all three values, and update drops what has not changed.
  connect(&session, &Session::changed, this, &ContextHealthMenu::refresh);
  connect(&session.contexts(), &kit::ContextPickerModel::changed, this, &ContextHealthMenu::refresh);
}

void ContextHealthMenu::refresh() {
  // The session can be destroyed before this widget; the guarded pointer is then null and the
  // panel keeps its last content.
  if (!session_) return;
  content_->update(session_->health(), session_->healthError(), session_->contexts().active());
}

// The task gets copies and guarded pointers and never uses `this`, because the panel may be gone
// before the restart ends.
void ContextHealthMenu::restart(const std::string& name) {
  QPointer<HostManager> host(&host_);
  QPointer<Session> session = session_;
  // Owned by the host manager, not the panel: closing the panel must not end it.
  kit::detach(&host_, [host, session, name] { return restartThenRefresh(host, session, name); });
}

// -- HostMenuView ----------------------------------------------------------------

HostMenuView::HostMenuView(AppModel& app, std::function<void()> openWindow, HostMenuServices services,
                           QWidget* parent)
    : QWidget(parent), app_(app), openWindow_(std::move(openWindow)), services_(std::move(services)) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  // As large as the panel's content: a tray panel grows and shrinks with it.
  layout_->setSizeConstraint(QLayout::SetFixedSize);
  connect(&app_, &AppModel::changed, this, &HostMenuView::refresh);
  refresh();
}

// refresh leaves just one of the two contents in place, and the linked one is asked first.
HostMenuContent* HostMenuView::content() const { return linked_ ? linked_->content() : unlinked_; }

void HostMenuView::open() {
  if (openWindow_) openWindow_();
}

void HostMenuView::setUp() {
  // Set before the window opens, so the request for the setup is already there when it comes up.
  app_.setup().setPresented(true);
  open();
}

void HostMenuView::refresh() {
  Session* session = app_.session();
  // Most app changes keep the session, and then the panel stays as it is. built_ marks the first
  // call: with no session both pointers are null, and the comparison alone would leave the view
  // empty.
  if (built_ && session == shownSession_.data()) return;
  built_ = true;
  shownSession_ = session;
  // The old content goes before the new one is made, so the two are never in the layout together
  // and the old panel's signal connections end here.
  delete linked_;
  linked_ = nullptr;
  delete unlinked_;
  unlinked_ = nullptr;
  HostMenuContent::Action open = [this] { this->open(); };
  HostMenuContent::Action setUp = [this] { this->setUp(); };
  if (session) {
    linked_ = new ContextHealthMenu(*session, app_.host(), open, setUp, services_);
    layout_->addWidget(linked_);
  } else {
    // Without health the content shows the hint to link, and without audio it has no voice
    // controls. The empty restart callback is never called, since no health list is made.
    unlinked_ = new HostMenuContent(
        app_.host(), std::nullopt, std::nullopt, open, setUp, nullptr, std::nullopt, [](const std::string&) {},
        services_);
    layout_->addWidget(unlinked_);
  }
}

// Looks for the host's tools each time the panel is shown. This task belongs to the view, unlike a
// restart, which the host manager owns so that it can outlive the panel.
void HostMenuView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  QPointer<HostManager> host(&app_.host());
  kit::detach(this, [host] { return resolveTools(host); });
}

}  // namespace talvo::mac
