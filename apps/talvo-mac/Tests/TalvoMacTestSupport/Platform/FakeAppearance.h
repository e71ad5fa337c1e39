/*
 * An Appearance whose flags a test sets by hand, to drive code that reacts to changed().
 */
#pragma once
#include "TalvoMac/Platform/Appearance.h"

namespace talvo::mac {

class FakeAppearance final : public Appearance {
  Q_OBJECT
 public:
  using Appearance::Appearance;
  bool isDark() const override { return dark_; }
  bool highContrast() const override { return highContrast_; }
  bool reduceMotion() const override { return reduceMotion_; }

  // Flags left out go back to false: set(true) also turns high contrast off.
  void set(bool dark, bool highContrast = false, bool reduceMotion = false);

 private:
  bool dark_ = false;
  bool highContrast_ = false;
  bool reduceMotion_ = false;
};

}  // namespace talvo::mac
