#pragma once
// The keyboard's focus ring on a widget that draws none of its own (a text
// made a Tab stop, a row of figures): a focus frame around it, which the style
// draws (QFocusFrame), so that it may reach past the widget's own edges where
// the text comes up to them.

class QWidget;

namespace talvo::kit {

/// From now on `stop` shows the focus ring while it has the keyboard's focus
/// (not a click's).
void showFocusRing(QWidget* stop);

}  // namespace talvo::kit
