#pragma once
// Symbols by their design names ("exclamationmark.triangle", "mic.fill"):
// the icon theme's "-symbolic" counterpart recoloured, else our own SVG from
// Resources/icons/<name>.svg, always drawn in the colour asked for.
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>

namespace talvo::mac {

class Icons {
 public:
  virtual ~Icons() = default;
  /// The symbol in `color` at any size; an outlined circle for an unknown name.
  virtual QIcon icon(const QString& symbol, const QColor& color) const = 0;

  /// The one the views use; bundled SVGs until one is set.
  static const Icons& current();
  /// Installs `icons` (not owned); nullptr goes back to the default.
  static void setCurrent(const Icons* icons);

  /// The theme name standing for a symbol, e.g. "dialog-warning-symbolic"; empty when none.
  static QString themeName(const QString& symbol);

  /// The symbol drawn by current() centred in `size` (device-independent pixels),
  /// kept in the pixmap cache: rendering reads its SVG, and views repaint the same
  /// few symbols over and over.
  static QPixmap pixmap(const QString& symbol, const QColor& color, QSize size, qreal ratio, QIcon::Mode mode);
};

/// Lets the kit's symbol labels draw through Icons::current(); call once at start-up.
void provideKitSymbols();

/// The desktop's icon theme first, our SVGs second.
class ThemeIcons final : public Icons {
 public:
  QIcon icon(const QString& symbol, const QColor& color) const override;
};

/// Our SVGs only: the same picture on every machine (tests, snapshots).
class BundledIcons final : public Icons {
 public:
  QIcon icon(const QString& symbol, const QColor& color) const override;
};

}  // namespace talvo::mac
