/*
 * Lays out a header, a box of rows and a footer, top to bottom, and hides whichever part has no
 * content. The section's rows live both in the box's layout, which places them, and in rows_,
 * which clearRows() walks to delete them; addRow() and clearRows() must keep the two in step.
 * Separators are not widgets: the box paints them from the current geometry of its rows.
 */
#include "TalvoKit/Cards/FormSection.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "TalvoKit/Cards/CardStyle.h"

namespace talvo::kit {

namespace {

constexpr int kRowInset = 12;
constexpr int kRowPadding = 7;
constexpr double kSectionRadius = 8;

/// The rounded box behind the rows, with a hairline between neighbours.
class RowBox : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QColor hairline = CardStyle::primary(palette(), 0.1);
    CardStyle::paintRoundedBox(painter, QRectF(rect()), kSectionRadius, CardStyle::primary(palette(), 0.035), hairline);
    painter.setPen(QPen(hairline, 1));
    // The cast holds because the FormSection constructor gives the box a QVBoxLayout.
    const auto* box = static_cast<QVBoxLayout*>(layout());
    // Starts at 1 because a line belongs to the top edge of the row below it: three visible rows
    // get two lines. Hidden rows are skipped, as their geometry is stale.
    for (int i = 1; i < box->count(); ++i) {
      const QWidget* row = box->itemAt(i)->widget();
      if (row == nullptr || !row->isVisible()) continue;
      // The half unit centres the 1-wide line on a pixel row instead of straddling two.
      const double y = row->geometry().top() + 0.5;
      painter.drawLine(QPointF(kRowInset, y), QPointF(width() - kRowInset, y));
    }
  }
};

QLabel* plainLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

}  // namespace

FormSection::FormSection(const QString& header, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);

  header_ = plainLabel(this);
  header_->setObjectName(QStringLiteral("FormSectionHeader"));
  CardStyle::apply(header_, CardStyle::Text::headline);
  layout->addWidget(header_);

  box_ = new RowBox(this);
  boxLayout_ = new QVBoxLayout(box_);
  boxLayout_->setContentsMargins(0, 0, 0, 0);
  boxLayout_->setSpacing(0);
  layout->addWidget(box_);

  footer_ = plainLabel(this);
  footer_->setObjectName(QStringLiteral("FormSectionFooter"));
  CardStyle::apply(footer_, CardStyle::Text::caption);
  CardStyle::secondary(footer_);
  layout->addWidget(footer_);
  // Extra height goes below the section, never between its parts.
  layout->addStretch(1);
  // Header and footer line up with the text of the rows.
  for (QLabel* label : {header_, footer_}) label->setContentsMargins(kRowInset, 0, kRowInset, 0);

  setHeader(header);
  setFooter({});
  // An empty box would still paint its outline, so it stays hidden until addRow() shows it.
  box_->hide();
}

void FormSection::setHeader(const QString& text) {
  header_->setText(text);
  header_->setVisible(!text.isEmpty());
}

void FormSection::setFooter(const QString& text) {
  footer_->setText(text);
  footer_->setVisible(!text.isEmpty());
}

QString FormSection::header() const { return header_->text(); }
QString FormSection::footer() const { return footer_->text(); }

void FormSection::addRow(QWidget* row) {
  row->setParent(box_);
  // Replaces any contents margins the row widget had; margins of the row's own layout add to
  // these, which is why labeledRow() sets its own to zero.
  row->setContentsMargins(kRowInset, kRowPadding, kRowInset, kRowPadding);
  boxLayout_->addWidget(row);
  rows_.push_back(row);
  box_->show();
}

void FormSection::clearRows() {
  for (QWidget* row : rows_) {
    boxLayout_->removeWidget(row);
    // Deletes at once, so pointers from an earlier rows() call dangle afterwards.
    delete row;
  }
  rows_.clear();
  box_->hide();
}

QWidget* FormSection::labeledRow(const QString& label, QWidget* value) {
  // Created without a parent: the caller owns the row until addRow() or another parent takes it,
  // and `value` goes with it.
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  auto* name = new QLabel(label, row);
  name->setTextFormat(Qt::PlainText);
  name->setWordWrap(true);
  layout->addWidget(name, 1);
  value->setParent(row);
  // A drop-down's name is its value to assistive tools: the label names it.
  name->setBuddy(value);
  layout->addWidget(value, 0, Qt::AlignRight | Qt::AlignVCenter);
  return row;
}

}  // namespace talvo::kit
