/*
 * Builds a label from a text style and, when a role is given, writes its colour into the label's
 * own palette at once and again when the appearance changes.
 */
#include "TalvoMac/Style/TalvoLabel.h"

#include "TalvoMac/Platform/Appearance.h"

namespace talvo::mac {

TalvoLabel::TalvoLabel(TextStyle style, QFont::Weight weight, std::optional<TalvoPalette::Role> color, QWidget* parent)
    : TalvoLabel(QString(), style, weight, color, parent) {}

TalvoLabel::TalvoLabel(const QString& text, TextStyle style, QFont::Weight weight,
                       std::optional<TalvoPalette::Role> color, QWidget* parent)
    : QLabel(parent), color_(color) {
  setTextFormat(Qt::PlainText);
  setFont(textFont(style, weight));
  setText(text);
  // Without a role, applyColor must not run, because it dereferences color_.
  if (color_) {
    applyColor();
    Appearance::whenChanged(this, [this] { applyColor(); });
  }
}

void TalvoLabel::applyColor() {
  QPalette palette = this->palette();
  palette.setColor(QPalette::WindowText, TalvoPalette::color(*color_));
  setPalette(palette);
}

}  // namespace talvo::mac
