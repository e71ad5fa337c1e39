#include "TalvoMac/Window/UpdateOfferView.h"

#include <QHBoxLayout>
#include <QPushButton>

#include "TalvoMac/App/UpdateChecker.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMac/Style/SymbolView.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoStyle.h"

namespace talvo::mac {

UpdateOfferView::UpdateOfferView(UpdateChecker& checker, Opener& opener, QWidget* parent)
    : QWidget(parent), checker_(checker), opener_(opener) {
  auto* row = new QHBoxLayout(this);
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
  label_->setTextInteractionFlags(Qt::NoTextInteraction);
  button_->setAccessibleName(QStringLiteral("Download Talvo ") + *version);
}

void UpdateOfferView::download() {
  try {
    const QUrl page = checker_.downloadURL();
    if (opener_.openUrl(page)) return;
    // The address stays on screen, selectable, to be opened by hand.
    label_->setText(nothingOpenedSentence(page.toString()));
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  } catch (const UpdateSiteError&) {
    // The banner only shows after a check that used the same site.
  }
}

}  // namespace talvo::mac
