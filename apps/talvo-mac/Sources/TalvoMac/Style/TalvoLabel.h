#pragma once
// A plain-text label in one of the text styles and, optionally, a palette
// colour that follows the appearance (secondary text and the like). Outside
// text is never read as rich text here.
#include <optional>

#include <QLabel>

#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoTextStyle.h"

namespace talvo::mac {

class TalvoLabel : public QLabel {
  Q_OBJECT
 public:
  explicit TalvoLabel(TextStyle style = TextStyle::body, QFont::Weight weight = QFont::Normal,
                      std::optional<TalvoPalette::Role> color = std::nullopt, QWidget* parent = nullptr);
  TalvoLabel(const QString& text, TextStyle style, QFont::Weight weight = QFont::Normal,
             std::optional<TalvoPalette::Role> color = std::nullopt, QWidget* parent = nullptr);

 private:
  void applyColor();
  std::optional<TalvoPalette::Role> color_;
};

}  // namespace talvo::mac
