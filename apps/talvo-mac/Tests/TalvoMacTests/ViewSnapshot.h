#pragma once
// Renders a view offscreen into build/<preset>/snapshots/<name>.png and reports
// layout faults a user would notice. Open the PNGs and look at them.
#include <QSize>
#include <QString>
#include <QStringList>

#include "QtPrinting.h"

class QWidget;

namespace talvo::mac::testing {

struct ViewSnapshot {
  /// Where the picture was written.
  QString path;
  QSize size;
  /// One line per fault: text clipped (a label, button or text view smaller
  /// than its text needs), visible siblings overlapping, a child reaching
  /// outside its parent, a widget smaller than its minimum.
  QStringList problems;

  /// Shows `view` (at `size` when given), lets layouts settle, writes the PNG
  /// and collects the faults. Widgets with the dynamic property
  /// "talvoMayOverlap" set are allowed to overlap their siblings (floating controls).
  static ViewSnapshot take(QWidget& view, const QString& name, QSize size = {});
};

}  // namespace talvo::mac::testing
