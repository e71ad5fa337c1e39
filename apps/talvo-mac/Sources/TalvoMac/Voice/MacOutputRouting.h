#pragma once
// The voice controller's only way to the audio output route.
#include <functional>

namespace talvo::mac {

class MacOutputRouting {
 public:
  virtual ~MacOutputRouting() = default;

  /// Whether a reply played now would go into headphones, as the running
  /// route last saw it (false before its first look or when stopped); never
  /// waits.
  virtual bool headphones() const = 0;
  /// Calls `onChange` on the GUI thread after each change of route; a second
  /// start replaces the callback.
  virtual void start(std::function<void()> onChange) = 0;
  /// Forgets the callback; nothing happens when not started.
  virtual void stop() = 0;
};

}  // namespace talvo::mac
