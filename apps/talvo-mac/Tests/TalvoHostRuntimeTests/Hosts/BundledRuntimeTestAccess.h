/*
 * Forwards each call to the operation of the same name on a BundledRuntime, so that tests can
 * drive starting, stopping, sending and clearing one step at a time. The wrapper holds a reference
 * and no state of its own. Results and exceptions reach the caller unchanged, and operations that
 * take a non-const context may change the caller's object.
 */
#pragma once
// Tests reach the operations that BundledRuntime keeps behind perform
// through this friend.
#include <stop_token>
#include <string>
#include <utility>

#include "TalvoHostRuntime/Hosts/BundledRuntime.h"

namespace talvo::runtime {

class BundledRuntimeTestAccess {
 public:
  explicit BundledRuntimeTestAccess(const BundledRuntime& runtime) : runtime_(runtime) {}

  // The default token has no stop source, so a call without one cannot be cancelled.
  std::string start(RuntimeContext& context, std::stop_token cancel = {}) const {
    return runtime_.start(context, std::move(cancel));
  }
  void stop(RuntimeContext& context, bool preservingIntent, bool clearAuth, std::stop_token cancel = {}) const {
    runtime_.stop(context, preservingIntent, clearAuth, std::move(cancel));
  }
  RuntimeProgress idle(const RuntimeContext& context, const std::string& sessionID) const {
    return runtime_.idle(context, sessionID);
  }
  void send(const std::string& text, const RuntimeContext& context) const { runtime_.send(text, context); }
  std::string clear(const RuntimeContext& context, bool now, std::stop_token cancel = {}) const {
    return runtime_.clear(context, now, std::move(cancel));
  }
  std::string startHeadless(RuntimeContext& context, std::stop_token cancel = {}) const {
    return runtime_.startHeadless(context, std::move(cancel));
  }
  void stopHeadless(const RuntimeContext& context, std::stop_token cancel = {}) const {
    runtime_.stopHeadless(context, std::move(cancel));
  }
  std::string clearHeadless(const RuntimeContext& context, bool now) const { return runtime_.clearHeadless(context, now); }

 private:
  // Not owned: the runtime has to outlive this object.
  const BundledRuntime& runtime_;
};

/// The runtime's operations behind perform; use it within one expression when
/// the runtime is a temporary.
inline BundledRuntimeTestAccess operations(const BundledRuntime& runtime) { return BundledRuntimeTestAccess(runtime); }

}  // namespace talvo::runtime
