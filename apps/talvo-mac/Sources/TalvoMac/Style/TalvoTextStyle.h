#pragma once
// Text styles: sizes scale from the app font (the body style) by the design's
// ratios, so a user's larger font makes every style larger.
#include <QFont>

namespace talvo::mac {

enum class TextStyle { largeTitle, title1, title2, title3, headline, body, callout, subheadline, footnote, caption };

/// The style's font, derived from `base` (the application font when omitted).
QFont textFont(TextStyle style, QFont::Weight weight = QFont::Normal);
QFont textFont(TextStyle style, QFont::Weight weight, const QFont& base);

}  // namespace talvo::mac
