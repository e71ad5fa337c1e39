/*
 * Puts the settings dialog together: a tab picker, a scrolling form for the chosen tab, lines for
 * progress, errors and notes, and a footer with Save and Cancel. buildChrome() makes the lasting
 * parts once, and rebuildContent() replaces the form when the tab changes. State changes meet in
 * refresh(), which derives texts, visibility, enabled states and window size from the host, the
 * app model and the sheet's flags. Credentials are edited in a draft that save() passes to a
 * callback, while login item changes take effect directly. save() and unlink() are coroutines that
 * check, after waiting, whether the sheet still exists.
 */
#include "TalvoMac/Setup/SettingsSheet.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoKit/Support/UserSentence.h"
#include "TalvoMac/App/AppModel.h"
#include "TalvoMac/Host/HostManager.h"
#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Platform/Icons.h"
#include "TalvoMac/Platform/LoginItem.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Style/SheetHeading.h"
#include "TalvoMac/Style/SymbolView.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoStyle.h"
#include "TalvoMac/Style/TalvoTextStyle.h"
#include "TalvoPlatform/Text.h"

namespace talvo::mac {

namespace {

class TabSegment;
class SegmentTrack;

/// The segments read as the sheet's tabs, not as check boxes: a screen reader
/// says "tab", which one is selected, and presses one to switch.
class TabSegmentAccessible final : public QAccessibleWidget {
 public:
  explicit TabSegmentAccessible(QAbstractButton* segment) : QAccessibleWidget(segment, QAccessible::PageTab) {}

  // The selected bit mirrors the button's checked state, which the exclusive button group
  // maintains, so there is no second record of the current tab.
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.selectable = true;
    state.selected = button()->isChecked();
    return state;
  }
  QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
  // A press goes through click(), the same path as the mouse: the button group emits idClicked and
  // setTab() runs. Calling setChecked() here would fill the segment without changing the form.
  void doAction(const QString& name) override {
    if (name == pressAction()) {
      if (button()->isEnabled()) button()->click();
      return;
    }
    QAccessibleWidget::doAction(name);
  }

 private:
  // The cast is valid because the constructor accepts nothing but a QAbstractButton.
  QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

// Declared ahead of its body: the TabSegment constructor needs it through
// installTabAccessibility(), while the body needs both classes complete for its dynamic_casts.
QAccessibleInterface* tabAccessibility(const QString&, QObject* object);

// The constructors of the segments and the track all call this. The static's initialiser runs once
// per process, so the factory is registered a single time, before any of these widgets can be
// asked for its accessible interface.
void installTabAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(tabAccessibility);
    return true;
  }();
  (void)installed;
}

/// One segment of the tab picker: the tab's symbol and title, filled while selected.
class TabSegment final : public QAbstractButton {
 public:
  TabSegment(const QString& title, QString symbol, QWidget* parent) : QAbstractButton(parent), symbol_(std::move(symbol)) {
    installTabAccessibility();
    setText(title);
    setCheckable(true);
    setAccessibleName(title);
    // The event names which state bits changed, not their new values. A segment being deselected
    // therefore also sends selected = true, and the reader gets the actual value from state().
    connect(this, &QAbstractButton::toggled, this, [this] {
      QAccessible::State changed;
      changed.selected = true;
      QAccessibleStateChangeEvent event(this, changed);
      QAccessible::updateAccessibility(&event);
    });
    // Segments can be reached with Tab, but a mouse click does not move the focus to them.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

  // Width is the title plus the icon, a gap of 6 and 24 of padding; height is the larger of text
  // and icon plus 12. A title 50 wide and 17 high gives 50 + 14 + 6 + 24 = 94 by 17 + 12 = 29.
  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + kIcon + 6 + 24, qMax(metrics.height(), kIcon) + 12};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
    if (isChecked()) {
      painter.setPen(QPen(TalvoPalette::hairline(), 1));
      painter.setBrush(TalvoPalette::surface());
      painter.drawRoundedRect(box, 6, 6);
    }
    // Only a keyboard user needs the ring; a click already shows the selection.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) paintFocusRing(painter, box, 6);
    const QColor color = isChecked() ? TalvoPalette::text() : TalvoPalette::text2();
    const QFontMetrics metrics(font());
    const int textWidth = metrics.horizontalAdvance(text());
    const int total = kIcon + 6 + textWidth;
    // Icon, gap and title are centred as one block. In a segment 120 wide with a title of 50, the
    // block is 70, so the icon starts at 25 and the title at 45. The gap of 6 here has to match
    // the one in sizeHint().
    const int left = (width() - total) / 2;
    const QIcon icon = Icons::current().icon(symbol_, color);
    icon.paint(&painter, QRect(left, (height() - kIcon) / 2, kIcon, kIcon));
    painter.setPen(color);
    painter.drawText(QRect(left + kIcon + 6, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
  }

 private:
  static constexpr int kIcon = 14;
  QString symbol_;
};

/// The segmented control's track.
class SegmentTrack final : public QWidget {
 public:
  explicit SegmentTrack(QWidget* parent) : QWidget(parent) { installTabAccessibility(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(TalvoPalette::hairline(), 1));
    painter.setBrush(TalvoPalette::agentBubble());
    // A one-pixel pen is centred on its path, so the half-pixel inset keeps the whole outline
    // inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  }
};

// Uses dynamic_cast because these two classes have no Q_OBJECT macro and qobject_cast needs one.
// Returning null for other objects leaves them to Qt's remaining factories.
QAccessibleInterface* tabAccessibility(const QString&, QObject* object) {
  if (auto* segment = dynamic_cast<TabSegment*>(object)) return new TabSegmentAccessible(segment);
  if (auto* track = dynamic_cast<SegmentTrack*>(object)) return new QAccessibleWidget(track, QAccessible::PageTabList);
  return nullptr;
}

/// The footer's bar: a raised surface with a hairline above it.
class FooterBar final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), TalvoPalette::surface());
    painter.setPen(QPen(TalvoPalette::hairline(), 1));
    painter.drawLine(QPointF(0, 0.5), QPointF(width(), 0.5));
  }
};

