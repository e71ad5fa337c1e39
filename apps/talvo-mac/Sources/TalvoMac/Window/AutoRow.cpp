/*
 * Builds a sidebar row from a symbol, a fixed name above a changeable caption, and a spinner. The
 * constructor ends by calling set(), so the first state and later updates take the same path, and
 * caption, spinner and accessible name change together.
 */
#include "TalvoMac/Window/AutoRow.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "TalvoKit/Backend/SlowAgentContext.h"
#include "TalvoKit/Cards/ActivityIndicator.h"
#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoMac/Style/SymbolView.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Window/ElidingLabel.h"

namespace talvo::mac {

namespace {
// Built from pointer and length, so autoPick need not end in a null character.
QString pickName() {
  return QString::fromUtf8(kit::SlowAgentContext::autoPick.data(),
                           static_cast<qsizetype>(kit::SlowAgentContext::autoPick.size()));
}
}  // namespace

AutoRow::AutoRow(const QString& detail, bool isSwitching, QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 7, 0, 7);
  layout->setSpacing(10);

  auto* symbol = new SymbolView(QStringLiteral("arrow.triangle.branch"), 12, [] { return TalvoPalette::glow(); });
  layout->addWidget(symbol, 0, Qt::AlignVCenter);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(new ElidingLabel(pickName(), Qt::ElideRight, TextStyle::body, QFont::Medium));
  // Left empty here because set() fills it; both detail_ and spinner_ must exist before that call.
  detail_ = new ElidingLabel(QString(), Qt::ElideRight, TextStyle::caption, QFont::Normal, TalvoPalette::Role::text2);
  texts->addWidget(detail_);
  // The stretch gives the texts all spare width, which keeps the spinner at the far edge.
  layout->addLayout(texts, 1);

  spinner_ = new kit::ActivityIndicator(16);
  layout->addWidget(spinner_, 0, Qt::AlignVCenter);

  setToolTip(QStringLiteral("Every context in one thread; each turn goes where it belongs"));
  set(detail, isSwitching);
}

void AutoRow::set(const QString& detail, bool isSwitching) {
  detail_->setFullText(detail);
  spinner_->setVisible(isSwitching);
  kit::setAccessibleNameIfChanged(this, pickName() + QStringLiteral(", ") + detail);
}

}  // namespace talvo::mac
