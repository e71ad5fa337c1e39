/*
 * Draws the rounded frame that attachment rows sit in and the small symbol buttons inside them,
 * and supplies two helpers. Each paintEvent() works from back to front, and both show a focus ring
 * only when hasKeyboardFocus() says so. Colours are fetched while painting, so a repaint picks up
 * a changed palette.
 */
#include "TalvoMac/Conversation/AttachmentCard.h"

#include <QPainter>
#include <QPainterPath>

#include "TalvoMac/Platform/Icons.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoStyle.h"

namespace talvo::mac {

AttachmentCard::AttachmentCard(QWidget* parent) : QWidget(parent) {
  setMaximumWidth(maxWidth);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Lets layouts ask for the height at a given width, which wrapped text needs.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

QSize AttachmentCard::sizeHint() const {
  // Both rows want the whole width the card may take.
  return {maxWidth, hasHeightForWidth() ? heightForWidth(maxWidth) : QWidget::sizeHint().height()};
}

void AttachmentCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // A 0.5 wide edge drawn inside the shape.
  const QRectF box = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
  // A pen is centred on its path, so the 0.25 inset makes the 0.5 stroke run from 0 to 0.5 inside
  // the widget instead of being half cut off.
  painter.setPen(QPen(TalvoPalette::hairline(), 0.5));
  painter.setBrush(TalvoPalette::surface());
  painter.drawRoundedRect(box, radius, radius);
  // A card that is itself a button (the link row) shows the keyboard's focus.
  if (hasKeyboardFocus(*this)) paintFocusRing(painter, QRectF(rect()), radius);
}

SymbolButton::SymbolButton(QString symbol, int frame, int symbolSize, std::function<QColor()> color, QWidget* parent)
    : QAbstractButton(parent),
      symbol_(std::move(symbol)),
      frame_(frame),
      symbolSize_(symbolSize),
      color_(std::move(color)) {
  setFixedSize(frame_, frame_);
  // Tab reaches the button, but a click does not take the focus from another widget.
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
}

void SymbolButton::setSymbol(const QString& symbol) {
  if (symbol == symbol_) return;
  symbol_ = symbol;
  update();
}

void SymbolButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (isDown()) {
    QColor shade = color_();
    shade.setAlphaF(0.18f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(shade);
    painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 6, 6);
  }
  if (hasKeyboardFocus(*this)) paintFocusRing(painter, QRectF(rect()));
  const QIcon::Mode mode = isEnabled() ? QIcon::Normal : QIcon::Disabled;
  const QPixmap symbol =
      Icons::pixmap(symbol_, color_(), QSize(symbolSize_, symbolSize_), devicePixelRatioF(), mode);
  // Centres the symbol in logical pixels: a frame of 28 and a symbol of 16 give an offset of 6.
  painter.drawPixmap((width() - symbolSize_) / 2, (height() - symbolSize_) / 2, symbol);
}

// Qt sets this attribute on the window when the keyboard moves the focus, so focus gained by a
// click alone draws no ring.
bool hasKeyboardFocus(const QWidget& widget) {
  return widget.hasFocus() && widget.window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

// The wrapper makes Qt treat the text as rich text for certain, so the escaped characters show as
// typed instead of depending on Qt's guess. Empty text stays empty, because a wrapped empty string
// would still count as a tooltip.
QString plainToolTip(const QString& text) {
  if (text.isEmpty()) return {};
  return QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>");
}

}  // namespace talvo::mac
