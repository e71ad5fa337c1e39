#pragma once
// One symbol (Icons) drawn at a fixed size in a colour that is resolved at
// every paint, so it follows the appearance. Decorative: not an accessible element.
#include <functional>

#include <QColor>
#include <QString>
#include <QWidget>

namespace talvo::mac {

class SymbolView : public QWidget {
  Q_OBJECT
 public:
  /// `size` is the symbol's side in logical pixels; `color` is asked at each paint.
  SymbolView(QString symbol, int size, std::function<QColor()> color, QWidget* parent = nullptr);

  QString symbol() const { return symbol_; }
  void setSymbol(const QString& symbol);
  void setColor(std::function<QColor()> color);
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString symbol_;
  int size_;
  std::function<QColor()> color_;
};

}  // namespace talvo::mac
