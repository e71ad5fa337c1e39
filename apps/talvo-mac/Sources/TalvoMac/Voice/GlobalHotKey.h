#pragma once
// The recording hot key as the session uses it: grab Control–Alt–Space for an
// action, or say why not; release it again.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QCoro/QCoroTask>

namespace talvo::mac {

class GlobalHotKey {
 public:
  /// Why the key could not be had: another program holds it, or this desktop
  /// offers no global grab.
  enum class Unavailable { taken, unsupported };

  virtual ~GlobalHotKey() = default;

  /// Grabs the key; on false nothing stays grabbed and unavailableReason() says why.
  /// The desktop may be slow to answer, so the answer comes later.
  virtual QCoro::Task<bool> start() = 0;
  virtual std::optional<Unavailable> unavailableReason() const = 0;
  /// Releases the grab; harmless when there is none.
  virtual void stop() = 0;
};

/// Makes the hot key that runs `action` on the GUI thread when pressed.
using GlobalHotKeyFactory = std::function<std::unique_ptr<GlobalHotKey>(std::function<void()> action)>;

/// Where no global grab exists: always unsupported.
class NoGlobalHotKey final : public GlobalHotKey {
 public:
  QCoro::Task<bool> start() override { co_return false; }
  std::optional<Unavailable> unavailableReason() const override { return Unavailable::unsupported; }
  void stop() override {}
};

}  // namespace talvo::mac