// Shown as a visible line and also set as Cancel's accessible description, so both say the same.
constexpr const char* appliedAtOnceNote = "Changes on this tab apply at once; Cancel does not undo them.";

/// A line inset 24 points left and right and 12 below.
QWidget* insetLine(QWidget* parent, QWidget* content) {
  // Returns the wrapping line, not the content, so that callers hide the margins together with the
  // text and an unused line takes no height.
  auto* line = new QWidget(parent);
  auto* layout = new QHBoxLayout(line);
  layout->setContentsMargins(24, 0, 24, 12);
  layout->setSpacing(6);
  content->setParent(line);
  layout->addWidget(content, 1);
  return line;
}

}  // namespace

// The titles are also part of the object names of the segments and the form, such as
// SettingsTab-General, so changing one changes the names a lookup must use.
QString SettingsSheet::title(Tab tab) {
  switch (tab) {
    case Tab::general:
      return QStringLiteral("General");
    case Tab::runtime:
      return QStringLiteral("Runtime");
    case Tab::usage:
      return QStringLiteral("Usage");
    case Tab::account:
      return QStringLiteral("Account");
  }
  // Reached just for a value outside the enum. With no default case in the switch, a compiler can
  // warn when a new tab is left out.
  return {};
}

QString SettingsSheet::symbol(Tab tab) {
  switch (tab) {
    case Tab::general:
      return QStringLiteral("gearshape");
    case Tab::runtime:
      return QStringLiteral("desktopcomputer");
    case Tab::usage:
      return QStringLiteral("gauge.with.dots.needle.33percent");
    case Tab::account:
      return QStringLiteral("person.crop.circle");
  }
  return {};
}

