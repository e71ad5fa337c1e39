#pragma once
// The recording hot key as the session uses it: grab Control–Alt–Space for an
// action, or say why not; release it again.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace talvo::mac {

class GlobalHotKey {
 public:
  /// Why the key could not be had: another program holds it, or this desktop
  /// offers no global grab.
  enum class Unavailable { taken, unsupported };

  virtual ~GlobalHotKey() = default;

  /// Grabs the key; on false nothing stays grabbed and unavailableReason() says why.
  virtual bool start() = 0;
  virtual std::optional<Unavailable> unavailableReason() const = 0;
  /// Releases the grab; harmless when there is none.
  virtual void stop() = 0;
};

/// Makes the hot key that runs `action` on the GUI thread when pressed.
using GlobalHotKeyFactory = std::function<std::unique_ptr<GlobalHotKey>(std::function<void()> action)>;

/// Where no global grab exists: always unsupported.
class NoGlobalHotKey final : public GlobalHotKey {
 public:
  bool start() override { return false; }
  std::optional<Unavailable> unavailableReason() const override { return Unavailable::unsupported; }
  void stop() override {}
};

/// For tests: grants or refuses the grab and presses the key by hand.
class FakeGlobalHotKey final : public GlobalHotKey {
 public:
  explicit FakeGlobalHotKey(std::function<void()> action, std::optional<Unavailable> refuse = std::nullopt)
      : action_(std::move(action)), refuse_(refuse) {}

  bool start() override {
    ++startCount;
    grabbed_ = !refuse_;
    return grabbed_;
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
