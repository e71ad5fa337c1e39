#pragma once
// Context menus as a key opens them, whether shown as a popup or run in a
// loop of their own (the standard menus of text fields).
#include <chrono>
#include <optional>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QWidget>

namespace talvo::mac::testing {

struct OpenedMenu {
  /// The items' texts without mnemonics or shortcuts, separators left out.
  QStringList items;
  /// The menu's top-left corner on the screen.
  QPoint at;
  /// The highlighted item's text, as `items` has it; empty when none is.
  QString active;
};

/// Presses `key` with `modifiers` on `target`; the menu it opened, closed
/// again; none when no menu opened.
inline std::optional<OpenedMenu> menuOpenedBy(QWidget* target, int key, Qt::KeyboardModifiers modifiers = {}) {
  std::optional<OpenedMenu> opened;
  const auto take = [&opened] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr || opened) return;
    OpenedMenu seen;
    for (QAction* action : menu->actions()) {
      if (!action->isSeparator()) seen.items << action->text().section(QLatin1Char('\t'), 0, 0).remove(QLatin1Char('&'));
    }
    seen.at = menu->pos();
    if (QAction* active = menu->activeAction()) {
      seen.active = active->text().section(QLatin1Char('\t'), 0, 0).remove(QLatin1Char('&'));
    }
    opened = seen;
    menu->close();
  };
  QTimer poll;
  poll.setInterval(std::chrono::milliseconds(5));
  QObject::connect(&poll, &QTimer::timeout, take);
  poll.start();
  QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
  take();
  return opened;
}

/// Whether `at` on the screen lies on `widget`.
inline bool opensOn(const QWidget* widget, QPoint at) { return widget->rect().contains(widget->mapFromGlobal(at)); }

}  // namespace talvo::mac::testing
