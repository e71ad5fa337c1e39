/*
 * Shows the setup guide as a list of steps beside a detail pane for one of them. New values arrive
 * whole through setValues(), which moves a selection that was following the current step, then
 * refreshes the toolbar button, the list and the detail, and last announces new failures. The
 * detail is rebuilt only when a signature of what the shown step draws has changed, because a
 * rebuild destroys its widgets. The pairing and permission views survive rebuilds: they are parked
 * under a hidden widget before the old detail is deleted.
 */
#include "TalvoMac/Setup/SetupContent.h"

#include <algorithm>
#include <utility>

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListWidget>
#include <QPainter>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QStringList>
#include <QTextCursor>
#include <QVBoxLayout>

#include "TalvoKit/Cards/ActivityIndicator.h"
#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Setup/SetupStepViews.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Style/SharedSpeaker.h"
#include "TalvoMac/Style/SidebarTitlebarInset.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoStyle.h"

namespace talvo::mac {

namespace {

/// The detail column's background, resolved at every paint.
class CanvasPane final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), TalvoPalette::canvas());
  }
};

}  // namespace

// The selection wins, then the first step the state calls current. The last step is the fallback
// both when no state is known and when nothing is left to do.
SetupStep SetupContent::shownStep(const std::optional<SetupStep>& selection, const std::optional<SetupState>& state) {
  if (selection) return *selection;
  if (state) {
    if (const auto current = state->current()) return *current;
  }
  return SetupStep::tryIt;
}

// Moves the selection along only if it was on the old current step or empty. When the current step
// goes from link to claude, a selection on link becomes claude, while one on keepRunning stays. If
// the current step has not changed, the selection is left alone, so a refresh never undoes a
// click.
std::optional<SetupStep> SetupContent::followCurrent(const std::optional<SetupStep>& selection,
                                                     const std::optional<SetupStep>& old,
                                                     const std::optional<SetupStep>& now) {
  if (old == now) return selection;
  if (!selection || selection == old) return now;
  return selection;
}

