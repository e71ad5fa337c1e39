#pragma once
#include "TalvoMac/Voice/GlobalHotKey.h"

namespace talvo::mac {

/// For tests: grants or refuses the grab and presses the key by hand.
class FakeGlobalHotKey final : public GlobalHotKey {
 public:
  explicit FakeGlobalHotKey(std::function<void()> action, std::optional<Unavailable> refuse = std::nullopt)
      : action_(std::move(action)), refuse_(refuse) {}

  QCoro::Task<bool> start() override {
    ++startCount;
    grabbed_ = !refuse_;
    co_return grabbed_;
  }
  std::optional<Unavailable> unavailableReason() const override { return grabbed_ ? std::nullopt : refuse_; }
  void stop() override {
    ++stopCount;
    grabbed_ = false;
  }

  bool grabbed() const { return grabbed_; }
  /// The key as the user presses it; nothing while not grabbed.
  void press() {
    if (grabbed_ && action_) action_();
  }

  int startCount = 0;
  int stopCount = 0;

 private:
  std::function<void()> action_;
  std::optional<Unavailable> refuse_;
  bool grabbed_ = false;
};

}  // namespace talvo::mac
