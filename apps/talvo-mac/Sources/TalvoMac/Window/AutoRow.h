#pragma once
// The automatic pick in the sidebar: the backend routes each turn to the
// context it belongs to. Shows the routing caption and a spinner while the
// switch to it waits for the backend.
#include <QString>
#include <QWidget>

namespace talvo::kit {
class ActivityIndicator;
}

namespace talvo::mac {

class ElidingLabel;

class AutoRow : public QWidget {
  Q_OBJECT
 public:
  AutoRow(const QString& detail, bool isSwitching, QWidget* parent = nullptr);

  void set(const QString& detail, bool isSwitching);
  kit::ActivityIndicator* spinner() const { return spinner_; }

 private:
  ElidingLabel* detail_;
  kit::ActivityIndicator* spinner_;
};

}  // namespace talvo::mac
