#pragma once
// A small symbol beside a text. Symbols go by their system symbol names
// ("hand.raised.fill"); the app maps names to its icons by setting the
// provider at start-up. The name stays readable as the "symbol" property.
#include <functional>

#include <QIcon>
#include <QLabel>

namespace talvo::kit {

class SymbolLabel : public QLabel {
  Q_OBJECT
  Q_PROPERTY(QString symbol READ symbol WRITE setSymbol)

 public:
  /// Gives the icon for a symbol name drawn in a colour (the label's text colour).
  using Provider = std::function<QIcon(const QString& symbol, const QColor& color)>;
  /// Set once by the app before any label is built; without one, labels keep
  /// their place and show nothing.
  static void setProvider(Provider provider);

  /// `size`: the symbol's edge in points.
  explicit SymbolLabel(QString symbol, int size, QWidget* parent = nullptr);

  QString symbol() const { return symbol_; }
  void setSymbol(const QString& symbol);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void render();

  QString symbol_;
  int size_;
};

}  // namespace talvo::kit
