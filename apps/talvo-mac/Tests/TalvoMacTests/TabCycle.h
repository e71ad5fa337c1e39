#pragma once
// A window's Tab cycle as a keyboard user meets it: each stop seen in full
// when it takes the focus (scrolled into view), named for assistive tools,
// and reached in reading order (top to bottom, left to right within a line).
#include <vector>

#include <QAccessible>
#include <QApplication>
#include <QPointer>
#include <QRegion>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QWidget>

namespace talvo::mac::testing {

struct TabCycle {
  std::vector<QPointer<QWidget>> stops;
  /// One line per fault found on the way.
  QStringList problems;
};

inline QString describeStop(const QWidget* widget) {
  if (widget == nullptr) return QStringLiteral("(gone)");
  QString text = QString::fromLatin1(widget->metaObject()->className());
  if (!widget->objectName().isEmpty()) text += QStringLiteral(" ") + widget->objectName();
  if (QAccessibleInterface* face = QAccessible::queryAccessibleInterface(const_cast<QWidget*>(widget))) {
    text += QStringLiteral(" \"") + face->text(QAccessible::Name) + QStringLiteral("\"");
  }
  return text;
}

/// Whether `a` reads before `b`: of the children of their closest common
/// ancestor that hold them, the one above comes first, or, on one line, the
/// one on the left. Independent of how far a scroll area is scrolled.
inline bool readsBefore(const QWidget* a, const QWidget* b) {
  const auto chain = [](const QWidget* widget) {
    std::vector<const QWidget*> up;
    for (const QWidget* at = widget; at != nullptr; at = at->parentWidget()) up.insert(up.begin(), at);
    return up;
  };
  const auto left = chain(a);
  const auto right = chain(b);
  std::size_t split = 0;
  while (split < left.size() && split < right.size() && left[split] == right[split]) ++split;
  if (split == left.size() || split == right.size()) return split == left.size();  // an ancestor reads first
  const QRect first = left[split]->geometry();
  const QRect second = right[split]->geometry();
  if (first.bottom() < second.top()) return true;
  if (second.bottom() < first.top()) return false;
  return first.left() < second.left();
}

/// Presses Tab from `start` until the focus is back on it (at most `limit`
/// presses), checking each stop as it takes the focus.
inline TabCycle walkTabCycle(QWidget* start, int limit = 80) {
  TabCycle cycle;
  start->setFocus(Qt::TabFocusReason);
  if (QApplication::focusWidget() != start) {
    cycle.problems << QStringLiteral("the walk cannot start on ") + describeStop(start);
    return cycle;
  }
  cycle.stops.emplace_back(start);
  for (int i = 0; i < limit; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* now = QApplication::focusWidget();
    if (now == nullptr) {
      cycle.problems << QStringLiteral("Tab after ") + describeStop(cycle.stops.back()) + QStringLiteral(" left no focus");
      return cycle;
    }
    if (now == start) break;
    const QWidget* before = cycle.stops.back();
    cycle.stops.emplace_back(now);
    if (!now->isVisible() || !QRegion(now->rect()).subtracted(now->visibleRegion()).isEmpty()) {
      cycle.problems << QStringLiteral("not seen in full: ") + describeStop(now);
    }
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(now);
    if (face == nullptr || face->text(QAccessible::Name).trimmed().isEmpty()) {
      cycle.problems << QStringLiteral("no name: ") + describeStop(now);
    }
    if (before != nullptr && !readsBefore(before, now)) {
      cycle.problems << QStringLiteral("out of order: ") + describeStop(now) + QStringLiteral(" after ") +
                            describeStop(before);
    }
  }
  if (QApplication::focusWidget() != start) {
    cycle.problems << QStringLiteral("Tab never came back to ") + describeStop(start);
  }
  return cycle;
}

/// The stops' object names (or class names), in the order reached.
inline QStringList stopNames(const TabCycle& cycle) {
  QStringList names;
  for (const auto& stop : cycle.stops) {
    names << (stop == nullptr ? QStringLiteral("(gone)")
                              : stop->objectName().isEmpty() ? QString::fromLatin1(stop->metaObject()->className())
                                                             : stop->objectName());
  }
  return names;
}

/// What a screen reader names each stop, in the order reached.
inline QStringList spokenStops(const TabCycle& cycle) {
  QStringList names;
  for (const auto& stop : cycle.stops) {
    QAccessibleInterface* face = stop ? QAccessible::queryAccessibleInterface(stop.data()) : nullptr;
    names << (face ? face->text(QAccessible::Name) : QStringLiteral("(gone)"));
  }
  return names;
}

}  // namespace talvo::mac::testing
