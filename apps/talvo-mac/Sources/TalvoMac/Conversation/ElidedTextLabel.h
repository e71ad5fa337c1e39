#pragma once
// Plain text wrapped to the widget's width and cut to a number of lines with
// an ellipsis at the end or in the middle. Line feeds break lines (a carriage
// return with its line feed is one break). The text can be selected with the
// mouse and copied; a click that selects nothing is reported as activated().
#include <functional>

#include <QColor>
#include <QString>
#include <QVector>
#include <QWidget>

class QTextLayout;

namespace talvo::mac {

class ElidedTextLabel : public QWidget {
  Q_OBJECT
 public:
  explicit ElidedTextLabel(QWidget* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  /// 0: no limit.
  void setMaxLines(int lines);
  int maxLines() const { return maxLines_; }
  /// Qt::ElideRight or Qt::ElideMiddle.
  void setElideMode(Qt::TextElideMode mode);
  Qt::TextElideMode elideMode() const { return mode_; }
  /// Asked at each paint, so it follows the appearance.
  void setColor(std::function<QColor()> color);
  void setSelectable(bool selectable);
  /// Assistive tools read it as a label of its whole text (call before it is
  /// shown); otherwise the widget that holds it speaks for it.
  void setReadAsLabel();
  bool readAsLabel() const { return readAsLabel_; }

  /// What is drawn at `width` (the whole text when it fits), line breaks as "\n".
  QString shownText(int width) const;
  QString shownText() const { return shownText(width()); }
  /// Lines the text takes at `width` without any limit.
  int naturalLineCount(int width) const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 Q_SIGNALS:
  void activated();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Shown {
    int width = -1;
    QString text;  // line separators in place of line breaks
    int lines = 0;
  };
  const Shown& shown(int width) const;
  int layoutLines(const QString& text, int width, QTextLayout* layout = nullptr) const;
  int cursorAt(const QPoint& point) const;
  QString selectedText() const;
  void invalidate();

  QString text_;
  QString display_;        // text_ with line separators
  QVector<int> clusters_;  // grapheme boundaries of display_
  int maxLines_ = 0;
  Qt::TextElideMode mode_ = Qt::ElideRight;
  std::function<QColor()> color_;
  bool selectable_ = true;
  bool readAsLabel_ = false;
  mutable Shown shown_;
  int anchor_ = -1;
  int cursor_ = -1;
  bool dragged_ = false;
};

}  // namespace talvo::mac
