/*
 * Paints a progress bar by hand: a full-width rounded track, then the used part over it from the
 * left. Values may be set through setPinnedValue(), which clamps them to the range that the
 * constructor fixes from 0 to the given maximum.
 */
#include "TalvoKit/Cards/UsageBar.h"

#include <algorithm>

#include <QPainter>

#include "TalvoKit/Cards/CardStyle.h"

namespace talvo::kit {

UsageBar::UsageBar(int maximum, QColor tint, QWidget* parent) : QProgressBar(parent), tint_(std::move(tint)) {
  setRange(0, maximum);
  setValue(0);
  setTextVisible(false);
  setFixedHeight(barHeight);
}

void UsageBar::setPinnedValue(long long value) {
  // Clamps before narrowing, so a huge count cannot wrap in the cast: with a maximum of 100, 250
  // becomes 100 and -5 becomes 0.
  setValue(static_cast<int>(std::clamp<long long>(value, minimum(), maximum())));
}

void UsageBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track(rect());
  const double radius = track.height() / 2;
  painter.setPen(Qt::NoPen);
  painter.setBrush(CardStyle::primary(palette(), 0.12));
  painter.drawRoundedRect(track, radius, radius);
  const int span = maximum() - minimum();
  // An empty bar shows the track alone; this also keeps a zero span out of the division.
  if (span <= 0 || value() <= minimum()) return;
  const double fraction = static_cast<double>(value() - minimum()) / span;
  // Never narrower than the bar is high, so a small share still reads as a dot.
  const double width = std::max(track.height(), track.width() * fraction);
  painter.setBrush(tint_.isValid() ? tint_ : palette().color(QPalette::Highlight));
  painter.drawRoundedRect(QRectF(track.left(), track.top(), width, track.height()), radius, radius);
}

}  // namespace talvo::kit
