/*
 * Draws and measures push buttons as glass capsules holding an optional symbol and a label, and
 * leaves other elements to the base style. apply() sets a button up with the shared instance.
 * sizeFromContents() and drawControl() read the same property, text and font metrics, so a change
 * to the layout in one has to be made in the other.
 */
#include "TalvoMac/Voice/FloatingCapsuleButtonStyle.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QPainter>
#include <QPointer>
#include <QStyleOptionButton>

#include "TalvoMac/Platform/Icons.h"
#include "TalvoMac/Style/TalvoGlass.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoStyle.h"
#include "TalvoMac/Style/TalvoTextStyle.h"

namespace talvo::mac {

namespace {

constexpr int kSymbolSpacing = 6;

QString symbolOf(const QWidget* widget) {
  return widget ? widget->property("talvoSymbol").toString() : QString();
}

// The symbol is a square as tall as a line of the label's font, so it grows with the text and
// never raises the button.
int symbolSide(const QFontMetrics& metrics) { return metrics.height(); }

}  // namespace

FloatingCapsuleButtonStyle::FloatingCapsuleButtonStyle() : QProxyStyle(new TalvoStyle) {}

FloatingCapsuleButtonStyle& FloatingCapsuleButtonStyle::shared() {
  // Lives as long as the application; every capsule draws through it.
  static QPointer<FloatingCapsuleButtonStyle> instance;
  // The guarded pointer turns null when the application object deletes its child, so a later call
  // builds a new style and does not return a dead one.
  if (!instance) {
    instance = new FloatingCapsuleButtonStyle;
    instance->setParent(QCoreApplication::instance());
  }
  return *instance;
}

void FloatingCapsuleButtonStyle::apply(QAbstractButton* button) {
  // setStyle() takes no ownership, which is what lets many buttons share one instance.
  button->setStyle(&shared());
  button->setFont(textFont(TextStyle::body, QFont::DemiBold));
  button->setCursor(Qt::PointingHandCursor);
  button->setAttribute(Qt::WA_Hover);
}

void FloatingCapsuleButtonStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                             const QWidget* widget) const {
  const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
  if (element != CE_PushButton || !button) {
    QProxyStyle::drawControl(element, option, painter, widget);
    return;
  }
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  if (button->state & State_Sunken) painter->setOpacity(pressedOpacity);
  paintGlassCapsule(*painter, QRectF(button->rect).adjusted(0.5, 0.5, -0.5, -0.5), std::nullopt,
                    isOpaqueGlass(widget));

  const bool enabled = button->state & State_Enabled;
  const QColor color = enabled ? TalvoPalette::text() : TalvoPalette::text3();
  const QFontMetrics& metrics = button->fontMetrics;
  const QString symbol = symbolOf(widget);
  const int side = symbol.isEmpty() ? 0 : symbolSide(metrics);
  const int textWidth = button->text.isEmpty() ? 0 : metrics.horizontalAdvance(button->text);
  const int gap = side > 0 && textWidth > 0 ? kSymbolSpacing : 0;
  const int width = side + gap + textWidth;
  // QRect::center() rounds down for even widths, hence the 1. In a button 100 wide with 60 of
  // content, 49 - 30 + 1 = 20, which leaves 20 on both sides.
  int x = button->rect.center().x() - width / 2 + 1;
  if (side > 0) {
    const QRect box(x, button->rect.center().y() - side / 2, side, side);
    Icons::current().icon(symbol, color).paint(painter, box);
    x += side + gap;
  }
  if (textWidth > 0) {
    painter->setPen(color);
    painter->setFont(widget ? widget->font() : painter->font());
    // Two spare pixels keep a last glyph that reaches past its advance from being cut.
    painter->drawText(QRect(x, button->rect.top(), textWidth + 2, button->rect.height()),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, button->text);
  }
  if ((button->state & State_HasFocus) && (button->state & State_KeyboardFocusChange)) {
    // The focus ring stays at full strength even while the pressed capsule is faded.
    painter->setOpacity(1);
    paintFocusRing(*painter, QRectF(button->rect), button->rect.height() / 2.0);
  }
  painter->restore();
}

QSize FloatingCapsuleButtonStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                                   const QWidget* widget) const {
  const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
  if (type != CT_PushButton || !button) return QProxyStyle::sizeFromContents(type, option, size, widget);
  const QFontMetrics& metrics = button->fontMetrics;
  const int side = symbolOf(widget).isEmpty() ? 0 : symbolSide(metrics);
  // Reserves the two spare pixels used when drawing. With a font 18 high, a symbol and a label 60
  // wide, the content is 18 + 6 + 62 = 86, and padding makes the button 118 by 38.
  const int textWidth = button->text.isEmpty() ? 0 : metrics.horizontalAdvance(button->text) + 2;
  const int gap = side > 0 && textWidth > 0 ? kSymbolSpacing : 0;
  const int height = std::max(metrics.height(), side) + 2 * verticalPadding;
  // Never narrower than tall: a symbol alone sits in a circle.
  return {std::max(side + gap + textWidth + 2 * horizontalPadding, height), height};
}

}  // namespace talvo::mac
