/*
 * Builds a column of symbol, title and detail that stays in the middle of whatever space it is
 * given. The constructor sets up the layout first and then fills in the words through the same
 * setters callers use later, so changing a text needs no rebuilding.
 */
#include "TalvoMac/Style/QuietState.h"

#include <QBoxLayout>

#include "TalvoMac/Style/SymbolView.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoPalette.h"

namespace talvo::mac {

QuietState::QuietState(const QString& title, const QString& detail, const QString& symbol, QWidget* parent)
    : QWidget(parent) {
  icon_ = new SymbolView(symbol, 32, [] { return TalvoPalette::glow(); }, this);
  title_ = new TalvoLabel(TextStyle::title3, QFont::DemiBold, std::nullopt, this);
  detail_ = new TalvoLabel(TextStyle::callout, QFont::Normal, TalvoPalette::Role::text2, this);
  for (QLabel* label : {title_, detail_}) {
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  }
  detail_->setMaximumWidth(300);
  QSizePolicy wrapping(QSizePolicy::Expanding, QSizePolicy::Preferred);
  wrapping.setHeightForWidth(true);
  detail_->setSizePolicy(wrapping);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(12);
  // Equal stretches here and at the end share the spare height, which centres the column
  // vertically.
  layout->addStretch(1);
  layout->addWidget(icon_, 0, Qt::AlignHCenter);
  layout->addSpacing(4);
  layout->addWidget(title_);
  // The detail wraps within 300 px and stays centred; a row with stretches
  // keeps its height-for-width (an alignment flag would drop it).
  auto* detailRow = new QHBoxLayout;
  detailRow->addStretch(1);
  // The large factor gives the detail nearly all the width until its 300 px cap; the rest is split
  // evenly, so a 500 px row leaves about 100 px on each side.
  detailRow->addWidget(detail_, 100);
  detailRow->addStretch(1);
  layout->addLayout(detailRow);
  layout->addStretch(1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setTitle(title);
  setDetail(detail);
}

void QuietState::setTitle(const QString& title) { title_->setText(title); }
void QuietState::setDetail(const QString& detail) { detail_->setText(detail); }
void QuietState::setSymbol(const QString& symbol) { icon_->setSymbol(symbol); }

}  // namespace talvo::mac
