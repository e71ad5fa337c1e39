/*
 * Sets Qt's Fusion style for the whole application; setStyle() takes ownership of the style
 * object.
 */
#include "TalvoMac/App/TalvoStyle.h"

#include <QApplication>
#include <QStyleFactory>

namespace talvo::mac {

void installTalvoStyle(QApplication& app) {
  Q_UNUSED(app);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}

}  // namespace talvo::mac
