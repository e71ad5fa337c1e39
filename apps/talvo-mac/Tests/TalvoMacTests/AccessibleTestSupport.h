#pragma once
// Controls reached as a screen reader reaches them: by role and name in the
// accessible tree, worked through their accessible actions.
#include <functional>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QAccessible>
#include <QObject>
#include <QString>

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

/// Runs `action` on `control`; false when the control does not offer it.
inline bool doAccessibleAction(QAccessibleInterface* control, const QString& action) {
  QAccessibleActionInterface* actions = control != nullptr ? control->actionInterface() : nullptr;
  if (actions == nullptr || !actions->actionNames().contains(action)) return false;
  actions->doAction(action);
  return true;
}

/// Turns assistive tools on while it lives and records the state changes
/// the widgets announce.
class AccessibleStateChanges {
 public:
  AccessibleStateChanges() : wasActive_(QAccessible::isActive()) {
    recording() = this;
    previous_ = QAccessible::installUpdateHandler(&record);
    QAccessible::setActive(true);
  }
  ~AccessibleStateChanges() {
    QAccessible::setActive(wasActive_);
    QAccessible::installUpdateHandler(previous_);
    recording() = nullptr;
  }
  AccessibleStateChanges(const AccessibleStateChanges&) = delete;
  AccessibleStateChanges& operator=(const AccessibleStateChanges&) = delete;

  /// How many state changes `object` announced that touch expanded or collapsed.
  int expandedChanges(const QObject* object) const {
    int count = 0;
    for (const auto& [changed, states] : changes_) count += changed == object && (states.expanded || states.collapsed);
    return count;
  }

 private:
  static AccessibleStateChanges*& recording() {
    static AccessibleStateChanges* current = nullptr;
    return current;
  }
  static void record(QAccessibleEvent* event) {
    if (recording() == nullptr || event->type() != QAccessible::StateChanged) return;
    recording()->changes_.emplace_back(event->object(),
                                       static_cast<QAccessibleStateChangeEvent*>(event)->changedStates());
  }

  bool wasActive_;
  QAccessible::UpdateHandler previous_ = nullptr;
  std::vector<std::pair<const QObject*, QAccessible::State>> changes_;
};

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
