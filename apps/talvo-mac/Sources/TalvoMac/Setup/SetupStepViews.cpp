/*
 * Supplies the wording and the small widgets of the setup window. The functions in SetupStepText
 * turn a step and a status into text, and the widgets take both their visible lines and their
 * accessible names from them, so the two cannot drift apart. The widgets are filled once in their
 * constructors and have no setters: a changed status needs a new widget.
 */
#include "TalvoMac/Setup/SetupStepViews.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoMac/Style/SymbolView.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoPalette.h"

namespace talvo::mac {

namespace SetupStepText {

// Relies on the enum's raw values starting at 0 and following the guide's order: agent is 2 and
// becomes step 3.
int number(SetupStep step) { return static_cast<int>(step) + 1; }

QString title(SetupStep step) {
  switch (step) {
    case SetupStep::link: return QStringLiteral("Link with your phone");
    case SetupStep::claude: return QStringLiteral("Set up Claude");
    case SetupStep::agent: return QStringLiteral("Start your agent");
    case SetupStep::keepRunning: return QStringLiteral("Keep it running");
    case SetupStep::tryIt: return QStringLiteral("Try it");
  }
  return {};
}

QString statusWord(SetupStepStatus status) {
  switch (status) {
    case SetupStepStatus::done: return QStringLiteral("done");
    case SetupStepStatus::current: return QStringLiteral("current step");
    case SetupStepStatus::todo: return QStringLiteral("to do");
  }
  return {};
}

// Changes only the local copy, so statusWord() keeps its lower case for the spoken descriptions.
// The empty check guards word[0], which an empty string does not have.
QString caption(SetupStepStatus status) {
  QString word = statusWord(status);
  if (!word.isEmpty()) word[0] = word[0].toUpper();
  return word;
}

QString symbol(SetupStepStatus status) {
  switch (status) {
    case SetupStepStatus::done: return QStringLiteral("checkmark.circle.fill");
    case SetupStepStatus::current: return QStringLiteral("circle.inset.filled");
    case SetupStepStatus::todo: return QStringLiteral("circle");
  }
  return {};
}

// The title and the status word go in through one arg() call, which fills both places in a single
// pass; a percent sign in the first text could not be taken for a place marker.
QString rowDescription(SetupStep step, SetupStepStatus status) {
  return QStringLiteral("Step %1, %2, %3").arg(number(step)).arg(title(step), statusWord(status));
}

// Each arg() call fills the lowest marker left, so the number takes %1 and the 5 takes %2. That 5
// is written out here and in the heading's label, and must be changed by hand together with
// allSetupSteps.
QString headingDescription(SetupStep step, SetupStepStatus status) {
  return QStringLiteral("Step %1 of %2, %3, %4").arg(number(step)).arg(5).arg(title(step), statusWord(status));
}

}  // namespace SetupStepText

SetupStatusIcon::SetupStatusIcon(SetupStepStatus status, QWidget* parent) : QWidget(parent), status_(status) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  const bool todo = status == SetupStepStatus::todo;
  // Done and current share the glow colour and differ by symbol alone; only a step still to do is
  // drawn in text3. Wrapping both functions in std::function gives the two branches one type.
  auto* symbol = new SymbolView(SetupStepText::symbol(status), 15,
                                todo ? std::function<QColor()>(TalvoPalette::text3)
                                     : std::function<QColor()>(TalvoPalette::glow),
                                this);
  layout->addWidget(symbol, 0, Qt::AlignCenter);
  // One width for every status keeps the titles beside the icons aligned.
  setFixedWidth(18);
  setFocusPolicy(Qt::NoFocus);
}

SetupStepRow::SetupStepRow(SetupStep step, SetupStepStatus status, QWidget* parent)
    : QWidget(parent), step_(step), status_(status) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 5, 0, 5);
  row->setSpacing(10);
  row->addWidget(new SetupStatusIcon(status, this), 0, Qt::AlignVCenter);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(2);
  // The labels are made without a parent. They become children of this row when their layout joins
  // the row's layout below, which also hands over their ownership.
  auto* title = new TalvoLabel(SetupStepText::title(step), TextStyle::body,
                               status == SetupStepStatus::current ? QFont::DemiBold : QFont::Normal);
  title->setObjectName(QStringLiteral("SetupStepTitle"));
  auto* caption =
      new TalvoLabel(SetupStepText::caption(status), TextStyle::caption, QFont::Normal, TalvoPalette::Role::text2);
  caption->setObjectName(QStringLiteral("SetupStepCaption"));
  lines->addWidget(title);
  lines->addWidget(caption);
  row->addLayout(lines, 1);
  setAccessibleName(SetupStepText::rowDescription(step, status));
}

SetupStepHeading::SetupStepHeading(SetupStep step, SetupStepStatus status, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  row->addWidget(new SetupStatusIcon(status, this), 0, Qt::AlignVCenter);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(2);
  lines->addWidget(new TalvoLabel(QStringLiteral("Step %1 of %2").arg(SetupStepText::number(step)).arg(5),
                                  TextStyle::caption, QFont::Normal, TalvoPalette::Role::text2));
  lines->addWidget(new TalvoLabel(SetupStepText::title(step), TextStyle::title2, QFont::DemiBold));
  row->addLayout(lines, 1);
  setObjectName(QStringLiteral("SetupStepHeading"));
  // Gives the widget the heading role. Its name is set separately below and covers the number,
  // title and status in one sentence.
  kit::setAccessibleElement(this, {QAccessible::Heading, {}, {}});
  setAccessibleName(SetupStepText::headingDescription(step, status));
  // The first stop of the detail column, before the step's own lines.
  setFocusPolicy(Qt::TabFocus);
}

QWidget* setupLabeledRow(const QString& label, const QString& value, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  auto* name = new TalvoLabel(label, TextStyle::body, QFont::Normal, TalvoPalette::Role::text2);
  // The fixed width lines up the values of rows placed under each other; a long value wraps in its
  // own column instead of running under the label.
  name->setFixedWidth(150);
  name->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auto* shown = new TalvoLabel(value, TextStyle::body);
  // Lets the user select and copy the value with the mouse.
  shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
  shown->setWordWrap(true);
  shown->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(name, 0, Qt::AlignTop);
  layout->addWidget(shown, 1, Qt::AlignTop);
  // The row speaks for both labels, for example "Account, " followed by the account's value.
  // Callers must add the widget that makeTextStop() returns.
  row->setAccessibleName(label + QStringLiteral(", ") + value);
  return kit::makeTextStop(row);
}

}  // namespace talvo::mac