SettingsSheet::SettingsSheet(Tab tab, HostManager* host, ClaudeAccountModel* account, Credentials originalCredentials,
                             Unlink onUnlink, Save onSave, Services services, QWidget* parent)
    : QDialog(parent),
      tab_(tab),
      host_(host),
      account_(account),
      originalCredentials_(std::move(originalCredentials)),
      onUnlink_(std::move(onUnlink)),
      onSave_(std::move(onSave)),
      services_(std::move(services)),
      draft_(originalCredentials_),
      repoRoot_(host->repoRoot()) {
  // The opener is settled first because the fallback login item below is constructed with it.
  // Services passed in by the caller are used as they are and must outlive the sheet.
  if (services_.opener == nullptr) {
    ownOpener_ = std::make_unique<DesktopOpener>();
    services_.opener = ownOpener_.get();
  }
  if (services_.loginItem == nullptr) {
    ownLoginItem_ = std::make_unique<AutostartLoginItem>(
        std::filesystem::path(QCoreApplication::applicationFilePath().toStdString()), *services_.opener);
    services_.loginItem = ownLoginItem_.get();
  }
  // Read before the first refresh(), which runs at the end of the constructor through
  // rebuildContent().
  loginStatus_ = services_.loginItem->status();

  setWindowTitle(QStringLiteral("Settings"));
  setWindowModality(Qt::WindowModal);
  setObjectName(QStringLiteral("SettingsSheet"));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // host is dereferenced from the initialiser list on, so it must not be null. draft_ is copied
  // from the member originalCredentials_, as the parameter has been moved from by then, which
  // requires that member to be declared before draft_.
  buildChrome(layout);

  // Must exist before rebuildContent(), whose refresh() calls applySize() and asks this animation
  // for its state.
  resize_ = new QVariantAnimation(this);
  resize_->setDuration(static_cast<int>(resizeDuration.count()));
  resize_->setEasingCurve(QEasingCurve::InOutQuad);
  // Fixing the size at each step moves the minimum and maximum along with it, so the user cannot
  // resize the sheet, and its position is corrected as it grows.
  connect(resize_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    setFixedSize(value.toSize());
    keepOnScreen();
  });

  connect(host_, &HostManager::changed, this, &SettingsSheet::refresh);
  if (services_.app) connect(services_.app, &AppModel::changed, this, &SettingsSheet::refresh);
  // An approval given in the system's settings shows on return to the app.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) readLoginStatus();
  });

  rebuildContent();
  applySize(false);
}

SettingsSheet::~SettingsSheet() = default;

LoginItem& SettingsSheet::loginItem() const { return *services_.loginItem; }
Opener& SettingsSheet::opener() const { return *services_.opener; }