SetupContent::SetupContent(SetupActions actions, SetupContentServices services, QWidget* pairing, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), services_(std::move(services)), pairing_(pairing) {
  setObjectName(QStringLiteral("SetupContent"));
  setWindowTitle(QStringLiteral("Set Up Talvo"));
  // Widgets of steps not shown wait here, hidden.
  parking_ = new QWidget(this);
  // Hiding the parent keeps parked widgets off the screen whatever their own state.
  parking_->hide();
  park(pairing_);

  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* split = new QSplitter(Qt::Horizontal, this);
  split->setObjectName(QStringLiteral("SetupSplit"));
  split->setChildrenCollapsible(false);
  outer->addWidget(split);

  // Sidebar.
  sidebarColumn_ = new QWidget(split);
  sidebarColumn_->setObjectName(QStringLiteral("SetupSidebar"));
  sidebarColumn_->setMinimumWidth(sidebarMinimum);
  sidebarColumn_->setMaximumWidth(sidebarMaximum);
  auto* side = new QVBoxLayout(sidebarColumn_);
  side->setContentsMargins(8, 12, 8, 8);
  side->setSpacing(4);
  auto* heading = new TalvoLabel(QStringLiteral("Steps"), TextStyle::subheadline, QFont::DemiBold,
                                 TalvoPalette::Role::text2, sidebarColumn_);
  heading->setContentsMargins(8, 0, 0, 0);
  side->addWidget(heading);
  list_ = new QListWidget(sidebarColumn_);
  list_->setObjectName(QStringLiteral("SetupStepList"));
  list_->setAccessibleName(QStringLiteral("Steps"));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->viewport()->setAutoFillBackground(false);
  list_->setAutoFillBackground(false);
  // A soft selection keeps the row's own colours readable (no style sheet: it would override them).
  QPalette listPalette = list_->palette();
  listPalette.setColor(QPalette::Base, Qt::transparent);
  QColor selected = TalvoPalette::violet();
  selected.setAlphaF(0.18f);
  listPalette.setColor(QPalette::Highlight, selected);
  list_->setPalette(listPalette);
  // The row number doubles as the raw step value in setupStepFromRaw(row), so allSetupSteps must
  // list the steps in the order of their enum values.
  for (SetupStep step : allSetupSteps) {
    auto* item = new QListWidgetItem(list_);
    item->setData(Qt::UserRole, static_cast<int>(step));
    list_->setItemWidget(item, new SetupStepRow(step, SetupStepStatus::todo));
    // An item does not take its size from the widget set on it, so the hint is copied over, with 4
    // pixels of extra height.
    item->setSizeHint(list_->itemWidget(item)->sizeHint() + QSize(0, 4));
  }
  connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
    // refreshSidebar() also changes the current row; without the flag, that would be taken for the
    // user's choice and pin the step. Row -1 means no row is current.
    if (updatingSidebar_ || row < 0) return;
    if (const auto step = setupStepFromRaw(row)) select(*step);
  });
  side->addWidget(list_, 1);
  // Keeps the heading clear of the title bar: an inset of 28 turns the top margin of 12 into 40.
  auto* sideInset = new SidebarTitlebarInset(sidebarColumn_);
  connect(sideInset, &SidebarTitlebarInset::insetChanged, this, [this, side](int inset) {
    sidebarInset_ = inset;
    side->setContentsMargins(8, 12 + inset, 8, 8);
  });

  // Detail column.
  auto* canvas = new CanvasPane(split);
  canvas->setObjectName(QStringLiteral("SetupDetailColumn"));
  auto* column = new QVBoxLayout(canvas);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(12, 10, 12, 0);
  bar->addStretch(1);
  toolbarButton_ = new QPushButton(canvas);
  toolbarButton_->setObjectName(QStringLiteral("SetupToolbarButton"));
  setButtonAppearance(toolbarButton_, false);
  connect(toolbarButton_, &QPushButton::clicked, this, [this] {
    // The same test as in refresh(), so the action matches the button's text. While no state is
    // known the button skips. Either callback may be empty.
    const bool finished = values_.state && !values_.state->current();
    const auto& action = finished ? actions_.close : actions_.skip;
    if (action) action();
  });
  bar->addWidget(toolbarButton_);
  column->addLayout(bar);

  pages_ = new QStackedWidget(canvas);
  // A screen reader names every container it passes through.
  pages_->setAccessibleName(QStringLiteral("Setup step"));
  // This page must be added first: refresh() shows index 0 while there is no state and index 1,
  // the scroll area, once there is one.
  auto* checking = new QWidget(pages_);
  auto* checkingLayout = new QVBoxLayout(checking);
  checkingLayout->addStretch(1);
  auto* spinner = new kit::ActivityIndicator(20, checking);
  checkingLayout->addWidget(spinner, 0, Qt::AlignHCenter);
  auto* checkingText = new TalvoLabel(QStringLiteral("Checking this Mac\u2026"), TextStyle::body, QFont::Normal,
                                      TalvoPalette::Role::text2, checking);
  checkingText->setObjectName(QStringLiteral("SetupChecking"));
  checkingLayout->addWidget(checkingText, 0, Qt::AlignHCenter);
  checkingLayout->addStretch(1);
  checking->setAccessibleName(QStringLiteral("Checking this Mac\u2026"));
  pages_->addWidget(checking);

  scroll_ = new QScrollArea(pages_);
  scroll_->setObjectName(QStringLiteral("SetupDetailScroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setUpControlsScroll(scroll_, QStringLiteral("Setup step"));
  scroll_->setAutoFillBackground(false);
  scroll_->viewport()->setAutoFillBackground(false);
  stackHolder_ = new QWidget;
  stackHolder_->setAutoFillBackground(false);
  auto* centre = new QHBoxLayout(stackHolder_);
  centre->setContentsMargins(0, 0, 0, 0);
  // The two stretches stay for good, and rebuildDetail() inserts the step between them at index 1.
  centre->addStretch(1);
  centre->addStretch(1);
  scroll_->setWidget(stackHolder_);
  pages_->addWidget(scroll_);
  column->addWidget(pages_, 1);
  auto* detailInset = new SidebarTitlebarInset(canvas);
  connect(detailInset, &SidebarTitlebarInset::insetChanged, this, [this](int inset) {
    detailInset_ = inset;
    // The inset goes into the step's top margin only when its stack is built, so a new inset needs
    // a rebuild; clearing the signature forces one.
    detailSignature_.clear();
    rebuildDetail();
  });

  split->addWidget(sidebarColumn_);
  split->addWidget(canvas);
  split->setStretchFactor(0, 0);
  split->setStretchFactor(1, 1);
  split->setSizes({sidebarDefault, 800});

  Appearance::whenChanged(this, [this] { update(); });
  // Must come last, since it uses the toolbar button, the list and the pages made above.
  refresh();
}

SetupContent::~SetupContent() = default;

// Gets only the keys that the focused child did not take, so Return in a multi-line text field
// still breaks the line. A hidden or disabled default button lets Return pass on to the base
// class.
void SetupContent::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter && defaultButton_ && defaultButton_->isVisible() && defaultButton_->isEnabled()) {
    defaultButton_->click();
    return;
  }
  // Escape leaves the guide the way its one toolbar button does ("Skip for now" or "Close").
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    toolbarButton_->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

