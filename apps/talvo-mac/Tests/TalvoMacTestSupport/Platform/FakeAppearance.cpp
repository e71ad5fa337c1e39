/*
 * Sets all three appearance flags before it signals, and stays silent when none of them differs.
 */
#include "TalvoMacTestSupport/Platform/FakeAppearance.h"

namespace talvo::mac {

void FakeAppearance::set(bool dark, bool highContrast, bool reduceMotion) {
  if (dark == dark_ && highContrast == highContrast_ && reduceMotion == reduceMotion_) return;
  dark_ = dark;
  highContrast_ = highContrast;
  reduceMotion_ = reduceMotion;
  Q_EMIT changed();
}

}  // namespace talvo::mac
