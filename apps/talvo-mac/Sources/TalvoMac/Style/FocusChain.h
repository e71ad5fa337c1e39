#pragma once
// Tab's order through controls that are rebuilt: a widget new to a window
// joins its focus chain at the end, after all that is seen below it.
#include <vector>

class QWidget;

namespace talvo::mac {

/// Gives `fresh`'s Tab stops the place in the focus chain that `old`'s have
/// (while `old` is still there), and returns them in order.
std::vector<QWidget*> takeTabPlace(QWidget* old, QWidget* fresh);

/// Puts `block`'s Tab stops in the focus chain in the order its layouts show
/// them (top to bottom, leading to trailing), from where the first of them in
/// the chain is now; returns them in that order. Parts of a stop stay with it.
std::vector<QWidget*> followLayoutOrder(QWidget* block);

}  // namespace talvo::mac
