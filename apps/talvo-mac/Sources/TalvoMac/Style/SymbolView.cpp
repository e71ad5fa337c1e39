/*
 * Draws one tinted symbol pixmap over a fixed square widget; the setters only store a value and
 * request a repaint, since the picture is fetched in the paint event.
 */
#include "TalvoMac/Style/SymbolView.h"

#include <QPainter>

#include "TalvoMac/Platform/Icons.h"

namespace talvo::mac {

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
  const QIcon::Mode mode = isEnabled() ? QIcon::Normal : QIcon::Disabled;
  QPainter painter(this);
  // color_ must hold a callable here, as calling an empty std::function throws.
  painter.drawPixmap(0, 0, Icons::pixmap(symbol_, color_(), size(), devicePixelRatioF(), mode));
}

}  // namespace talvo::mac
