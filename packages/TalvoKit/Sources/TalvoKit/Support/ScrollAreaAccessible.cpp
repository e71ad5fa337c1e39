#include "TalvoKit/Support/ScrollAreaAccessible.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QScrollBar>

namespace talvo::kit {

namespace {

class ScrollAreaInterface final : public QAccessibleWidget {
 public:
  explicit ScrollAreaInterface(QAbstractScrollArea* area) : QAccessibleWidget(area, QAccessible::Client) {}

  bool isValid() const override { return QAccessibleWidget::isValid() && area()->viewport() != nullptr; }
  int childCount() const override { return static_cast<int>(children().size()); }
  QAccessibleInterface* child(int index) const override {
    const QWidgetList shown = children();
    return index >= 0 && index < shown.size() ? QAccessible::queryAccessibleInterface(shown.at(index)) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (child == nullptr || child->object() == nullptr) return -1;
    return static_cast<int>(children().indexOf(qobject_cast<QWidget*>(child->object())));
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    if (!area()->isVisible()) return nullptr;
    for (QWidget* shown : children()) {
      if (QRect(shown->mapToGlobal(QPoint(0, 0)), shown->size()).contains(x, y))
        return QAccessible::queryAccessibleInterface(shown);
    }
    return nullptr;
  }

 private:
  QAbstractScrollArea* area() const { return static_cast<QAbstractScrollArea*>(object()); }

  /// Read anew at every question: scroll bars come and go with the content.
  QWidgetList children() const {
    QWidgetList shown;
    if (QWidget* viewport = area()->viewport()) shown.append(viewport);
    // A scroll bar is read through the container Qt keeps it in.
    const auto addBar = [&](QScrollBar* bar, const char* container) {
      if (bar == nullptr || !bar->isVisible()) return;
      QWidget* holder = bar->parentWidget();
      if (holder != nullptr && holder->objectName() == QLatin1String(container)) shown.append(holder);
    };
    addBar(area()->horizontalScrollBar(), "qt_scrollarea_hcontainer");
    addBar(area()->verticalScrollBar(), "qt_scrollarea_vcontainer");
    if (QWidget* corner = area()->cornerWidget(); corner != nullptr && corner->isVisible()) shown.append(corner);
    return shown;
  }
};

}  // namespace

QAccessibleInterface* scrollAreaAccessible(const QString& className, QObject* object) {
  // Asked at each class of the object's from the most derived up: the lists
  // and editors have their own reading at a class below these two.
  if (className != QLatin1String("QScrollArea") && className != QLatin1String("QAbstractScrollArea")) return nullptr;
  auto* area = qobject_cast<QAbstractScrollArea*>(object);
  return area != nullptr ? new ScrollAreaInterface(area) : nullptr;
}

void installScrollAreaAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(scrollAreaAccessible);
    return true;
  }();
  (void)installed;
}

}  // namespace talvo::kit
