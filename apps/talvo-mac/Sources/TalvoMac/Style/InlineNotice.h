#pragma once
// A message shown in place, inside the view it concerns (failures, warnings,
// waiting states): an amber symbol and the text, wrapped and never cut short,
// selectable, on an opaque surface with rounded corners.
#include <functional>

#include <QString>
#include <QWidget>

class QVBoxLayout;

class QLabel;

namespace talvo::mac {

class SymbolView;

class InlineNotice : public QWidget {
  Q_OBJECT
 public:
  explicit InlineNotice(const QString& text, const QString& symbol = QStringLiteral("exclamationmark.triangle"),
                        QWidget* parent = nullptr);

  QString text() const;
  void setText(const QString& text);
  QString symbol() const;
  void setSymbol(const QString& symbol);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SymbolView* icon_;
  QLabel* label_;
};

/// Shows a sentence of what nothing opened at the end of `stack`, in a notice
/// named `name` that replaces the last one; an empty sentence takes it away.
/// Told once the stack's widget is gone, it shows nothing.
std::function<void(const QString&)> nothingOpenedNotice(QVBoxLayout* stack, const QString& name);

}  // namespace talvo::mac
