/*
 * Walks the menu's actions in their order and makes the first match active, leaving the menu as it
 * is without one.
 */
#include "TalvoMac/Style/MenuHighlight.h"

#include <algorithm>

#include <QAction>
#include <QMenu>

namespace talvo::mac {

void highlightFirstPickable(QMenu& menu) {
  const QList<QAction*> items = menu.actions();
  const auto first = std::find_if(items.begin(), items.end(), [](const QAction* a) {
    return !a->isSeparator() && a->isEnabled() && a->isVisible();
  });
  if (first != items.end()) menu.setActiveAction(*first);
}

}  // namespace talvo::mac
