#pragma once
// Appearance for style and view tests: installs a FakeAppearance as the
// current one for the test's lifetime (light unless set otherwise).
#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMacTestSupport/Platform/FakeAppearance.h"

namespace talvo::mac::testing {

class ScopedAppearance {
 public:
  explicit ScopedAppearance(bool dark = false, bool highContrast = false) {
    appearance.set(dark, highContrast);
    Appearance::setCurrent(&appearance);
  }
  ~ScopedAppearance() { Appearance::setCurrent(nullptr); }
  ScopedAppearance(const ScopedAppearance&) = delete;
  ScopedAppearance& operator=(const ScopedAppearance&) = delete;

  FakeAppearance appearance;
};

}  // namespace talvo::mac::testing
