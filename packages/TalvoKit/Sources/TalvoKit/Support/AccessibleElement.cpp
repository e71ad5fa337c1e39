#include "TalvoKit/Support/AccessibleElement.h"

#include <chrono>
#include <utility>

#include <QAccessibleWidget>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoKit/Support/FocusRing.h"

namespace talvo::kit {

namespace {

constexpr std::chrono::milliseconds kAnnouncementDelay{800};
// Long enough for a screen reader busy with a burst of events to reach it; it
// reads the text, which stays, even once the notification is off screen.
constexpr std::chrono::milliseconds kAnnouncementHold{5000};
constexpr const char* kShownCount = "talvoShownCount";
QString noticeName() { return QStringLiteral("TalvoAnnouncement"); }

std::shared_ptr<AsyncClock>& announcementClock() {
  static std::shared_ptr<AsyncClock> clock;
  return clock;
}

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
    if (unavailable()) state.disabled = true;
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
    if (widget()->isEnabled() && !unavailable()) element_.press();
  }

 private:
  bool unavailable() const { return element_.unavailable && element_.unavailable(); }

  AccessibleElement element_;
};

/// A closed drop-down read as its shown value. Qt's own reading gives the
/// value only through the selection of its popup list, which screen readers
/// cannot query here: they said the control's name and role and no value
/// (on focus and when asked where they are). The shown text is the value.
class SpokenPickerInterface final : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit SpokenPickerInterface(QComboBox* picker) : QAccessibleWidget(picker, QAccessible::ComboBox) {
    addControllingSignal(QStringLiteral("activated(int)"));
  }

  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Value ? shown() : QAccessibleWidget::text(t);
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::TextInterface ? static_cast<QAccessibleTextInterface*>(this)
                                              : QAccessibleWidget::interface_cast(type);
  }
  // The popup list is a window of its own, read when it opens.
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }

  QStringList actionNames() const override { return QStringList{showMenuAction()} + QAccessibleWidget::actionNames(); }
  void doAction(const QString& name) override {
    if (name != showMenuAction()) return QAccessibleWidget::doAction(name);
    if (widget()->isEnabled()) picker()->showPopup();
  }

  // Read only: no caret, no selection.
  void selection(int, int* start, int* end) const override { *start = *end = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int) override {}
  QString text(int start, int end) const override { return shown().mid(start, end - start); }
  int characterCount() const override { return static_cast<int>(shown().size()); }
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int offset, int* start, int* end) const override {
    *start = *end = offset;
    return {};
  }

 private:
  QComboBox* picker() const { return static_cast<QComboBox*>(widget()); }
  QString shown() const { return picker()->currentText(); }
};

constexpr const char* kSpokenPicker = "talvoSpokenPicker";

QAccessibleInterface* accessibleElementFactory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (auto* picker = qobject_cast<QComboBox*>(object); picker && !picker->isEditable() &&
                                                         picker->property(kSpokenPicker).toBool()) {
    return new SpokenPickerInterface(picker);
  }
  AccessibleElementHolder* holder = widget ? elementHolder(widget) : nullptr;
  return holder ? new AccessibleElementInterface(widget, holder->element) : nullptr;
}

void installFactory() {
  static const bool installed = [] {
    QAccessible::installFactory(accessibleElementFactory);
    return true;
  }();
  (void)installed;
}

/// An interface made before now reads `widget` the old way: drop it so the
/// next query makes a new one.
void dropInterface(QWidget* widget) {
  if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget)) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
  }
}

/// The window whose notification speaks for `widget`: the outermost shown one
/// holding it. A screen reader reads a dialog's title and every loose text in
/// it again before a notification that comes inside it.
QWidget* announcingWindow(QWidget* widget) {
  QWidget* window = widget->window();
  for (QWidget* outer = window->parentWidget(); outer != nullptr; outer = outer->parentWidget()) {
    outer = outer->window();
    if (outer->isVisible()) window = outer;
  }
  return window;
}

