#pragma once
// The setup window's small parts: the steps' numbers, titles and status
// words, the sidebar row, the step heading, the status symbol and the
// label-and-value row of the detail column. Drawn from their values alone.
#include <QString>
#include <QWidget>

#include "TalvoMac/Setup/SetupState.h"

namespace talvo::mac {

namespace SetupStepText {
/// 1 to 5, in the guide's order.
int number(SetupStep step);
QString title(SetupStep step);
/// "done", "current step", "to do".
QString statusWord(SetupStepStatus status);
/// The status word with its first letter in upper case.
QString caption(SetupStepStatus status);
QString symbol(SetupStepStatus status);
/// "Step 2, Set up Claude, current step".
QString rowDescription(SetupStep step, SetupStepStatus status);
/// "Step 3 of 5, Start your agent, to do".
QString headingDescription(SetupStep step, SetupStepStatus status);
}  // namespace SetupStepText

/// The status symbol in its colour; not an accessible element.
class SetupStatusIcon : public QWidget {
  Q_OBJECT
 public:
  explicit SetupStatusIcon(SetupStepStatus status, QWidget* parent = nullptr);
  SetupStepStatus status() const { return status_; }

 private:
  SetupStepStatus status_;
};

/// A sidebar row: symbol, title (semibold while current) and the status caption.
class SetupStepRow : public QWidget {
  Q_OBJECT
 public:
  SetupStepRow(SetupStep step, SetupStepStatus status, QWidget* parent = nullptr);
  SetupStep step() const { return step_; }
  SetupStepStatus status() const { return status_; }

 private:
  SetupStep step_;
  SetupStepStatus status_;
};

/// The detail column's heading: symbol, "Step N of 5" and the title.
class SetupStepHeading : public QWidget {
  Q_OBJECT
 public:
  SetupStepHeading(SetupStep step, SetupStepStatus status, QWidget* parent = nullptr);
};

/// A label-and-value row of the detail column: the label in a 150-point
/// column in the secondary colour, the value in the rest; one accessible element.
QWidget* setupLabeledRow(const QString& label, const QString& value, QWidget* parent = nullptr);

}  // namespace talvo::mac
