#include "TalvoMac/Conversation/AttachmentCard.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPixmapCache>

#include "TalvoMac/App/TalvoPalette.h"
#include "TalvoMac/Platform/Icons.h"

namespace talvo::mac {

AttachmentCard::AttachmentCard(QWidget* parent) : QWidget(parent) {
  setMaximumWidth(maxWidth);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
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
  painter.setPen(QPen(TalvoPalette::hairline(), 0.5));
  painter.setBrush(TalvoPalette::surface());
  painter.drawRoundedRect(box, radius, radius);
}

SymbolButton::SymbolButton(QString symbol, int frame, int symbolSize, std::function<QColor()> color, QWidget* parent)
    : QAbstractButton(parent),
      symbol_(std::move(symbol)),
      frame_(frame),
      symbolSize_(symbolSize),
      color_(std::move(color)) {
  setFixedSize(frame_, frame_);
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
  if (isDown() || hasKeyboardFocus(*this)) {
    QColor shade = color_();
    shade.setAlphaF(isDown() ? 0.18f : 0.12f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(shade);
    painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 6, 6);
  }
  // The symbol is drawn once for every button of the app: rendering it on
  // each paint cost a scrolling list a frame's worth now and then.
  const QColor color = color_();
  const QIcon::Mode mode = isEnabled() ? QIcon::Normal : QIcon::Disabled;
  const qreal ratio = devicePixelRatioF();
  const QString key = QStringLiteral("symbolButton|%1|%2|%3|%4|%5|%6")
                          .arg(symbol_, color.name(QColor::HexArgb))
                          .arg(symbolSize_)
                          .arg(static_cast<int>(mode))
                          .arg(ratio)
                          .arg(reinterpret_cast<quintptr>(&Icons::current()));
  QPixmap pixmap;
  if (!QPixmapCache::find(key, &pixmap)) {
    pixmap = QPixmap(QSize(symbolSize_, symbolSize_) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter render(&pixmap);
    Icons::current().icon(symbol_, color).paint(&render, QRect(0, 0, symbolSize_, symbolSize_), Qt::AlignCenter, mode);
    render.end();
    QPixmapCache::insert(key, pixmap);
  }
  painter.drawPixmap((width() - symbolSize_) / 2, (height() - symbolSize_) / 2, pixmap);
}

bool hasKeyboardFocus(const QWidget& widget) {
  return widget.hasFocus() && widget.window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

QString plainToolTip(const QString& text) {
  if (text.isEmpty()) return {};
  return QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>");
}

}  // namespace talvo::mac
