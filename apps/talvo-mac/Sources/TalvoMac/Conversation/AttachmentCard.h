#pragma once
// The frame of the copyable and link rows: a rounded surface with a hairline
// edge, at most 360 wide, asking for all of that width. Also the borderless
// symbol button the rows use, and plain-text tooltips for outside text.
#include <functional>

#include <QAbstractButton>
#include <QColor>
#include <QWidget>

namespace talvo::mac {

class AttachmentCard : public QWidget {
  Q_OBJECT
 public:
  static constexpr int maxWidth = 360;
  static constexpr qreal radius = 12;

  explicit AttachmentCard(QWidget* parent = nullptr);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

/// A symbol in a square frame that is clickable over its whole area; no bezel.
class SymbolButton : public QAbstractButton {
  Q_OBJECT
 public:
  /// `frame`: the clickable square; `symbolSize`: the symbol's side.
  SymbolButton(QString symbol, int frame, int symbolSize, std::function<QColor()> color, QWidget* parent = nullptr);

  QString symbol() const { return symbol_; }
  void setSymbol(const QString& symbol);
  QSize sizeHint() const override { return {frame_, frame_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString symbol_;
  int frame_;
  int symbolSize_;
  std::function<QColor()> color_;
};

/// Whether the widget has a focus the keyboard gave it (drawn; a window's first focus is not).
bool hasKeyboardFocus(const QWidget& widget);

/// Outside text as a tooltip that Qt shows literally, never as rich text.
QString plainToolTip(const QString& text);

}  // namespace talvo::mac