// Builds the parts that stay for the sheet's lifetime, from top to bottom. It needs tab_ set, and
// leaves the scroll area empty for rebuildContent() to fill.
void SettingsSheet::buildChrome(QVBoxLayout* layout) {
  layout->addWidget(new SheetHeading(QStringLiteral("Settings"), QStringLiteral("Your account, your contexts, your Mac."),
                                     QStringLiteral("slider.horizontal.3"), this));

  auto* pickerLine = new QWidget(this);
  auto* pickerLayout = new QHBoxLayout(pickerLine);
  pickerLayout->setContentsMargins(24, 0, 24, 12);
  auto* track = new SegmentTrack(pickerLine);
  track->setObjectName(QStringLiteral("SettingsTabs"));
  track->setAccessibleName(QStringLiteral("Settings"));
  auto* trackLayout = new QHBoxLayout(track);
  trackLayout->setContentsMargins(2, 2, 2, 2);
  trackLayout->setSpacing(2);
  tabs_ = new QButtonGroup(this);
  tabs_->setExclusive(true);
  for (Tab each : allTabs) {
    auto* segment = new TabSegment(title(each), symbol(each), track);
    segment->setObjectName(QStringLiteral("SettingsTab-") + title(each));
    segment->setChecked(each == tab_);
    trackLayout->addWidget(segment);
    // The Tab value serves as the button's id, so setTab() can find a segment by tab and the click
    // handler can turn the id back into a tab.
    tabs_->addButton(segment, static_cast<int>(each));
  }
  pickerLayout->addWidget(track);
  layout->addWidget(pickerLine);
  // idClicked comes from clicks, not from setChecked(), so the setChecked() inside setTab() does
  // not call setTab() again.
  connect(tabs_, &QButtonGroup::idClicked, this, [this](int id) { setTab(static_cast<Tab>(id)); });
  // The sheet opens with the keyboard on the tab it shows.
  if (QAbstractButton* shown = tabs_->button(static_cast<int>(tab_))) shown->setFocus(Qt::OtherFocusReason);

  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("SettingsForm"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setUpControlsScroll(scroll_, QStringLiteral("Settings form"));
  // The stretch factor gives spare height to the form; when the sheet is short, the form scrolls
  // and the footer stays in view.
  layout->addWidget(scroll_, 1);

  auto* running = new QWidget;
  auto* runningLayout = new QHBoxLayout(running);
  runningLayout->setContentsMargins(0, 0, 0, 0);
  runningLayout->setSpacing(6);
  runningLayout->addWidget(new SymbolView(QStringLiteral("clock"), 12, [] { return TalvoPalette::text2(); }, running),
                           0, Qt::AlignTop);
  runningText_ = new TalvoLabel(TextStyle::caption, QFont::Normal, TalvoPalette::Role::text2, running);
  runningText_->setObjectName(QStringLiteral("SettingsRunningText"));
  runningText_->setWordWrap(true);
  runningLayout->addWidget(runningText_, 1);
  runningLine_ = insetLine(this, running);
  layout->addWidget(runningLine_);

  notice_ = new InlineNotice(QString(), QStringLiteral("exclamationmark.triangle"));
  notice_->setObjectName(QStringLiteral("SettingsNotice"));
  // Under the form, away from the control it concerns: Tab reaches it.
  kit::makeTextStop(notice_);
  noticeLine_ = insetLine(this, notice_);
  layout->addWidget(noticeLine_);

  // Save and Cancel are about the drafts: what these tabs change is done already.
  atOnce_ = new TalvoLabel(QString::fromUtf8(appliedAtOnceNote), TextStyle::caption, QFont::Normal,
                           TalvoPalette::Role::text2);
  atOnce_->setObjectName(QStringLiteral("SettingsAppliedAtOnce"));
  atOnce_->setWordWrap(true);
  atOnceLine_ = insetLine(this, atOnce_);
  layout->addWidget(atOnceLine_);

  auto* footer = new FooterBar(this);
  footer->setObjectName(QStringLiteral("SettingsFooter"));
  auto* footerLayout = new QHBoxLayout(footer);
  footerLayout->setContentsMargins(20, 20, 20, 20);
  footerLayout->setSpacing(10);
  rescan_ = new QPushButton(QStringLiteral("Rescan tools"), footer);
  rescan_->setObjectName(QStringLiteral("RescanTools"));
  rescan_->setToolTip(QStringLiteral("Rescan command-line tools"));
  // In a dialog, a focused auto-default button takes over Return. Turning that off here and on
  // Cancel keeps Save the default while either has the focus.
  rescan_->setAutoDefault(false);
  setLinkAppearance(rescan_);
  footerLayout->addWidget(rescan_);
  footerLayout->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), footer);
  cancel_->setObjectName(QStringLiteral("SettingsCancel"));
  cancel_->setAutoDefault(false);
  setButtonAppearance(cancel_, false);
  footerLayout->addWidget(cancel_);
  save_ = new QPushButton(QStringLiteral("Save"), footer);
  save_->setObjectName(QStringLiteral("SettingsSave"));
  save_->setDefault(true);
  setButtonAppearance(save_, true);
  footerLayout->addWidget(save_);
  for (QPushButton* button : {rescan_, cancel_, save_}) button->setMinimumHeight(32);
  layout->addWidget(footer);

  // The lookup is started on the host through a captured host pointer, so the lambda does not use
  // the sheet.
  connect(rescan_, &QPushButton::clicked, this, [this] {
    kit::detach(this, [host = host_] { return host->resolveTools(true); });
  });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(save_, &QPushButton::clicked, this, [this] { kit::detach(this, [this] { return save(); }); });
}

