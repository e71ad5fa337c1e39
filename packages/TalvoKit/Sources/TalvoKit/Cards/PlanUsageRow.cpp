#include "TalvoKit/Cards/PlanUsageRow.h"

#include <cmath>

#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "TalvoKit/Cards/CardStyle.h"
#include "TalvoKit/Cards/UsageBar.h"
#include "TalvoKit/Support/FocusRing.h"

namespace talvo::kit {

namespace {

constexpr int kBarScale = 1000;

/// The row reads as one element: its name and value, none of its parts.
class RowAccessible : public QAccessibleWidget {
 public:
  explicit RowAccessible(QWidget* row) : QAccessibleWidget(row, QAccessible::StaticText) {}
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Value) return static_cast<const PlanUsageRow*>(widget())->accessibleValue();
    return QAccessibleWidget::text(kind);
  }
};

QAccessibleInterface* rowAccessible(const QString& className, QObject* object) {
  if (className == QLatin1String(PlanUsageRow::staticMetaObject.className()) && object->isWidgetType()) {
    return new RowAccessible(static_cast<QWidget*>(object));
  }
  return nullptr;
}

QLabel* plainUsageLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

PlanUsageRow::PlanUsageRow(PlanUsageWindow window, QColor tint, std::shared_ptr<AsyncClock> clock, QWidget* parent)
    : QWidget(parent), window_(std::move(window)), clock_(clock ? std::move(clock) : AsyncClock::system()) {
  static const bool factoryInstalled = [] {
    QAccessible::installFactory(rowAccessible);
    return true;
  }();
  Q_UNUSED(factoryInstalled);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 2, 0, 2);
  layout->setSpacing(6);

  auto* top = new QHBoxLayout;
  top->setSpacing(8);
  name_ = plainUsageLabel(this);
  name_->setWordWrap(true);
  name_->setText(QString::fromStdString(window_.windowName()));
  percent_ = plainUsageLabel(this);
  percent_->setObjectName(QStringLiteral("PlanUsagePercent"));
  CardStyle::secondary(percent_);
  percent_->setText(QString::fromStdString(window_.percentText()));
  top->addWidget(name_, 1, Qt::AlignBaseline);
  top->addWidget(percent_, 0, Qt::AlignBaseline);
  layout->addLayout(top);

  auto* bar = new UsageBar(kBarScale, tint, this);
  // The fraction is clamped to 0…1 already; the percentage text is not.
  bar->setPinnedValue(std::llround(window_.fraction() * kBarScale));
  bar_ = bar;
  layout->addWidget(bar_);

  detail_ = plainUsageLabel(this);
  detail_->setObjectName(QStringLiteral("PlanUsageDetail"));
  detail_->setWordWrap(true);
  CardStyle::apply(detail_, CardStyle::Text::caption);
  CardStyle::secondary(detail_);
  layout->addWidget(detail_);

  const std::string detailAtBuild = window_.detailText(clock_->now());
  detail_->setText(QString::fromStdString(detailAtBuild));
  // Read once, like the value of the row it describes; the ticks redraw only the visible line.
  value_ = QString::fromStdString(window_.accessibilityValue() + ". " + detailAtBuild);
  // Screen readers say a text's name and nothing else of it: the figures go
  // in the name, after the window's.
  setAccessibleName(QString::fromStdString(window_.providerName() + " " + window_.windowName()) +
                    QStringLiteral(", ") + value_);
  // A Tab stop, as makeTextStop makes one (the row's element is its own): the
  // figures come on screen late, where a screen reader's review may miss them.
  setFocusPolicy(Qt::TabFocus);
  showFocusRing(this);

  clock_->singleShot(detailInterval, this, [this] { tick(); });
}

QString PlanUsageRow::detailText() const { return detail_->text(); }

int PlanUsageRow::barValue() const { return bar_->value(); }

void PlanUsageRow::tick() {
  detail_->setText(QString::fromStdString(window_.detailText(clock_->now())));
  clock_->singleShot(detailInterval, this, [this] { tick(); });
}

}  // namespace talvo::kit
