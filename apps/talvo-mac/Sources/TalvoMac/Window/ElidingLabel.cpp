/*
 * Keeps the whole text apart from the shown one: a new text, a resize or a font change each cut
 * the stored text again for the current width, so a label that grows wider gets back what it had
 * lost.
 */
#include "TalvoMac/Window/ElidingLabel.h"

#include <QEvent>

namespace talvo::mac {

ElidingLabel::ElidingLabel(const QString& text, Qt::TextElideMode mode, TextStyle style, QFont::Weight weight,
                           std::optional<TalvoPalette::Role> color, QWidget* parent)
    : TalvoLabel(style, weight, color, parent), mode_(mode) {
  // The layout decides the width; the text follows it.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setFullText(text);
}

void ElidingLabel::setFullText(const QString& text) {
  full_ = text;
  elide();
  updateGeometry();
}

void ElidingLabel::resizeEvent(QResizeEvent* event) {
  TalvoLabel::resizeEvent(event);
  elide();
}

void ElidingLabel::changeEvent(QEvent* event) {
  TalvoLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) elide();
}

void ElidingLabel::elide() {
  const QMargins margins = contentsMargins();
  const int room = width() - margins.left() - margins.right();
  // Margins can exceed the width: 6 wide with margins of 4 and 4 leaves -2, which counts as no
  // room.
  setText(QFontMetrics(font()).elidedText(full_, mode_, qMax(0, room)));
}

}  // namespace talvo::mac
