#pragma once
// Fills an empty pane: a symbol, a title and one explaining sentence, centred.
#include <QString>
#include <QWidget>

class QLabel;

namespace talvo::mac {

class SymbolView;

class QuietState : public QWidget {
  Q_OBJECT
 public:
  QuietState(const QString& title, const QString& detail, const QString& symbol = QStringLiteral("tray"),
             QWidget* parent = nullptr);

  void setTitle(const QString& title);
  void setDetail(const QString& detail);
  void setSymbol(const QString& symbol);
  QLabel* titleLabel() const { return title_; }
  QLabel* detailLabel() const { return detail_; }

 private:
  SymbolView* icon_;
  QLabel* title_;
  QLabel* detail_;
};

}  // namespace talvo::mac