// Has to run before the detail is deleted, because a widget still inside it would be deleted with
// it. Null is allowed, as there may be no permission view.
void SetupContent::park(QWidget* widget) {
  if (!widget) return;
  widget->hide();
  widget->setParent(parking_);
}

void SetupContent::unpark(QWidget* widget, QVBoxLayout* stack) {
  // Out of the window and back in, its controls join the focus chain at the
  // end, after the ones the step built above it: moved within one window,
  // they would keep their old place in Tab's order.
  widget->setParent(nullptr);
  widget->setParent(stack->parentWidget());
  stack->addWidget(widget);
  // park() hid the widget and setParent() hides it as well, so adding it to the layout does not
  // bring it back by itself.
  widget->show();
}

void SetupContent::setValues(SetupContentValues values) {
  const auto currentOf = [](const SetupContentValues& v) {
    return v.state ? v.state->current() : std::optional<SetupStep>();
  };
  // Must come before values_ is replaced, since it compares the current step of the old and the
  // new values. On the first state, the old step and the selection are both empty, so the
  // selection takes the new current step.
  selection_ = followCurrent(selection_, currentOf(values_), currentOf(values));
  const SetupContentValues before = std::exchange(values_, std::move(values));
  refresh();
  // Runs after the refresh because it looks up the notices that the rebuilt detail contains.
  sayNewFailures(before);
}

// Announces only a failure whose notice is in the shown step, with the window visible. An error on
// another step stays silent.
void SetupContent::sayNewFailures(const SetupContentValues& before) {
  struct Failure {
    const std::optional<std::string>& now;
    const std::optional<std::string>& was;
    const char* notice;
    bool hostNews;
  };
  const Failure failures[] = {
      {values_.agentError, before.agentError, "AgentError", true},
      {values_.restartError, before.restartError, "RestartError", true},
      {values_.keepRunningError, before.keepRunningError, "KeepRunningError", false},
  };
  for (const Failure& failure : failures) {
    // An error with the same text as before is not repeated; it is announced again only after it
    // has been cleared or changed in between.
    if (!failure.now || failure.now == failure.was || !detail_) continue;
    auto* notice = detail_->findChild<InlineNotice*>(QString::fromLatin1(failure.notice));
    if (notice == nullptr || !isVisible()) continue;
    // Where a window says the host's results (Settings), it says this one.
    if (failure.hostNews && !SharedSpeaker(this, services_.hostNews).speaks()) continue;
    kit::announce(this, notice->text());
  }
}

// Takes over the new widget and schedules the old one for deletion. The serial is part of the last
// step's signature, so swapping the view rebuilds the detail when that step is shown and leaves
// other steps untouched. Passing the same widget again changes nothing.
void SetupContent::setPermission(QWidget* permission) {
  if (permission_ == permission) return;
  if (permission_) {
    permission_->hide();
    permission_->deleteLater();
  }
  permission_ = permission;
  ++permissionSerial_;
  park(permission_);
  rebuildDetail();
}

// Choosing a step other than the current one keeps it shown while the setup moves on; choosing the
// current one makes the selection follow again, by the rule in followCurrent().
void SetupContent::select(SetupStep step) {
  selection_ = step;
  refresh();
}

SetupStepStatus SetupContent::status(SetupStep step) const {
  return values_.state ? values_.state->status(step) : SetupStepStatus::todo;
}

void SetupContent::refresh() {
  const bool finished = values_.state && !values_.state->current();
  toolbarButton_->setText(finished ? QStringLiteral("Close") : QStringLiteral("Skip for now"));
  toolbarButton_->setToolTip(
      finished ? QString() : QStringLiteral("Use Talvo now and finish setting up later from the Talvo menu"));
  pages_->setCurrentIndex(values_.state ? 1 : 0);
  refreshSidebar();
  rebuildDetail();
}

