/*
 * Shows a message beside a symbol on a rounded surface, and offers a callback that keeps at most
 * one such notice under a given name in a stack. The callback finds its notice again by object
 * name among the parent's direct children, so no pointer to the notice is kept between calls.
 */
#include "TalvoMac/Style/InlineNotice.h"

#include <QBoxLayout>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoMac/Style/SymbolView.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoTextStyle.h"

namespace talvo::mac {

InlineNotice::InlineNotice(const QString& text, const QString& symbol, QWidget* parent) : QWidget(parent) {
  const QFont font = textFont(TextStyle::callout);
  // The icon is as tall as one line of text, so at the top it sits level with the first line.
  const int iconSize = QFontMetrics(font).height();
  icon_ = new SymbolView(symbol, iconSize, [] { return TalvoPalette::amber(); }, this);
  label_ = new QLabel(this);
  label_->setFont(font);
  // Markup in a message is shown as typed, not interpreted.
  label_->setTextFormat(Qt::PlainText);
  label_->setWordWrap(true);
  label_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  label_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  label_->setAlignment(Qt::AlignLeading | Qt::AlignTop);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(6);
  layout->addWidget(icon_, 0, Qt::AlignTop);
  layout->addWidget(label_, 1);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The wrapped text needs more height when narrower, so the parent layout has to ask for a height
  // that fits the width.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setText(text);
}

QString InlineNotice::text() const { return label_->text(); }

void InlineNotice::setText(const QString& text) {
  label_->setText(text);
  // Read as one sentence.
  kit::setAccessibleNameIfChanged(this, text);
  kit::setAccessibleNameIfChanged(label_, text);
}

QString InlineNotice::symbol() const { return icon_->symbol(); }

void InlineNotice::setSymbol(const QString& symbol) { icon_->setSymbol(symbol); }

void InlineNotice::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), 12, 12);
  painter.fillPath(shape, TalvoPalette::surface());
}

// The stack must already belong to a widget here: the parent is taken now, and without one the
// callback does nothing. Both pointers are guarded since the callback can outlive them.
std::function<void(const QString&)> nothingOpenedNotice(QVBoxLayout* stack, const QString& name) {
  return [step = QPointer<QWidget>(stack->parentWidget()), layout = QPointer<QVBoxLayout>(stack),
          name](const QString& sentence) {
    if (!step || !layout) return;
    auto* notice = step->findChild<InlineNotice*>(name, Qt::FindDirectChildrenOnly);
    if (sentence.isEmpty()) {
      // With no notice there, this deletes null and has no effect.
      delete notice;
      return;
    }
    if (!notice) {
      notice = new InlineNotice(sentence, QStringLiteral("exclamationmark.triangle"), step);
      notice->setObjectName(name);
      layout->addWidget(notice);
      notice->show();
    }
    // A notice already there keeps its place in the stack and only changes its words.
    notice->setText(sentence);
  };
}

}  // namespace talvo::mac
