/*
 * Paints one named symbol in a fixed square, asking a function for the colour at each paint. The
 * setters only store their value and schedule a repaint; paintEvent() then builds a key from what
 * shapes the rendering and goes to Icons only when QPixmapCache has no match. That cache is shared
 * by the whole application, so views that show the same symbol alike share one pixmap.
 */
#include "TalvoMac/App/SymbolView.h"

#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>

#include "TalvoMac/Platform/Icons.h"

namespace talvo::mac {

// The colour function is called on paint without a check, so it must not be empty.
SymbolView::SymbolView(QString symbol, int size, std::function<QColor()> color, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), size_(size), color_(std::move(color)) {
  setFixedSize(size_, size_);
  setAccessibleName(QString());
  setFocusPolicy(Qt::NoFocus);
}

void SymbolView::setSymbol(const QString& symbol) {
  symbol_ = symbol;
  update();
}

void SymbolView::setColor(std::function<QColor()> color) {
  color_ = std::move(color);
  update();
}

void SymbolView::paintEvent(QPaintEvent*) {
  // Drawing a symbol reads its SVG: rows of a long conversation show the same
  // few symbols over and over, so each rendering is drawn once and kept.
  const QColor color = color_();
  const qreal ratio = devicePixelRatioF();
  const QIcon::Mode mode = isEnabled() ? QIcon::Normal : QIcon::Disabled;
  const QString key = QStringLiteral("talvo.symbol/%1/%2/%3x%4@%5/%6/%7")
                          .arg(symbol_, color.name(QColor::HexArgb))
                          .arg(width())
                          .arg(height())
                          .arg(ratio)
                          .arg(static_cast<int>(mode))
                          .arg(reinterpret_cast<quintptr>(&Icons::current()));
  QPixmap pixmap;
  if (!QPixmapCache::find(key, &pixmap)) {
    // The pixmap is sized in device pixels: 16 x 16 at ratio 2 gives 32 x 32. Setting the ratio
    // lets the painter keep using logical coordinates, and the fill is needed because a new
    // pixmap's content is undefined.
    pixmap = QPixmap(size() * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter render(&pixmap);
    Icons::current().icon(symbol_, color).paint(&render, QRect(QPoint(0, 0), size()), Qt::AlignCenter, mode);
    render.end();
    QPixmapCache::insert(key, pixmap);
  }
  QPainter painter(this);
  painter.drawPixmap(0, 0, pixmap);
}

}  // namespace talvo::mac
