#include "TalvoMac/Style/FocusChain.h"

#include <QWidget>

namespace talvo::mac {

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
    if (inside(old, at)) {
      reachedOld = true;
    } else {
      (inside(fresh, at) ? stops : reachedOld ? after : before).push_back(at);
    }
  }
  if (!reachedOld || stops.empty()) return stops;
  // After the last stop before the old ones; with none, the stops after them follow the new ones.
  std::vector<QWidget*> order;
  if (!before.empty()) order.push_back(before.back());
  order.insert(order.end(), stops.begin(), stops.end());
  if (before.empty()) order.insert(order.end(), after.begin(), after.end());
  for (std::size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
  return stops;
}

}  // namespace talvo::mac
