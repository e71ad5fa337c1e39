/*
 * Paints plain text in a limited number of lines, cutting it with an ellipsis, and lets the mouse
 * select in it. setText() turns line breaks into separators and records where each character
 * cluster ends; shown() uses these offsets to find the longest cut that fits a width and caches
 * it. Height, painting, hit testing and copying all go through shown(), so they agree on the same
 * text. anchor_ and cursor_ are positions in that cut text, not in the original, so whatever
 * changes the cut must also drop the selection.
 */
#include "TalvoMac/Conversation/ElidedTextLabel.h"

#include <algorithm>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>

namespace talvo::mac {

namespace {

// QTextLayout breaks lines at this character, not at a line feed.
const QChar kLineSeparator(0x2028);
const QString kEllipsis = QStringLiteral("…");

// The pair has to be replaced first; otherwise "a\r\nb" would get two separators and an empty line
// between a and b.
QString withLineSeparators(QString text) {
  text.replace(QStringLiteral("\r\n"), kLineSeparator);
  text.replace(QLatin1Char('\n'), kLineSeparator);
  text.replace(QLatin1Char('\r'), kLineSeparator);
  return text;
}

// Keeps spaces and line breaks from standing between the kept text and the ellipsis.
QString trimmedEnd(QString text) {
  while (!text.isEmpty() && (text.back().isSpace() || text.back() == kLineSeparator)) text.chop(1);
  return text;
}

QString trimmedStart(QString text) {
  qsizetype start = 0;
  while (start < text.size() && (text[start].isSpace() || text[start] == kLineSeparator)) ++start;
  return text.mid(start);
}

// Read as a label: its name is the whole text, not what fits.
class ElidedTextAccessible : public QAccessibleWidget {
 public:
  explicit ElidedTextAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::StaticText) {}
  QString text(QAccessible::Text kind) const override {
    // An accessible name set on the widget wins over its text.
    if (kind == QAccessible::Name && widget()->accessibleName().isEmpty()) {
      return static_cast<const ElidedTextLabel*>(widget())->text();
    }
    return QAccessibleWidget::text(kind);
  }
};

// Qt asks installed factories in turn; returning null leaves the object to the others, which is
// also how labels without readAsLabel() keep the standard interface.
QAccessibleInterface* elidedTextAccessible(const QString& className, QObject* object) {
  if (className != QLatin1String(ElidedTextLabel::staticMetaObject.className())) return nullptr;
  auto* label = qobject_cast<ElidedTextLabel*>(object);
  return label && label->readAsLabel() ? new ElidedTextAccessible(label) : nullptr;
}

}  // namespace

ElidedTextLabel::ElidedTextLabel(QWidget* parent) : QWidget(parent) {
  // clusters_ always starts with 0, so its size minus one is the number of clusters. It must hold
  // from the start, because setText() with an empty text returns early on a new label.
  clusters_.push_back(0);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Without this flag, layouts would not ask heightForWidth() and wrapped lines would get no room.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setSelectable(true);
}

void ElidedTextLabel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  display_ = withLineSeparators(text);
  clusters_.clear();
  clusters_.push_back(0);
  // Offsets refer to display_, where "\r\n" has shrunk to one character. "abc" gives 0, 1, 2, 3.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, display_);
  while (finder.toNextBoundary() > 0) clusters_.push_back(static_cast<int>(finder.position()));
  if (clusters_.back() != display_.size()) clusters_.push_back(static_cast<int>(display_.size()));
  invalidate();
  // The text serves as the name only while no explicit name is set, so only then is its change
  // reported.
  if (readAsLabel_ && QAccessible::isActive() && accessibleName().isEmpty()) {
    QAccessibleEvent event(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
  }
}

void ElidedTextLabel::setReadAsLabel() {
  // The factory is installed once per process, however many labels call this.
  static const bool installed = [] {
    QAccessible::installFactory(elidedTextAccessible);
    return true;
  }();
  Q_UNUSED(installed);
  readAsLabel_ = true;
}

void ElidedTextLabel::setMaxLines(int lines) {
  if (lines == maxLines_) return;
  maxLines_ = lines;
  invalidate();
}

void ElidedTextLabel::setElideMode(Qt::TextElideMode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  invalidate();
}

