#include "TalvoKit/Support/FocusRing.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QWidget>

namespace talvo::kit {

namespace {

class FocusRingPainter final : public QObject {
 public:
  explicit FocusRingPainter(QWidget* stop) : QObject(stop) { stop->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* stop = qobject_cast<QWidget*>(watched);
    if (stop == nullptr || stop != parent()) return QObject::eventFilter(watched, event);
    switch (event->type()) {
      case QEvent::FocusIn:
      case QEvent::FocusOut:
        stop->update();
        break;
      case QEvent::Paint: {
        if (!stop->hasFocus() || !stop->window()->testAttribute(Qt::WA_KeyboardFocusChange)) break;
        // The widget's own drawing first, the ring over it.
        static_cast<QObject*>(stop)->event(event);
        QPainter painter(stop);
        QStyleOptionFocusRect option;
        option.initFrom(stop);
        option.backgroundColor = stop->palette().color(stop->backgroundRole());
        stop->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, stop);
        return true;
      }
      default:
        break;
    }
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

void showFocusRing(QWidget* stop) {
  for (QObject* child : stop->children()) {
    if (dynamic_cast<FocusRingPainter*>(child) != nullptr) return;
  }
  stop->setProperty(focusRingProperty, true);
  new FocusRingPainter(stop);
}

}  // namespace talvo::kit
