#include "TalvoKit/Cards/DisclosureGroup.h"

#include <QToolButton>
#include <QVBoxLayout>

#include "TalvoKit/Support/AccessibleElement.h"

namespace talvo::kit {

namespace {
constexpr int kContentIndent = 18;
}

DisclosureGroup::DisclosureGroup(const QString& title, QWidget* parent) : QWidget(parent), title_(title) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);

  header_ = new QToolButton(this);
  header_->setObjectName(QStringLiteral("DisclosureHeader"));
  // Buttons read "&" as a mnemonic; the title is outside text, shown verbatim.
  header_->setText(QString(title).replace(QLatin1Char('&'), QStringLiteral("&&")));
  header_->setAccessibleName(title);
  header_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  header_->setArrowType(Qt::RightArrow);
  header_->setAutoRaise(true);
  header_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  layout->addWidget(header_);

  content_ = new QWidget(this);
  contentLayout_ = new QVBoxLayout(content_);
  contentLayout_->setContentsMargins(kContentIndent, 0, 0, 0);
  contentLayout_->setSpacing(10);
  content_->hide();
  layout->addWidget(content_);

  connect(header_, &QToolButton::clicked, this, [this] { setExpanded(!expanded_); });
  // Assistive tools read the title as a button that opens and closes.
  setAccessibleElement(header_, {QAccessible::Button, [header = header_] { header->click(); },
                                 [this] { return expanded_; }});
}

void DisclosureGroup::setExpanded(bool expanded) {
  if (expanded == expanded_) return;
  expanded_ = expanded;
  header_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
  content_->setVisible(expanded);
  notifyAccessibleExpanded(header_);
  // Qt's bridge does not pass the new state on and screen readers keep the old
  // one: whoever pressed the title hears it, as with the other toggles.
  if (header_->hasFocus()) announce(header_, expanded ? QStringLiteral("expanded") : QStringLiteral("collapsed"));
  Q_EMIT expandedChanged(expanded);
}

void DisclosureGroup::addWidget(QWidget* widget) {
  contentLayout_->addWidget(widget);
  items_.push_back(widget);
}

}  // namespace talvo::kit
