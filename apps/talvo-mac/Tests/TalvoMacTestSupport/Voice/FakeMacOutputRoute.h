#pragma once
// Stands in for the output route where tests drive the voice controller.
#include "TalvoMac/Voice/MacOutputRouting.h"

namespace talvo::mac {

class FakeMacOutputRoute : public MacOutputRouting {
 public:
  bool headphonesOn = false;
  int startCount = 0;
  int stopCount = 0;

  bool started() const { return static_cast<bool>(onChange_); }
  /// A change of route: the new state, then the callback as the live route calls it.
  void change(bool headphones) {
    headphonesOn = headphones;
    if (onChange_) onChange_();
  }

  bool headphones() const override { return headphonesOn; }
  void start(std::function<void()> onChange) override {
    ++startCount;
    onChange_ = std::move(onChange);
  }
  void stop() override {
    ++stopCount;
    onChange_ = nullptr;
  }

 private:
  std::function<void()> onChange_;
};

}  // namespace talvo::mac
