#include "TalvoKit/Support/AccessibleElement.h"

#include <chrono>
#include <utility>

#include <QAccessibleWidget>
#include <QComboBox>
#include <QTimer>
#include <QWidget>

namespace talvo::kit {

namespace {

constexpr std::chrono::milliseconds kAnnouncementDelay{800};
QString noticeName() { return QStringLiteral("TalvoAnnouncement"); }

/// Carries the element on its widget until the widget's interface is made.
class AccessibleElementHolder final : public QObject {
 public:
  AccessibleElementHolder(AccessibleElement element, QWidget* widget) : QObject(widget), element(std::move(element)) {}
  AccessibleElement element;
};

AccessibleElementHolder* elementHolder(const QObject* object) {
  for (QObject* child : object->children()) {
    if (auto* holder = dynamic_cast<AccessibleElementHolder*>(child)) return holder;
  }
  return nullptr;
}

class AccessibleElementInterface final : public QAccessibleWidget {
 public:
  AccessibleElementInterface(QWidget* widget, AccessibleElement element)
      : QAccessibleWidget(widget, element.role), element_(std::move(element)) {}

  // One element: what it draws inside is its own.
  int childCount() const override { return element_.keepChildren ? QAccessibleWidget::childCount() : 0; }
  QAccessibleInterface* child(int index) const override {
    return element_.keepChildren ? QAccessibleWidget::child(index) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return element_.keepChildren ? QAccessibleWidget::indexOfChild(child) : -1;
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    if (element_.expanded) {
      const bool open = element_.expanded();
      state.expandable = true;
      state.expanded = open;
      state.collapsed = !open;
    }
    return state;
  }

  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    if (element_.press) names.prepend(pressAction());
    return names;
  }
  void doAction(const QString& name) override {
    if (name != pressAction() || !element_.press) return QAccessibleWidget::doAction(name);
    // As a click: nothing while disabled.
    if (widget()->isEnabled()) element_.press();
  }

 private:
  AccessibleElement element_;
};

QAccessibleInterface* accessibleElementFactory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  AccessibleElementHolder* holder = widget ? elementHolder(widget) : nullptr;
  return holder ? new AccessibleElementInterface(widget, holder->element) : nullptr;
}

}  // namespace

void setAccessibleElement(QWidget* widget, AccessibleElement element) {
  static const bool installed = [] {
    QAccessible::installFactory(accessibleElementFactory);
    return true;
  }();
  (void)installed;
  delete elementHolder(widget);
  new AccessibleElementHolder(std::move(element), widget);
  // An interface made before this reads the widget the old way: drop it so
  // the next query makes the element's.
  if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget)) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
  }
}

void announce(QWidget* widget, const QString& text, std::function<bool()> stillTrue) {
  QWidget* window = widget->window();
  auto* notice = window->findChild<QWidget*>(noticeName(), Qt::FindDirectChildrenOnly);
  if (notice == nullptr) {
    // A point that draws nothing: screen readers speak a notification when it
    // comes on screen, and ignore one that is not showing.
    notice = new QWidget(window);
    notice->setObjectName(noticeName());
    notice->setAttribute(Qt::WA_TransparentForMouseEvents);
    notice->setFocusPolicy(Qt::NoFocus);
    notice->setGeometry(0, 0, 1, 1);
    // It draws nothing, so it may sit over anything (the window checks skip it).
    notice->setProperty("talvoMayOverlap", true);
    setAccessibleElement(notice, {QAccessible::Notification, {}, {}});
  }
  // A screen reader drops notifications that come amid a burst of other
  // changes (such as the row that brings the news): it shows a moment later.
  QTimer::singleShot(kAnnouncementDelay, notice, [notice, text, stillTrue = std::move(stillTrue)] {
    if (stillTrue && !stillTrue()) return;
    notice->hide();
    notice->setAccessibleName(text);
    notice->show();
    notice->lower();
  });
}

void withdrawAnnouncement(QWidget* widget, const QString& text) {
  auto* notice = widget->window()->findChild<QWidget*>(noticeName(), Qt::FindDirectChildrenOnly);
  if (notice == nullptr || notice->accessibleName() != text) return;
  notice->hide();
  notice->setAccessibleName(QString());
}

void setSpokenName(QWidget* widget, const QString& name) {
  if (widget->accessibleName() == name) return;
  const bool renamed = !widget->accessibleName().isEmpty();
  widget->setAccessibleName(name);
  if (renamed && widget->hasFocus()) announce(widget, name);
}

void setAccessibleNameIfChanged(QWidget* widget, const QString& name) {
  if (widget->accessibleName() != name) widget->setAccessibleName(name);
}

void speakPicks(QComboBox* picker) {
  QObject::connect(picker, &QComboBox::activated, picker, [picker] {
    if (picker->hasFocus()) announce(picker, picker->currentText());
  });
}

void notifyAccessibleExpanded(QWidget* widget) {
  QAccessible::State changed;
  changed.expanded = true;
  changed.collapsed = true;
  QAccessibleStateChangeEvent event(widget, changed);
  QAccessible::updateAccessibility(&event);
}

}  // namespace talvo::kit
