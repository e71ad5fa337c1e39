#pragma once
// A one-line plain-text label that shortens its text with an ellipsis (in the
// middle or at the end) instead of growing past the width it is given.
#include <QString>

#include "TalvoMac/Style/TalvoLabel.h"

namespace talvo::mac {

class ElidingLabel : public TalvoLabel {
  Q_OBJECT
 public:
  ElidingLabel(const QString& text, Qt::TextElideMode mode, TextStyle style, QFont::Weight weight = QFont::Normal,
               std::optional<TalvoPalette::Role> color = std::nullopt, QWidget* parent = nullptr);

  /// The whole text; text() is what fits.
  QString fullText() const { return full_; }
  void setFullText(const QString& text);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void elide();

  QString full_;
  Qt::TextElideMode mode_;
};

}  // namespace talvo::mac
