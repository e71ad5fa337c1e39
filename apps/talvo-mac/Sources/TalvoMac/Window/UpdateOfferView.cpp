#include "TalvoMac/Window/UpdateOfferView.h"

#include <QBoxLayout>
#include <QPointer>
#include <QPushButton>

#include "TalvoMac/App/UpdateChecker.h"
#include "TalvoMac/Conversation/ElidedTextLabel.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMac/Style/SymbolView.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoStyle.h"

namespace talvo::mac {

UpdateOfferView::UpdateOfferView(UpdateChecker& checker, Opener& opener, QWidget* parent)
    : QWidget(parent), checker_(checker), opener_(opener) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  const int symbolSize = QFontMetrics(textFont(TextStyle::callout)).height();
  row->addWidget(new SymbolView(QStringLiteral("arrow.down.circle"), symbolSize, [] { return TalvoPalette::text(); }),
                 0, Qt::AlignVCenter);
  label_ = new TalvoLabel(TextStyle::callout);
  // The sidebar's footer is narrow: the text takes a second line rather than being cut.
  label_->setWordWrap(true);
  row->addWidget(label_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  button_ = new QPushButton(QStringLiteral("Download"));
  setButtonAppearance(button_, false);
  row->addWidget(button_, 0, Qt::AlignVCenter);
  column->addLayout(row);
  // Under the row at the footer's full width, an address too long for a line breaks anywhere.
  nothingOpened_ = new ElidedTextLabel;
  nothingOpened_->setFont(textFont(TextStyle::callout));
  nothingOpened_->setColor([] { return TalvoPalette::text(); });
  nothingOpened_->setReadAsLabel();
  nothingOpened_->hide();
  column->addWidget(nothingOpened_);
  connect(button_, &QPushButton::clicked, this, &UpdateOfferView::download);
  connect(&checker_, &UpdateChecker::changed, this, &UpdateOfferView::refresh);
  refresh();
}

void UpdateOfferView::refresh() {
  const std::optional<QString>& version = checker_.available();
  // Hidden, the view takes no space in its layout. Only what was hidden here
  // is shown again: the embedding view decides the rest.
  if (!version) {
    if (!hiddenHere_) setVisible(false);
    hiddenHere_ = true;
    return;
  }
  if (hiddenHere_) setVisible(true);
  hiddenHere_ = false;
  label_->setText(QStringLiteral("Talvo ") + *version + QStringLiteral(" is available"));
  button_->setAccessibleName(QStringLiteral("Download Talvo ") + *version);
}

void UpdateOfferView::download() {
  // Each try says its own outcome.
  nothingOpened_->hide();
  try {
    const QUrl page = checker_.downloadURL();
    const auto nothingOpened = [self = QPointer(this), page] {
      if (self) self->showNothingOpened(page);
    };
    if (!opener_.openUrl(page, nothingOpened)) showNothingOpened(page);
  } catch (const UpdateSiteError&) {
    // The banner only shows after a check that used the same site.
  }
}

void UpdateOfferView::showNothingOpened(const QUrl& page) {
  // The address stays on screen, selectable, to be opened by hand.
  nothingOpened_->setText(nothingOpenedSentence(page.toString()));
  nothingOpened_->show();
}

}  // namespace talvo::mac