/// The notification that speaks for `widget`, made on first use.
QWidget* noticeFor(QWidget* widget) {
  QWidget* window = announcingWindow(widget);
  auto* notice = window->findChild<QWidget*>(noticeName(), Qt::FindDirectChildrenOnly);
  if (notice != nullptr) return notice;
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
  return notice;
}

void showNotice(QWidget* notice, const QString& text) {
  notice->hide();
  notice->setAccessibleName(text);
  notice->show();
  notice->lower();
  // Once said, it leaves the screen: a screen reader reviewing the window
  // would read it as a line of it long after, when it no longer holds.
  const int shown = notice->property(kShownCount).toInt() + 1;
  notice->setProperty(kShownCount, shown);
  const std::shared_ptr<AsyncClock> clock = announcementClock() ? announcementClock() : AsyncClock::system();
  clock->singleShot(kAnnouncementHold, notice, [notice, shown] {
    if (notice->property(kShownCount).toInt() == shown) notice->hide();
  });
}

}  // namespace

void setAccessibleElement(QWidget* widget, AccessibleElement element) {
  installFactory();
  delete elementHolder(widget);
  new AccessibleElementHolder(std::move(element), widget);
  dropInterface(widget);
}

QWidget* makeTextStop(QWidget* text) {
  text->setFocusPolicy(Qt::TabFocus);
  showFocusRing(text);
  if (qobject_cast<QLabel*>(text) == nullptr) setAccessibleElement(text, {QAccessible::StaticText, {}, {}});
  return text;
}

void announce(QWidget* widget, const QString& text, std::function<bool()> stillTrue) {
  QWidget* notice = noticeFor(widget);
  // A screen reader drops notifications that come amid a burst of other
  // changes (such as the row that brings the news): it shows a moment later.
  QTimer::singleShot(kAnnouncementDelay, notice, [notice, text, stillTrue = std::move(stillTrue)] {
    if (stillTrue && !stillTrue()) return;
    showNotice(notice, text);
  });
}

void announceNow(QWidget* widget, const QString& text) { showNotice(noticeFor(widget), text); }

void setAnnouncementClock(std::shared_ptr<AsyncClock> clock) { announcementClock() = std::move(clock); }

void withdrawAnnouncement(QWidget* widget, const QString& text) {
  // Wherever it was said: the windows behind may have been shown or hidden since.
  for (QWidget* window = widget->window(); window != nullptr;
       window = window->parentWidget() ? window->parentWidget()->window() : nullptr) {
    auto* notice = window->findChild<QWidget*>(noticeName(), Qt::FindDirectChildrenOnly);
    if (notice == nullptr || notice->accessibleName() != text) continue;
    notice->hide();
    notice->setAccessibleName(QString());
  }
}

void setSpokenName(QWidget* widget, const QString& name) {
  if (widget->accessibleName() == name) return;
  const bool renamed = !widget->accessibleName().isEmpty();
  widget->setAccessibleName(name);
  if (!renamed || !widget->hasFocus()) return;
  // A name passed through in a moment (Record's "Cancel" while the
  // microphone starts) and left by the time it would be said is no news.
  announce(widget, name, [widget = QPointer<QWidget>(widget), name] { return widget && widget->accessibleName() == name; });
}

void setAccessibleNameIfChanged(QWidget* widget, const QString& name) {
  if (widget->accessibleName() != name) widget->setAccessibleName(name);
}

void speakPicks(QComboBox* picker) {
  installFactory();
  picker->setProperty(kSpokenPicker, true);
  dropInterface(picker);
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

void notifyAccessibleAvailability(QWidget* widget) {
  QAccessible::State changed;
  changed.disabled = true;
  QAccessibleStateChangeEvent event(widget, changed);
  QAccessible::updateAccessibility(&event);
}

}  // namespace talvo::kit
