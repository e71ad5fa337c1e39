#pragma once
// How assistive tools read a widget whose Qt default reads wrong: a card that
// is one button, a heading, a disclosure that opens and closes.
#include <functional>
#include <memory>

#include <QAccessible>

class QComboBox;
class QString;
class QWidget;

namespace talvo::kit {

class AsyncClock;

struct AccessibleElement {
  QAccessible::Role role = QAccessible::Client;
  /// What the Press action does; without it there is no Press action.
  std::function<void()> press;
  /// Whether the element is open now; without it the element is not expandable.
  std::function<bool()> expanded;
  /// The widget's children stay readable (a list holding its items, an item
  /// holding its buttons); otherwise they are hidden.
  bool keepChildren = false;
  /// Whether the element does nothing now (its work under way) though it
  /// keeps the keyboard focus: it reads greyed out and its Press does nothing.
  std::function<bool()> unavailable = {};
};

/// From now on assistive tools read `widget` as one `element`, its child
/// widgets hidden unless it keeps them; its accessible name and description
/// stay the widget's own.
void setAccessibleElement(QWidget* widget, AccessibleElement element);

/// Makes a text a Tab stop, so that the keyboard (and a screen reader with it)
/// reaches every line of a view in the order seen, also where a screen
/// reader's review of the window does not (what came on screen after the
/// window was first read); a row of several pieces is read as one element by
/// its name. It shows the focus ring while the keyboard is on it. Returns `text`.
QWidget* makeTextStop(QWidget* text);

/// Has assistive tools speak `text` without moving the keyboard focus: a
/// notification comes on screen with it, in the outermost shown window that
/// holds `widget` (a dialog's own would have its texts read again first). When
/// `stillTrue` is given and says no by then, nothing is said. The notification
/// leaves the screen a few seconds after it came.
void announce(QWidget* widget, const QString& text, std::function<bool()> stillTrue = {});

/// As announce, but at once, for news ahead of a burst of changes it causes
/// (a pick before the conversation it shows): a screen reader works through
/// the burst before it reaches a notification that comes after it.
void announceNow(QWidget* widget, const QString& text);

/// The clock on which a notification leaves the screen once said (the live
/// clock when none is set).
void setAnnouncementClock(std::shared_ptr<AsyncClock> clock);

/// Takes `text` off `widget`'s window's notification if it is what it says
/// (a value hidden again must leave no trace there).
void withdrawAnnouncement(QWidget* widget, const QString& text);

/// Gives `widget` a new accessible name; when it changes under the keyboard
/// focus (a toggle renamed by its own press) the new name is also announced,
/// since screen readers do not all speak a focused control's new name, unless
/// it is no longer the name by the time it would be said.
void setSpokenName(QWidget* widget, const QString& name);

/// Gives `widget` the accessible name `name` unless it has it already: each
/// set reaches screen readers as a change, and a flood of unchanged names
/// (a view refreshed at every key) makes them drop what is news.
void setAccessibleNameIfChanged(QWidget* widget, const QString& name);

/// Has assistive tools read `picker`'s shown value as its value, and
/// announces the value the user picks: screen readers take a closed
/// drop-down's new value for a repeated name and stay silent.
void speakPicks(QComboBox* picker);

/// Tells assistive tools that `widget` opened or closed.
void notifyAccessibleExpanded(QWidget* widget);

/// Tells assistive tools that `widget` became available or unavailable.
void notifyAccessibleAvailability(QWidget* widget);

}  // namespace talvo::kit
