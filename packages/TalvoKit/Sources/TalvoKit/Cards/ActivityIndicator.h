#pragma once
// An indeterminate progress indicator: spokes around a centre, turning while shown.
#include <QTimer>
#include <QWidget>

namespace talvo::kit {

class ActivityIndicator : public QWidget {
  Q_OBJECT

 public:
  /// `size`: the indicator's edge in points (16 small, 20 regular).
  explicit ActivityIndicator(int size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QTimer turn_;
  int step_ = 0;
};

}  // namespace talvo::kit
