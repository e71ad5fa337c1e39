#include "TalvoMac/App/SymbolView.h"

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
  QPainter painter(this);
  Icons::current().icon(symbol_, color_()).paint(&painter, rect(), Qt::AlignCenter, isEnabled() ? QIcon::Normal
                                                                                                 : QIcon::Disabled);
}

}  // namespace talvo::mac
