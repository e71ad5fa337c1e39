#pragma once
// How assistive tools read a scroll area: its viewport, the scroll bars shown
// and the corner, as Qt reads it, but without reading past its children when
// asked for one by a count that no longer holds.
class QAccessibleInterface;
class QObject;
class QString;

namespace talvo::kit {

/// Makes every scroll area (not the lists and text editors, which Qt reads
/// otherwise) read this way from now on. A screen reader that counted a
/// scroll area's children before a scroll bar hid, then asked for the last,
/// made Qt's own reading take a child past the end of its list, and the app
/// crashed.
void installScrollAreaAccessibility();

/// The factory installScrollAreaAccessibility installs.
QAccessibleInterface* scrollAreaAccessible(const QString& className, QObject* object);

}  // namespace talvo::kit
