#pragma once
// The app's widget style: Fusion under Talvo's palette, with the prominent
// button look. The application palette follows the current Appearance.
#include <QPalette>
#include <QProxyStyle>

class QAbstractButton;
class QApplication;
class QPushButton;
class QPainter;
class QRectF;
class QScrollArea;
class QString;

namespace talvo::mac {

class TalvoStyle final : public QProxyStyle {
  Q_OBJECT
 public:
  TalvoStyle();

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget = nullptr) const override;
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
  int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr) const override;
  int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                QStyleHintReturn* returned = nullptr) const override;
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget = nullptr) const override;
  QIcon standardIcon(StandardPixmap pixmap, const QStyleOption* option = nullptr,
                     const QWidget* widget = nullptr) const override;
};

/// The keyboard focus ring: a 2-point `glow` outline inside `area`.
void paintFocusRing(QPainter& painter, const QRectF& area, qreal radius = 6);

/// The focus ring around a picture that fills `area`: a picture can be any
/// colour, so a band of the page's own colour inside the ring parts it from
/// the picture and the ring shows as it does on the page.
void paintFocusRingOnPicture(QPainter& painter, const QRectF& area, qreal radius);

/// A scroll area around controls: no Tab stop of its own (a silent one for a
/// screen reader), named for assistive tools, and scrolled to whichever
/// control inside takes the focus, however it got there.
void setUpControlsScroll(QScrollArea* area, const QString& name);

/// The Qt palette for the light or dark appearance.
QPalette talvoPalette(bool dark);

/// Installs the style and the palette on the application, and keeps the
/// palette in step with Appearance::current(); call once, before any window shows.
void installTalvoStyle(QApplication& app);

/// Prominent: `violet` fill with `onUser` text, for the primary action;
/// plain: Fusion's bordered button.
void setButtonAppearance(QAbstractButton* button, bool prominent);

/// A button drawn as a link: its text alone, leading-aligned, in linkColor()
/// (the focus ring shows for the keyboard's focus).
void setLinkAppearance(QPushButton* button);

/// Link text under the current appearance: the accent, light enough on dark
/// backgrounds to read.
QColor linkColor();

}  // namespace talvo::mac
