/*
 * Turns symbol names into single-colour icons. An icon set hands out a QIcon around a
 * TintedIconEngine, which holds a shared IconSource; the theme or bundled picture is searched for
 * only when the engine first renders, and then its shape is filled with the wanted colour.
 * Icons::pixmap() adds a cache of finished pictures on top, and the kit's labels reach the same
 * icons through a provider. The set in use is one process-wide pointer.
 */
#include "TalvoMac/Platform/Icons.h"

#include <functional>
#include <memory>

#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>

#include "TalvoKit/Cards/SymbolLabel.h"

namespace talvo::mac {

namespace {

// Symbol names of the design mapped to freedesktop symbolic icon names.
const QHash<QString, QString>& themeNames() {
  static const QHash<QString, QString> names = {
      {QStringLiteral("exclamationmark.triangle"), QStringLiteral("dialog-warning-symbolic")},
      {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("dialog-warning-symbolic")},
      {QStringLiteral("wifi.slash"), QStringLiteral("network-offline-symbolic")},
      {QStringLiteral("mic.fill"), QStringLiteral("audio-input-microphone-symbolic")},
      {QStringLiteral("mic"), QStringLiteral("audio-input-microphone-symbolic")},
      {QStringLiteral("doc.on.doc"), QStringLiteral("edit-copy-symbolic")},
      {QStringLiteral("link"), QStringLiteral("insert-link-symbolic")},
      {QStringLiteral("checkmark.circle"), QStringLiteral("emblem-ok-symbolic")},
      {QStringLiteral("checkmark.circle.fill"), QStringLiteral("emblem-ok-symbolic")},
      {QStringLiteral("gearshape"), QStringLiteral("emblem-system-symbolic")},
      {QStringLiteral("trash"), QStringLiteral("user-trash-symbolic")},
      {QStringLiteral("folder"), QStringLiteral("folder-symbolic")},
      {QStringLiteral("terminal"), QStringLiteral("utilities-terminal-symbolic")},
      {QStringLiteral("arrow.clockwise"), QStringLiteral("view-refresh-symbolic")},
      {QStringLiteral("xmark"), QStringLiteral("window-close-symbolic")},
      {QStringLiteral("magnifyingglass"), QStringLiteral("system-search-symbolic")},
      {QStringLiteral("photo"), QStringLiteral("image-x-generic-symbolic")},
      {QStringLiteral("play.fill"), QStringLiteral("media-playback-start-symbolic")},
      {QStringLiteral("pause.fill"), QStringLiteral("media-playback-pause-symbolic")},
      {QStringLiteral("stop.fill"), QStringLiteral("media-playback-stop-symbolic")},
      {QStringLiteral("play"), QStringLiteral("media-playback-start-symbolic")},
      {QStringLiteral("pause"), QStringLiteral("media-playback-pause-symbolic")},
      {QStringLiteral("lock"), QStringLiteral("changes-prevent-symbolic")},
      {QStringLiteral("person.crop.circle"), QStringLiteral("avatar-default-symbolic")},
      {QStringLiteral("eye"), QStringLiteral("view-reveal-symbolic")},
      {QStringLiteral("eye.slash"), QStringLiteral("view-conceal-symbolic")},
      {QStringLiteral("chevron.down"), QStringLiteral("pan-down-symbolic")},
      {QStringLiteral("chevron.up"), QStringLiteral("pan-up-symbolic")},
      {QStringLiteral("checkmark"), QStringLiteral("object-select-symbolic")},
      {QStringLiteral("doc"), QStringLiteral("text-x-generic-symbolic")},
      {QStringLiteral("safari"), QStringLiteral("web-browser-symbolic")},
  };
  return names;
}

// The source of a tinted icon, looked up when first drawn: finding a theme icon or
// reading a bundled picture costs more than building the view that may never show it.
class IconSource {
 public:
  explicit IconSource(std::function<QIcon()> lookUp) : lookUp_(std::move(lookUp)) {}
  const QIcon& icon() {
    // The function doubles as the mark that the lookup is still due. Clearing it means a null
    // result is kept too and not searched for again.
    if (lookUp_) {
      icon_ = lookUp_();
      lookUp_ = nullptr;
    }
    return icon_;
  }

 private:
  std::function<QIcon()> lookUp_;
  QIcon icon_;
};

// Draws a source icon's shape filled with one colour.
class TintedIconEngine final : public QIconEngine {
 public:
  TintedIconEngine(std::shared_ptr<IconSource> source, QColor color)
      : source_(std::move(source)), color_(std::move(color)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    // The picture is rendered in device pixels and tagged with the ratio: a 16 by 16 rect at ratio
    // 2 gives a 32 by 32 pixmap that still covers 16 by 16 units, so it stays sharp.
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    QPixmap tinted = render(rect.size() * ratio, mode, state);
    tinted.setDevicePixelRatio(ratio);
    painter->drawPixmap(rect, tinted);
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return render(size, mode, state);
  }

