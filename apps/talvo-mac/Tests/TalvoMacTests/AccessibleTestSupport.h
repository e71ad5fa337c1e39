#pragma once
// Controls reached as a screen reader reaches them: by role and name in the
// accessible tree, worked through their accessible actions.
#include <functional>
#include <vector>

#include <QAbstractButton>
#include <QAccessible>
#include <QEvent>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace talvo::mac::testing {

/// The first interface at or under `root`, depth first, with `role` and `name`.
inline QAccessibleInterface* accessibleNamed(QAccessibleInterface* root, QAccessible::Role role, const QString& name) {
  if (root == nullptr) return nullptr;
  if (root->role() == role && root->text(QAccessible::Name) == name) return root;
  for (int i = 0; i < root->childCount(); ++i) {
    if (QAccessibleInterface* found = accessibleNamed(root->child(i), role, name)) return found;
  }
  return nullptr;
}

inline QAccessibleInterface* accessibleNamed(QObject* root, QAccessible::Role role, const QString& name) {
  return accessibleNamed(QAccessible::queryAccessibleInterface(root), role, name);
}

/// The control reads greyed out: a screen reader hears it unavailable, and
/// pressing it does nothing.
inline bool greyedOut(QWidget* control) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(control);
  return face != nullptr && face->state().disabled;
}

/// The text of the label that names `control` to assistive tools (its
/// labelled-by relation); empty when none does.
inline QString labelOf(QObject* control) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(control);
  if (face == nullptr) return {};
  const auto labels = face->relations(QAccessible::Label);
  return labels.isEmpty() ? QString() : labels.front().first->text(QAccessible::Name);
}

/// What the window's notification for screen readers says while it shows;
/// empty when nothing was announced there.
inline QString announcementIn(QWidget* window) {
  for (QObject* child : window->children()) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(child);
    if (face != nullptr && face->role() == QAccessible::Notification && !face->state().invisible) {
      return face->text(QAccessible::Name);
    }
  }
  return {};
}

/// Records what `window`'s notification for screen readers says each time it
/// comes on screen (once something was announced there).
class AnnouncementRecorder : public QObject {
 public:
  explicit AnnouncementRecorder(QWidget* window) {
    window->findChild<QWidget*>(QStringLiteral("TalvoAnnouncement"), Qt::FindDirectChildrenOnly)->installEventFilter(this);
  }
  QStringList said;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) said << static_cast<QWidget*>(watched)->accessibleName();
    return false;
  }
};

/// Runs `action` on `control`; false when the control does not offer it.
inline bool doAccessibleAction(QAccessibleInterface* control, const QString& action) {
  QAccessibleActionInterface* actions = control != nullptr ? control->actionInterface() : nullptr;
  if (actions == nullptr || !actions->actionNames().contains(action)) return false;
  actions->doAction(action);
  return true;
}

/// One way of toggling a switch found in the accessible tree.
struct SwitchToggle {
  const char* name;
  std::function<void(QAccessibleInterface*)> toggle;
};

/// A click, a toggle without a click (keyboard or code), and the Toggle
/// action a screen reader sends.
inline std::vector<SwitchToggle> switchToggles() {
  const auto button = [](QAccessibleInterface* control) { return qobject_cast<QAbstractButton*>(control->object()); };
  return {
      {"click", [button](QAccessibleInterface* control) { button(control)->click(); }},
      {"toggle", [button](QAccessibleInterface* control) { button(control)->toggle(); }},
      {"toggle action",
       [](QAccessibleInterface* control) { doAccessibleAction(control, QAccessibleActionInterface::toggleAction()); }},
  };
}

}  // namespace talvo::mac::testing