void SetupContent::refreshSidebar() {
  // setCurrentRow() emits currentRowChanged before it returns, so the flag has to cover the whole
  // update.
  updatingSidebar_ = true;
  for (int row = 0; row < list_->count(); ++row) {
    QListWidgetItem* item = list_->item(row);
    const auto step = setupStepFromRaw(row);
    const SetupStepStatus now = status(*step);
    auto* shown = qobject_cast<SetupStepRow*>(list_->itemWidget(item));
    // A row is replaced only when its status changed; the list deletes the widget it had before.
    if (!shown || shown->status() != now) list_->setItemWidget(item, new SetupStepRow(*step, now));
    // Assistive tools read a step from its list item: the row drawn over it is not in the list's tree.
    item->setData(Qt::AccessibleTextRole, SetupStepText::rowDescription(*step, now));
  }
  // With no state known no row is selected, although shownStep() would still name a step.
  const int selected = values_.state ? static_cast<int>(shownStep()) : -1;
  if (list_->currentRow() != selected) list_->setCurrentRow(selected);
  if (selected < 0) list_->clearSelection();
  updatingSidebar_ = false;
}

// Replaces the detail when its signature changed, in a fixed order: note the focus, park the
// lasting views, delete the old widgets, build the step, then give the focus back.
void SetupContent::rebuildDetail() {
  if (!values_.state) {
    if (detail_) {
      park(pairing_);
      park(permission_);
      delete detail_.data();
    }
    detailSignature_.clear();
    return;
  }
  const QString signature = detailSignature();
  if (detail_ && signature == detailSignature_) return;
  detailSignature_ = signature;

  // The element that had the focus gets it back in the new detail, a text field with its caret.
  QString focused;
  int caret = -1;
  // On the line that holds the keyboard for a control greyed meanwhile.
  const bool lent = lentTo_ && QApplication::focusWidget() == lentTo_;
  // The widget is about to be destroyed, so it is remembered by object name and looked up again in
  // the new detail. Controls that should keep the focus need the same name in each build.
  if (QWidget* focus = QApplication::focusWidget(); detail_ && focus && detail_->isAncestorOf(focus)) {
    focused = focus->objectName();
    if (auto* field = qobject_cast<QPlainTextEdit*>(focus)) caret = field->textCursor().position();
  }

  park(pairing_);
  park(permission_);
  auto* centre = static_cast<QHBoxLayout*>(stackHolder_->layout());
  // Deleted at once, not later: this also takes it out of the layout, leaving the two stretches
  // with index 1 free between them.
  if (detail_) delete detail_.data();

  auto* stackWidget = new QWidget(stackHolder_);
  stackWidget->setObjectName(QStringLiteral("SetupDetail"));
  stackWidget->setMaximumWidth(detailMaximum);
  auto* stack = new QVBoxLayout(stackWidget);
  stack->setContentsMargins(32, 32 + detailInset_, 32, 32);
  stack->setSpacing(20);
  const SetupStep step = shownStep();
  stack->addWidget(new SetupStepHeading(step, status(step), stackWidget));
  const SetupState& state = *values_.state;
  switch (step) {
    case SetupStep::link: linkStep(stack); break;
    case SetupStep::claude: claudeStep(stack); break;
    case SetupStep::agent: agentStep(stack, state); break;
    case SetupStep::keepRunning: keepRunningStep(stack, state); break;
    case SetupStep::tryIt: tryItStep(stack, state); break;
  }
  stack->addStretch(1);
  // A stretch of 100 against 1 on either side gives the step nearly all the width up to
  // detailMaximum; beyond that the side stretches share the rest and keep it centred.
  centre->insertWidget(1, stackWidget, 100);
  detail_ = stackWidget;

  // The keyboard was outside the old detail, for example in the step list, so it is left where it
  // is.
  if (focused.isEmpty()) return;
  // Accepts a widget only if it exists under that name, is enabled and can be reached with Tab.
  const auto usable = [stackWidget](const QString& name) -> QWidget* {
    auto* widget = name.isEmpty() ? nullptr : stackWidget->findChild<QWidget*>(name);
    return widget != nullptr && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus) ? widget : nullptr;
  };
  if (!lent) lentFrom_.clear();
  // The control that lent the keyboard takes it back once it works again
  // (Retry after a failed start, Restart Talvo after a failed restart).
  QWidget* again = lent ? usable(lentFrom_) : nullptr;
  if (again != nullptr) {
    lentFrom_.clear();
  } else if (!(again = usable(focused))) {
    // Greyed or gone with the work it started, it would leave the keyboard
    // nowhere: the step's progress line, else its heading, holds it meanwhile.
    if (lentFrom_.isEmpty()) lentFrom_ = focused;
    again = usable(QStringLiteral("SpinnerRow"));
    if (again == nullptr) again = usable(QStringLiteral("SetupStepHeading"));
    if (again == nullptr) {
      lentFrom_.clear();
      lentTo_ = nullptr;
      return;
    }
  }
  lentTo_ = lentFrom_.isEmpty() ? nullptr : again;
  again->setFocus(Qt::OtherFocusReason);
  if (auto* field = qobject_cast<QPlainTextEdit*>(again); field && caret >= 0) {
    QTextCursor cursor = field->textCursor();
    // characterCount() includes the closing paragraph mark, so the last valid position is one
    // less: "abc" counts 4, and a remembered caret of 10 becomes 3. A position past the end would
    // be refused.
    cursor.setPosition(std::min(caret, field->document()->characterCount() - 1));
    field->setTextCursor(cursor);
  }
}