  // The copy shares the source, so whichever of them draws first does the lookup for both.
  QIconEngine* clone() const override { return new TintedIconEngine(source_, color_); }

 private:
  // Works in two passes: first the shape in whatever colours the source has, then the tint over
  // it. The pixmap must start transparent, since the tint follows its alpha.
  QPixmap render(const QSize& size, QIcon::Mode mode, QIcon::State state) const {
    QPixmap result(size);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    const QIcon& source = source_->icon();
    if (source.isNull()) {
      // An unknown symbol still takes its place in the layout.
      painter.setRenderHint(QPainter::Antialiasing);
      // At 24 pixels wide the pen is 2 and the inset 4, leaving a circle 16 across; below 12
      // pixels the pen stays at 1 so that the outline does not vanish.
      painter.setPen(QPen(Qt::black, qMax(1.0, size.width() / 12.0)));
      const qreal inset = size.width() / 6.0;
      painter.drawEllipse(QRectF(QPointF(0, 0), QSizeF(size)).adjusted(inset, inset, -inset, -inset));
    } else {
      // Asked for as Normal even when disabled, since the fading is done below and a disabled look
      // from the source would come on top of it.
      source.paint(&painter, QRect(QPoint(0, 0), size), Qt::AlignCenter, QIcon::Normal, state);
    }
    // SourceIn keeps the alpha already drawn and replaces the colour, so soft edges survive and
    // the empty area stays clear.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    QColor color = color_;
    // Scales the colour's own alpha rather than setting it: 0.5 becomes 0.2 when disabled.
    if (mode == QIcon::Disabled) color.setAlphaF(color.alphaF() * 0.4f);
    painter.fillRect(result.rect(), color);
    return result;
  }

  std::shared_ptr<IconSource> source_;
  QColor color_;
};

QIcon bundled(const QString& symbol) {
  const QString path = QStringLiteral(":/icons/") + symbol + QStringLiteral(".svg");
  // A missing file has to come back as a null icon, because that is what makes render() draw the
  // circle.
  return QFile::exists(path) ? QIcon(path) : QIcon();
}

const Icons*& installedIcons() {
  static const Icons* icons = nullptr;
  return icons;
}

}  // namespace

const Icons& Icons::current() {
  static const BundledIcons fallback;
  return installedIcons() ? *installedIcons() : fallback;
}

// Only the pointer is kept, so the set must outlive its use here. Icons already handed out by the
// sets below keep their own engine and do not change.
void Icons::setCurrent(const Icons* icons) { installedIcons() = icons; }

QString Icons::themeName(const QString& symbol) { return themeNames().value(symbol); }

QPixmap Icons::pixmap(const QString& symbol, const QColor& color, QSize size, qreal ratio, QIcon::Mode mode) {
  const Icons& icons = current();
  // Everything that alters the picture is in the key, including the colour's alpha. The set's
  // address keeps pictures of one set from being served after setCurrent() switches to another.
  const QString key = QStringLiteral("talvo.symbol/%1/%2/%3x%4@%5/%6/%7")
                          .arg(symbol, color.name(QColor::HexArgb))
                          .arg(size.width())
                          .arg(size.height())
                          .arg(ratio)
                          .arg(static_cast<int>(mode))
                          .arg(reinterpret_cast<quintptr>(&icons));
  QPixmap pixmap;
  if (QPixmapCache::find(key, &pixmap)) return pixmap;
  // Allocated in device pixels but painted in logical ones: size 16 at ratio 1.5 gives 24 pixels,
  // while the rect below stays 16.
  pixmap = QPixmap(size * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter render(&pixmap);
  icons.icon(symbol, color).paint(&render, QRect(QPoint(0, 0), size), Qt::AlignCenter, mode);
  // Painting has to be finished before the cache takes its share of the pixmap.
  render.end();
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

void provideKitSymbols() {
  // Asks for current() on each call instead of capturing it, so a set installed later is used too.
  kit::SymbolLabel::setProvider(
      [](const QString& symbol, const QColor& color) { return Icons::current().icon(symbol, color); });
}

QIcon ThemeIcons::icon(const QString& symbol, const QColor& color) const {
  // Captures the symbol by value, because the lookup runs at the first drawing, long after the
  // caller's string may be gone.
  auto source = std::make_shared<IconSource>([symbol] {
    const QString name = themeName(symbol);
    QIcon found = name.isEmpty() ? QIcon() : QIcon::fromTheme(name);
    // Covers both a symbol without a theme name and a theme that lacks the icon.
    return found.isNull() ? bundled(symbol) : found;
  });
  return QIcon(new TintedIconEngine(std::move(source), color));
}

QIcon BundledIcons::icon(const QString& symbol, const QColor& color) const {
  return QIcon(new TintedIconEngine(std::make_shared<IconSource>([symbol] { return bundled(symbol); }), color));
}

}  // namespace talvo::mac
