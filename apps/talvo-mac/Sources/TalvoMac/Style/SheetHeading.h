#pragma once
// The top of a sheet: a symbol on a glass tile, a title and a subtitle.
#include <QString>
#include <QWidget>

class QLabel;

namespace talvo::mac {

class GlassPanel;
class SymbolView;

class SheetHeading : public QWidget {
  Q_OBJECT
 public:
  SheetHeading(const QString& title, const QString& subtitle, const QString& symbol, QWidget* parent = nullptr);

  void setTitle(const QString& title);
  void setSubtitle(const QString& subtitle);
  GlassPanel* tile() const { return tile_; }

 private:
  GlassPanel* tile_;
  SymbolView* icon_;
  QLabel* title_;
  QLabel* subtitle_;
};

}  // namespace talvo::mac
