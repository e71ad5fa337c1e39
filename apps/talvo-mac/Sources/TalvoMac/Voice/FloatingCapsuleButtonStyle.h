#pragma once
// The floating capsule look of the window's voice buttons: the label (and
// the symbol named by the button's "talvoSymbol" property) in body semibold,
// primary text when enabled and tertiary when not, padded 16 by 10 on an
// untinted glass capsule, at 70 % opacity while pressed. Everything else is
// drawn by the app's style (TalvoStyle).
#include <QProxyStyle>

class QAbstractButton;

namespace talvo::mac {

class FloatingCapsuleButtonStyle final : public QProxyStyle {
  Q_OBJECT

 public:
  FloatingCapsuleButtonStyle();

  static constexpr int horizontalPadding = 16;
  static constexpr int verticalPadding = 10;
  static constexpr qreal pressedOpacity = 0.7;

  /// Gives `button` the look, through the shared instance.
  static void apply(QAbstractButton* button);
  /// The one instance every capsule uses: the capsule over the app's style.
  static FloatingCapsuleButtonStyle& shared();

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget = nullptr) const override;
};

}  // namespace talvo::mac
