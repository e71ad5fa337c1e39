#pragma once
// The keyboard's focus ring on a widget that draws none of its own (a text
// made a Tab stop, a row of figures): drawn over the widget, by the style, as
// its focus frame, while the focus the keyboard brought is on it.

class QWidget;

namespace talvo::kit {

/// The style property that marks such a widget, for a style that draws its
/// focus frame in a look of its own.
inline constexpr const char* focusRingProperty = "talvoFocusRing";

/// From now on `stop` shows the focus ring while it has the keyboard's focus
/// (not a click's).
void showFocusRing(QWidget* stop);

}  // namespace talvo::kit