void ElidedTextLabel::setColor(std::function<QColor()> color) {
  color_ = std::move(color);
  update();
}

void ElidedTextLabel::setSelectable(bool selectable) {
  selectable_ = selectable;
  // A click gives the focus that the copy and select-all keys need, while Tab passes the label by.
  setFocusPolicy(selectable ? Qt::ClickFocus : Qt::NoFocus);
  anchor_ = cursor_ = -1;
  update();
}

// shown() compares nothing but the width, so a change of text, font, line limit or elide mode has
// to come through here or the old cut stays.
void ElidedTextLabel::invalidate() {
  shown_ = Shown();
  anchor_ = cursor_ = -1;
  updateGeometry();
  update();
}

// Returns the line count; callers that draw or hit-test pass a layout to keep the lines, others
// leave it null.
int ElidedTextLabel::layoutLines(const QString& text, int width, QTextLayout* layout) const {
  QTextLayout local;
  QTextLayout& target = layout ? *layout : local;
  target.setText(text);
  target.setFont(font());
  QTextOption option;
  // A long key without spaces breaks anywhere instead of running out of the widget.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  target.setTextOption(option);
  const int spacing = fontMetrics().lineSpacing();
  int lines = 0;
  target.beginLayout();
  while (true) {
    QTextLine line = target.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(std::max(1, width));
    // Lines sit at whole multiples of the spacing; heightForWidth() and cursorAt() calculate with
    // the same step.
    line.setPosition(QPointF(0, lines * spacing));
    ++lines;
  }
  target.endLayout();
  return lines;
}

// The cache holds one width only, and the returned reference is overwritten by a call with another
// width.
const ElidedTextLabel::Shown& ElidedTextLabel::shown(int width) const {
  if (shown_.width == width) return shown_;
  Shown result;
  result.width = width;
  const int total = static_cast<int>(clusters_.size()) - 1;
  // Every character is at least a pixel wide, so more than this can never fit.
  const int fitting = maxLines_ > 0 ? maxLines_ * (std::max(1, width) + 1) : total;
  // At width 200 and three lines, fitting is 3 * 201 = 603. A longer text is not laid out whole;
  // it is given four lines, which forces the cut.
  const int lines = total <= fitting ? layoutLines(display_, width) : maxLines_ + 1;
  if (maxLines_ == 0 || lines <= maxLines_) {
    result.text = display_;
    result.lines = lines;
  } else {
    // Cuts only at cluster boundaries, so no composed character is split. In the middle mode, 5
    // kept of 20 means a head of 2 and a tail of 3, starting at clusters_[17]; every other mode
    // cuts at the end.
    const auto candidate = [&](int kept) {
      if (mode_ == Qt::ElideMiddle) {
        const int head = kept / 2;
        const int tail = kept - head;
        return trimmedEnd(display_.left(clusters_[head])) + kEllipsis +
               trimmedStart(display_.mid(clusters_[total - tail]));
      }
      return trimmedEnd(display_.left(clusters_[kept])) + kEllipsis;
    };
    int low = 0;
    int high = std::min(total, fitting);
    result.text = kEllipsis;
    // Binary search for the most clusters that fit, taking it that more text needs no fewer lines.
    // With high at 603 it takes at most ten layouts. A bare ellipsis remains if no candidate fits.
    while (low <= high) {
      const int kept = (low + high) / 2;
      const QString text = candidate(kept);
      if (layoutLines(text, width) <= maxLines_) {
        result.text = text;
        low = kept + 1;
      } else {
        high = kept - 1;
      }
    }
    result.lines = layoutLines(result.text, width);
  }
  shown_ = std::move(result);
  return shown_;
}

QString ElidedTextLabel::shownText(int width) const {
  QString text = shown(width).text;
  text.replace(kLineSeparator, QLatin1Char('\n'));
  return text;
}

int ElidedTextLabel::naturalLineCount(int width) const { return layoutLines(display_, width); }

int ElidedTextLabel::heightForWidth(int width) const {
  return std::max(1, shown(width).lines) * fontMetrics().lineSpacing();
}

