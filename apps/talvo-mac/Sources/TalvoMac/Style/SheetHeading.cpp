/*
 * Lays out a sheet's top as a row: a fixed tile holding the symbol, then title above subtitle.
 * Only the texts change after construction, through the setters the constructor also uses.
 */
#include "TalvoMac/Style/SheetHeading.h"

#include <QBoxLayout>

#include "TalvoMac/Style/SymbolView.h"
#include "TalvoMac/Style/TalvoGlass.h"
#include "TalvoMac/Style/TalvoLabel.h"

namespace talvo::mac {

SheetHeading::SheetHeading(const QString& title, const QString& subtitle, const QString& symbol, QWidget* parent)
    : QWidget(parent) {
  tile_ = new GlassPanel(16, this);
  // A 24 px symbol centred in 52 px leaves 14 px on each side.
  tile_->setFixedSize(52, 52);
  icon_ = new SymbolView(symbol, 24, [] { return TalvoPalette::glow(); }, tile_);
  auto* tileLayout = new QHBoxLayout(tile_);
  tileLayout->setContentsMargins(0, 0, 0, 0);
  tileLayout->addWidget(icon_, 0, Qt::AlignCenter);

  title_ = new TalvoLabel(TextStyle::title2, QFont::DemiBold, std::nullopt, this);
  subtitle_ = new TalvoLabel(TextStyle::callout, QFont::Normal, TalvoPalette::Role::text2, this);
  // A long subtitle wraps onto more lines instead of widening the sheet.
  subtitle_->setWordWrap(true);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  texts->addWidget(title_);
  texts->addWidget(subtitle_);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(14);
  layout->addWidget(tile_, 0, Qt::AlignVCenter);
  // The texts take all the width the tile leaves.
  layout->addLayout(texts, 1);
  setTitle(title);
  setSubtitle(subtitle);
}

void SheetHeading::setTitle(const QString& title) { title_->setText(title); }
void SheetHeading::setSubtitle(const QString& subtitle) { subtitle_->setText(subtitle); }

}  // namespace talvo::mac
