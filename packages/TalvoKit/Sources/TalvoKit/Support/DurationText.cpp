/*
 * Formats seconds in at most two units, cutting off what is left: 3725 becomes "1h 2m".
 */
#include "TalvoKit/Support/DurationText.h"

namespace talvo::kit {

QString shortDuration(long long seconds) {
  if (seconds < 60) return QStringLiteral("%1s").arg(seconds);
  if (seconds < 3600) return QStringLiteral("%1m %2s").arg(seconds / 60).arg(seconds % 60);
  return QStringLiteral("%1h %2m").arg(seconds / 3600).arg(seconds % 3600 / 60);
}

}  // namespace talvo::kit
