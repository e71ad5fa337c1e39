/*
 * Reorders a window's focus chain with QWidget::setTabOrder, which moves its second widget to
 * directly after its first. One function slots a rebuilt widget's Tab stops in where the old
 * widget's are; the other sorts a block's stops by its layouts. Both walk the ring from the window
 * back to itself and return the stops, even when nothing is moved.
 */
#include "TalvoMac/Style/FocusChain.h"

#include <algorithm>

#include <QLayout>
#include <QWidget>

namespace talvo::mac {

namespace {

// Depth first in item order. A widget that takes Tab is recorded and not entered; others are
// searched through their own layout, and spacers add nothing.
void collectLaidOutStops(const QLayout* layout, std::vector<QWidget*>& stops) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (QWidget* widget = item->widget()) {
      if (widget->focusPolicy() & Qt::TabFocus) {
        stops.push_back(widget);
      } else if (const QLayout* inner = widget->layout()) {
        collectLaidOutStops(inner, stops);
      }
    } else if (const QLayout* inner = item->layout()) {
      collectLaidOutStops(inner, stops);
    }
  }
}

}  // namespace

std::vector<QWidget*> takeTabPlace(QWidget* old, QWidget* fresh) {
  const auto inside = [](const QWidget* block, const QWidget* widget) {
    return block == widget || block->isAncestorOf(widget);
  };
  QWidget* window = fresh->window();
  std::vector<QWidget*> before;
  std::vector<QWidget*> stops;
  std::vector<QWidget*> after;
  bool reachedOld = false;
  for (QWidget* at = window->nextInFocusChain(); at != window; at = at->nextInFocusChain()) {
    if (!(at->focusPolicy() & Qt::TabFocus)) continue;
    // Old stops are only marked as passed, so later stops count as after.
    if (inside(old, at)) {
      reachedOld = true;
    } else {
      (inside(fresh, at) ? stops : reachedOld ? after : before).push_back(at);
    }
  }
  // Without an old stop in this window's chain there is no place to take over.
  if (!reachedOld || stops.empty()) return stops;
  // After the last stop before the old ones; with none, the stops after them follow the new ones.
  std::vector<QWidget*> order;
  if (!before.empty()) order.push_back(before.back());
  order.insert(order.end(), stops.begin(), stops.end());
  if (before.empty()) order.insert(order.end(), after.begin(), after.end());
  // With A, old, B, new1, new2 the pairs A–new1 and new1–new2 give A, new1, new2, old, B.
  for (std::size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
  return stops;
}

std::vector<QWidget*> followLayoutOrder(QWidget* block) {
  std::vector<QWidget*> stops;
  if (const QLayout* layout = block->layout()) collectLaidOutStops(layout, stops);
  if (stops.size() < 2) return stops;
  QWidget* window = block->window();
  QWidget* first = nullptr;
  for (QWidget* at = window->nextInFocusChain(); at != window; at = at->nextInFocusChain()) {
    if (std::find(stops.begin(), stops.end(), at) != stops.end()) {
      first = at;
      break;
    }
  }
  // The chain is searched because the first stop in it may not be the first in the layout.
  if (first == nullptr) return stops;
  // Qt orders only after a widget that takes the focus.
  QWidget* anchor = first->previousInFocusChain();
  while (anchor != window && anchor->focusPolicy() == Qt::NoFocus) anchor = anchor->previousInFocusChain();
  if (anchor->focusPolicy() != Qt::NoFocus) QWidget::setTabOrder(anchor, stops.front());
  for (std::size_t i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
  return stops;
}

}  // namespace talvo::mac
