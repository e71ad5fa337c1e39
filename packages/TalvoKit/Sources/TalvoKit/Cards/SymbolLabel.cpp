/*
 * Shows a named symbol as a pixmap from the icon factory that all labels share. The constructor, a
 * new name, and a palette or enabled change all end in render(), which redraws from the current
 * state.
 */
#include "TalvoKit/Cards/SymbolLabel.h"

#include <QEvent>

namespace talvo::kit {

namespace {

SymbolLabel::Provider& provider() {
  static SymbolLabel::Provider instance;
  return instance;
}

}  // namespace

// Labels already built keep their pixmap until something makes them render again.
void SymbolLabel::setProvider(Provider value) { provider() = std::move(value); }

SymbolLabel::SymbolLabel(QString symbol, int size, QWidget* parent)
    : QLabel(parent), symbol_(std::move(symbol)), size_(size) {
  setFixedSize(size_, size_);
  setAlignment(Qt::AlignCenter);
  // The text beside it names the same thing; the symbol adds nothing to read out.
  setAccessibleName(QString());
  render();
}

void SymbolLabel::setSymbol(const QString& symbol) {
  if (symbol == symbol_) return;
  symbol_ = symbol;
  render();
}

void SymbolLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange) render();
}

void SymbolLabel::render() {
  const auto& make = provider();
  if (!make) {
    setPixmap(QPixmap());
    return;
  }
  // The colour is baked into the pixmap, hence the redraw on a palette change.
  const QIcon icon = make(symbol_, palette().color(foregroundRole()));
  setPixmap(icon.pixmap(QSize(size_, size_), devicePixelRatioF(), isEnabled() ? QIcon::Normal : QIcon::Disabled));
}

}  // namespace talvo::kit
