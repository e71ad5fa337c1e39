/*
 * Attaches to a widget a child object that filters its events, creates a focus frame when focus
 * arrives by keyboard and deletes it when focus leaves.
 */
#include "TalvoKit/Support/FocusRing.h"

#include <QEvent>
#include <QFocusFrame>
#include <QPointer>
#include <QWidget>

namespace talvo::kit {

namespace {

/// Puts a focus frame around its stop while the keyboard's focus is on it.
class FocusRingKeeper final : public QObject {
 public:
  explicit FocusRingKeeper(QWidget* stop) : QObject(stop), stop_(stop) { stop->installEventFilter(this); }
  // The frame is not the keeper's child, so it is deleted here; the QPointer is null if it went
  // earlier.
  ~FocusRingKeeper() override { delete frame_.data(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == stop_) {
      if (event->type() == QEvent::FocusIn && stop_->window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        if (!frame_) frame_ = new QFocusFrame;
        frame_->setWidget(stop_);
      } else if (event->type() == QEvent::FocusOut) {
        delete frame_.data();
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QWidget* stop_;
  QPointer<QFocusFrame> frame_;
};

}  // namespace

void showFocusRing(QWidget* stop) {
  // A repeated call finds the first keeper and adds no second.
  for (QObject* child : stop->children()) {
    if (dynamic_cast<FocusRingKeeper*>(child) != nullptr) return;
  }
  new FocusRingKeeper(stop);
}

}  // namespace talvo::kit
