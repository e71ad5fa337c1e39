#pragma once
// A menu opened from the keyboard starts with an item highlighted, so a screen
// reader reads it at once (otherwise it says nothing until the first Down).
class QMenu;

namespace talvo::mac {

/// Highlights the menu's first item that can be picked: enabled, visible and not a separator.
/// A menu with none is left without a highlighted item.
void highlightFirstPickable(QMenu& menu);

}  // namespace talvo::mac