QSize ElidedTextLabel::sizeHint() const {
  // Measures at most the first 400 characters, enough for a hint that is capped at 320 pixels: 150
  // pixels of text give 151, 1000 give 320.
  const int natural = fontMetrics().horizontalAdvance(display_.left(400)) + 1;
  const int width = std::min(natural, 320);
  return {width, heightForWidth(width)};
}

QSize ElidedTextLabel::minimumSizeHint() const {
  return {fontMetrics().horizontalAdvance(kEllipsis) * 3, fontMetrics().lineSpacing()};
}

void ElidedTextLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QTextLayout layout;
  layoutLines(shown(width()).text, width(), &layout);
  QList<QTextLayout::FormatRange> selections;
  // Dragging backwards puts the cursor before the anchor: 7 and 3 give start 3 and length 4.
  if (anchor_ >= 0 && cursor_ >= 0 && anchor_ != cursor_) {
    QTextLayout::FormatRange range;
    range.start = std::min(anchor_, cursor_);
    range.length = std::abs(anchor_ - cursor_);
    range.format.setBackground(palette().brush(QPalette::Highlight));
    range.format.setForeground(palette().brush(QPalette::HighlightedText));
    selections.push_back(range);
  }
  painter.setPen(color_ ? color_() : palette().color(QPalette::WindowText));
  layout.draw(&painter, QPointF(0, 0), selections);
}

int ElidedTextLabel::cursorAt(const QPoint& point) const {
  QTextLayout layout;
  const int lines = layoutLines(shown(width()).text, width(), &layout);
  if (lines == 0) return 0;
  const int index = std::clamp(point.y() / std::max(1, fontMetrics().lineSpacing()), 0, lines - 1);
  return layout.lineAt(index).xToCursor(point.x());
}

QString ElidedTextLabel::selectedText() const {
  if (anchor_ < 0 || cursor_ < 0 || anchor_ == cursor_) return {};
  QString text = shown(width()).text.mid(std::min(anchor_, cursor_), std::abs(anchor_ - cursor_));
  text.replace(kLineSeparator, QLatin1Char('\n'));
  return text;
}

void ElidedTextLabel::mousePressEvent(QMouseEvent* event) {
  dragged_ = false;
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  if (selectable_) {
    anchor_ = cursor_ = cursorAt(event->position().toPoint());
    update();
  }
  event->accept();
}

void ElidedTextLabel::mouseMoveEvent(QMouseEvent* event) {
  // A resize or new text during a drag sets anchor_ to -1; further moves are then ignored until
  // the next press.
  if (!selectable_ || !(event->buttons() & Qt::LeftButton) || anchor_ < 0) return QWidget::mouseMoveEvent(event);
  cursor_ = cursorAt(event->position().toPoint());
  // Stays set even if the pointer returns to the anchor, so such a drag does not count as a click.
  if (cursor_ != anchor_) dragged_ = true;
  update();
}

void ElidedTextLabel::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  // A plain click clears the selection and activates, provided the button is released inside. A
  // label that is not selectable never sets dragged_, so its clicks work too.
  if (!dragged_) {
    anchor_ = cursor_ = -1;
    update();
    if (rect().contains(event->position().toPoint())) Q_EMIT activated();
  }
  event->accept();
}

void ElidedTextLabel::keyPressEvent(QKeyEvent* event) {
  // With nothing selected the key goes on to the base class, which lets a parent handle it.
  if (event->matches(QKeySequence::Copy) && !selectedText().isEmpty()) {
    QGuiApplication::clipboard()->setText(selectedText());
    return;
  }
  if (event->matches(QKeySequence::SelectAll) && selectable_) {
    anchor_ = 0;
    cursor_ = static_cast<int>(shown(width()).text.size());
    update();
    return;
  }
  QWidget::keyPressEvent(event);
}

void ElidedTextLabel::changeEvent(QEvent* event) {
  // Another font changes what fits at the same width, which the cache would not notice.
  if (event->type() == QEvent::FontChange) invalidate();
  QWidget::changeEvent(event);
}

void ElidedTextLabel::resizeEvent(QResizeEvent* event) {
  // The selection indexes the text as cut for the old width.
  anchor_ = cursor_ = -1;
  QWidget::resizeEvent(event);
}

}  // namespace talvo::mac