// Reads *values_.state, so it may be called only when a state is set, as rebuildDetail() checks
// first. Anything more that a step comes to draw from the values has to be added here, or its
// changes will not show.
QString SetupContent::detailSignature() const {
  // Only what the shown step draws: a rebuild replaces its widgets, and with
  // them the pairing code, the typed charter and the focus.
  const SetupStep step = shownStep();
  QStringList parts{QString::number(static_cast<int>(step)), QString::number(static_cast<int>(status(step))),
                    QString::number(detailInset_)};
  const SetupContentValues& v = values_;
  const SetupState& s = *v.state;
  const auto flag = [&parts](bool value) { parts << (value ? QStringLiteral("1") : QStringLiteral("0")); };
  const auto number = [&parts](auto value) { parts << QString::number(static_cast<int>(value)); };
  // The plus sign keeps an empty text apart from none: an empty string gives "+", no value gives
  // "-", and the text "-" gives "+-".
  const auto text = [&parts](const std::optional<std::string>& t) {
    parts << (t ? QString(QLatin1Char('+')) + QString::fromStdString(*t) : QStringLiteral("-"));
  };
  switch (step) {
    case SetupStep::link:
      text(v.linkedAccount);
      flag(v.checkingSession);
      break;
    case SetupStep::claude:
      // The account view follows its model itself; rebuilding it would lose a typed code.
      break;
    case SetupStep::agent:
      number(s.agent);
      // Each agent state adds just the values it depends on; a state outside these two branches is
      // described by its number alone.
      if (s.agent == AgentSetup::runningHere) {
        text(v.talvoHealth);
        text(v.restartError);
        flag(v.hostRunning);
        flag(v.hostResolving);
      } else if (s.agent == AgentSetup::notStarted) {
        flag(s.claude == ClaudeSetup::ready);
        flag(v.linkedAccount.has_value());
        flag(v.startingAgent);
        flag(v.hostRunning);
        text(v.agentError);
        // Output counts only while the agent is starting. At other times new output would rebuild
        // the step for nothing and disturb the charter being typed.
        if (v.startingAgent) text(v.hostOutput);
      }
      break;
    case SetupStep::keepRunning: {
      const bool bundled = v.mode == runtime::RuntimeMode::bundled;
      flag(bundled);
      number(s.keepRunning);
      text(v.keepRunningError);
      // Combined with the mode, so that outside the bundled mode a change of this value causes no
      // rebuild.
      flag(bundled && v.backgroundUnavailable);
      parts << recoveryLine(s).value_or(QStringLiteral("-"));
      break;
    }
    case SetupStep::tryIt:
      // Here -1 stands for no step left to do, which no step's own value may equal.
      number(s.current() ? static_cast<int>(*s.current()) : -1);
      parts << QString::number(permissionSerial_);
      break;
  }
  // The separator is a control character not expected in the texts, so neighbouring parts cannot
  // run together: "1", "23" and "12", "3" give different signatures.
  return parts.join(QLatin1Char('\x1f'));
}

}  // namespace talvo::mac