// Puts the footer's stops last, whatever the tab. Qt's own focus chain follows the order in which
// widgets joined the window, and the form is built after the footer, so Tab would otherwise reach
// Save before the form's controls.
bool SettingsSheet::focusNextPrevChild(bool next) {
  QWidget* footer = cancel_->parentWidget();
  QList<QWidget*> stops;
  QList<QWidget*> footerStops;
  for (QWidget* widget : findChildren<QWidget*>()) {
    // Hidden or disabled widgets, and those that do not accept Tab, are no stops.
    if (!(widget->focusPolicy() & Qt::TabFocus) || !widget->isVisible() || !widget->isEnabled()) continue;
    (footer->isAncestorOf(widget) ? footerStops : stops) << widget;
  }
  stops << footerStops;
  // The index is -1 when the focus is not on a stop, for example while it is parked on the window.
  // Qt's own handling then picks the next widget.
  const qsizetype at = stops.indexOf(QApplication::focusWidget());
  if (stops.isEmpty() || at < 0) return QDialog::focusNextPrevChild(next);
  const qsizetype count = stops.size();
  // Wraps at both ends. With 5 stops, forward from index 4 gives (4 + 1) % 5 = 0, and backward
  // from index 0 gives (0 + 4) % 5 = 4; adding count - 1 avoids a negative index.
  stops[(at + (next ? 1 : count - 1)) % count]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

// Serves clicks as well as calls from code, so it also checks the segment itself; the exclusive
// group unchecks the previous one.
void SettingsSheet::setTab(Tab tab) {
  if (QAbstractButton* segment = tabs_->button(static_cast<int>(tab))) {
    // The keyboard's place in the picker follows the selected tab.
    const auto buttons = tabs_->buttons();
    const bool pickerFocused =
        std::any_of(buttons.begin(), buttons.end(), [](const QAbstractButton* each) { return each->hasFocus(); });
    segment->setChecked(true);
    if (pickerFocused) segment->setFocus(Qt::TabFocusReason);
  }
  // Choosing the tab already shown keeps its form, along with the scroll position and the focus in
  // it.
  if (tab == tab_ && content_) return;
  tab_ = tab;
  rebuildContent();
}

// Swaps in a new form for tab_. What the user typed survives the switch only as far as it is held
// in the sheet's members, since the old widgets go away.
void SettingsSheet::rebuildContent() {
  if (QWidget* old = scroll_->takeWidget()) {
    old->hide();
    // Deletion is deferred, so a signal handler of a control in the old form can finish first.
    old->deleteLater();
  }
  auto* form = new QWidget;
  form->setObjectName(QStringLiteral("SettingsTab-") + title(tab_) + QStringLiteral("-content"));
  auto* layout = new QVBoxLayout(form);
  layout->setContentsMargins(24, 4, 24, 16);
  layout->setSpacing(18);
  switch (tab_) {
    case Tab::general:
      layout->addWidget(buildGeneralTab());
      break;
    case Tab::runtime:
      layout->addWidget(buildRuntimeTab());
      layout->addWidget(buildRepositorySection());
      break;
    case Tab::usage:
      layout->addWidget(buildUsageTab());
      break;
    case Tab::account:
      layout->addWidget(buildAccountTab());
      break;
  }
  // Keeps the sections at the top when the form is shorter than the scroll area.
  layout->addStretch(1);
  scroll_->setWidget(form);
  content_ = form;
  // The new widgets get their current texts and states here, so refresh() must come after the
  // tab's sections are built.
  refresh();
}

// Returns a cleaned copy and leaves the draft as typed, so the text does not change under the
// user's cursor. A draft token with a trailing space still compares equal to the same stored token
// without it, and save() then sees no change.
Credentials SettingsSheet::trimmed() const {
  return {platform::trimWhitespace(draft_.backendURL), platform::trimWhitespace(draft_.userID), platform::trimWhitespace(draft_.token)};
}

bool SettingsSheet::showsClaudeCode() const {
  return tab_ == Tab::runtime && host_->mode() == runtime::RuntimeMode::bundled;
}

// The sheet's own error hides the host's until it is reset.
std::optional<std::string> SettingsSheet::noticeText() const {
  if (settingsError_) return settingsError_;
  return hostError();
}

std::optional<std::string> SettingsSheet::hostError() const {
  std::optional<std::string> error = host_->lastError();
  // A sign-in's end points into Settings: here it points at the button
  // itself, or at the tab that has it.
  const std::string_view elsewhere = HostManagerTexts::signInIncomplete;
  // Works on a copy, so the host's text stays as it is. An error of 80 characters that ends in a
  // 30-character hint is cut to 50, and the hint that fits the shown tab is appended. Errors
  // without that ending pass unchanged.
  if (error && error->ends_with(elsewhere)) {
    error->resize(error->size() - elsewhere.size());
    *error += showsClaudeCode() ? HostManagerTexts::signInIncompleteHere : HostManagerTexts::signInIncompleteOnRuntimeTab;
  }
  return error;
}

QSize SettingsSheet::targetSize() const {
  QSize size(sheetWidth, showsClaudeCode() ? tallHeight : shortHeight);
  // Never taller than the screen's usable area: the form scrolls, Save and Cancel stay in reach.
  if (const QScreen* shownOn = screen()) {
    const QRect area = shownOn->availableGeometry();
    // Height of the window's frame outside its content, mainly the title bar. With 800 points
    // available and a frame of 28, the content may be at most 772 high.
    const int frame = std::max(0, frameGeometry().height() - height());
    size = size.boundedTo(QSize(area.width(), area.height() - frame));
  }
  return size;
}

// Moves the window vertically so that a grown sheet stays inside the usable area. Before the sheet
// is shown it does nothing, as there is no position to correct yet.
void SettingsSheet::keepOnScreen() {
  const QScreen* shownOn = screen();
  if (!shownOn || !isVisible()) return;
  const QRect area = shownOn->availableGeometry();
  const QRect frame = frameGeometry();
  int shift = 0;
  if (frame.bottom() > area.bottom()) shift = area.bottom() - frame.bottom();
  // Tested second so that the top edge wins when both do not fit. In an area from 25 to 799, a
  // frame from 50 to 899 first gets a shift of -100, which would put its top at -50; the shift
  // becomes 25 - 50 = -25 instead.
  if (frame.top() + shift < area.top()) shift = area.top() - frame.top();
  if (shift != 0) move(pos() + QPoint(0, shift));
}

// Covers a save or an unlink started here and an account change the app model reports, so that one
// of them keeps the others from starting.
bool SettingsSheet::changingAccount() const {
  return savingLink_ || unlinking_ || (services_.app && services_.app->changingAccount());
}

// Decides whether the button is enabled and is asked again at the start of save(), as the state
// may have changed since the last refresh().
bool SettingsSheet::canSave() const {
  return trimmed().isComplete() && !host_->isRunning() && !savingLoginItem_ && !changingAccount();
}

// Brings the sheet in line with the current state and is called after any change to the flags or
// errors, as well as on signals from the host and the app. It sets everything from scratch, so
// repeated calls do no harm.
void SettingsSheet::refresh() {
  // The Claude Code section heads a command's sign-in with this same sentence.
  const bool showRunning = host_->isRunning() && host_->lastOutput().has_value() &&
                           !(showsClaudeCode() && host_->waitsOnClaudeSignIn());
  // showRunning includes the has_value() test, so the output is dereferenced only when there is
  // one.
  runningText_->setText(showRunning ? QString::fromStdString(*host_->lastOutput()) : QString());
  runningLine_->setVisible(showRunning);

  const std::optional<std::string> notice = noticeText();
  notice_->setText(notice ? QString::fromStdString(*notice) : QString());
  noticeLine_->setVisible(notice.has_value());

  rescan_->setVisible(tab_ == Tab::runtime);
  const bool appliedAtOnce = tab_ == Tab::general || tab_ == Tab::runtime;
  atOnceLine_->setVisible(appliedAtOnce);
  // Heard where the choice is made; set only when it changes, as each set is news to a screen reader.
  const QString cancelDescription = appliedAtOnce ? QString::fromUtf8(appliedAtOnceNote) : QString();
  if (cancel_->accessibleDescription() != cancelDescription) cancel_->setAccessibleDescription(cancelDescription);
  const bool canRescan = !host_->isRunning() && !host_->isResolving();
  // The button is parked before it is disabled, so that the keyboard's place is remembered and
  // restore() can return to it after the lookup.
  if (!canRescan) rescanFocus_.parkIfIn(rescan_);
  rescan_->setEnabled(canRescan);
  rescanFocus_.restore();
  save_->setEnabled(canSave());
  // One account change at a time: a save and an unlink would race for the keyring.
  if (unlink_) unlink_->setEnabled(!changingAccount());
  // A link the backend refused (or that could not be checked) is not shown as linked.
  if (linkedSection_) linkedSection_->setVisible(!services_.app || services_.app->linkInUse());

  refreshGeneral();
  refreshRepository();
  // The target size depends on the tab and the run mode, so a mode change reported by the host
  // also resizes the sheet.
  applySize(true);
  sayHostResult();
}

void SettingsSheet::sayHostResult() {
  const bool busy = host_->isRunning() || host_->isResolving();
  // An error takes precedence over output, and goes through hostError() so that its hint matches
  // the notice on screen.
  const std::optional<std::string> result = host_->lastError() ? hostError() : host_->lastOutput();
  const QString shown = !busy && result ? QString::fromStdString(*result) : QString();
  // A command that ends as the one before did is news too.
  const bool fresh = !shown.isEmpty() && shown != std::exchange(hostResult_, shown);
  if (fresh && hostVoice_.speaks()) kit::announce(this, shown);
}

// Called on each refresh(), so it has to leave a resize in progress alone when the goal is the
// same. For a new goal it stops the animation and starts again from the size reached so far.
void SettingsSheet::applySize(bool animated) {
  const QSize target = targetSize();
  if (resize_->state() == QAbstractAnimation::Running) {
    if (resize_->endValue().toSize() == target) return;
    resize_->stop();
  }
  // The limits are compared too: a sheet that happens to have the right size but is not fixed yet
  // still needs setFixedSize().
  if (size() == target && minimumSize() == target && maximumSize() == target) return;
  // Goes to the size in one step before the sheet is visible, and when the user prefers reduced
  // motion.
  if (!animated || !isVisible() || Appearance::current().reduceMotion()) {
    setFixedSize(target);
    keepOnScreen();
    return;
  }
  resize_->setStartValue(size());
  resize_->setEndValue(target);
  resize_->start();
}

// The error is stored before refresh(), which shows it through noticeText(). It stays until
// another action resets it or a later failure replaces it.
void SettingsSheet::fail(std::string message) {
  settingsError_ = std::move(message);
  refresh();
  // Each failure is news, also one that ends as the one before did.
  if (isVisible()) kit::announce(this, QString::fromStdString(*settingsError_));
}

// Stores the repository path first, in developer mode, and then the credentials. If the
// credentials fail afterwards, the path stays changed. Unchanged credentials close the sheet
// without running the callback.
QCoro::Task<void> SettingsSheet::save() {
  if (!canSave()) co_return;
  if (host_->mode() == runtime::RuntimeMode::developer) {
    try {
      // setRepoRoot() may throw; the sheet then stays open with the reason and the credentials are
      // not touched.
      host_->setRepoRoot(repoRoot_);
    } catch (...) {
      fail(kit::userSentence(std::current_exception()));
      co_return;
    }
  }
  const Credentials link = trimmed();
  if (link == originalCredentials_) {
    accept();
    co_return;
  }
  // The sheet can be destroyed while the coroutine waits. The guard detects that, and the copy of
  // the callback lives in the coroutine's frame, so it does not go away with the sheet's member.
  const QPointer self(this);
  const Save run = onSave_;
  // The keyring may take its time: Save stays off until it has answered.
  savingLink_ = true;
  refresh();
  std::optional<std::string> failure;
  try {
    co_await run(link);
  } catch (...) {
    failure = kit::userSentence(std::current_exception());
  }
  // Must come before any member is touched; the failure was kept in a local for this reason.
  if (!self) co_return;
  // Cleared before fail(), whose refresh() can then enable Save for another try.
  savingLink_ = false;
  if (failure) {
    fail(*failure);
    co_return;
  }
  accept();
}

// Applies the switch directly. An older error is cleared first, and the flag holds Save off until
// the service has answered.
void SettingsSheet::setLoginItem(bool enabled) {
  savingLoginItem_ = true;
  settingsError_.reset();
  refresh();
  std::optional<std::string> failure;
  try {
    if (enabled) {
      loginItem().registerService();
    } else {
      loginItem().unregisterService();
    }
  } catch (...) {
    failure = "Could not change the login item: " + kit::userSentence(std::current_exception());
  }
  savingLoginItem_ = false;
  // The status is read back instead of assumed from the request, since a registration may fail or
  // still need approval. This happens on failure too, so the form shows what is really in force.
  loginStatus_ = loginItem().status();
  if (failure) {
    fail(*failure);
  } else {
    refresh();
  }
}

void SettingsSheet::openLoginSettings() {
  settingsError_.reset();
  refresh();
  // The callback may arrive after the sheet has closed, so it holds a QPointer and drops the
  // sentence if the sheet is gone.
  loginItem().openSettings([self = QPointer(this)](const QString& sentence) {
    if (self) self->fail(sentence.toStdString());
  });
}

void SettingsSheet::readLoginStatus() {
  loginStatus_ = loginItem().status();
  refresh();
}

// Follows the same pattern as save(): refuse while another account change is under way, set the
// flag, wait on a local copy of the callback, then check that the sheet still exists. Success
// closes the sheet; a failure leaves it open with the reason.
QCoro::Task<void> SettingsSheet::unlink() {
  if (changingAccount()) co_return;
  const QPointer self(this);
  const Unlink run = onUnlink_;
  unlinking_ = true;
  refresh();
  std::optional<std::string> failure;
  try {
    co_await run();
  } catch (...) {
    failure = kit::userSentence(std::current_exception());
  }
  if (!self) co_return;
  // Reset before refresh(), which reads it through changingAccount() to enable Save and the unlink
  // button again.
  unlinking_ = false;
  refresh();
  if (failure) {
    fail(*failure);
    co_return;
  }
  accept();
}

}  // namespace talvo::mac
