#pragma once
#include "TalvoMac/Setup/SetupHost.h"

namespace talvo::mac {

/// For tests: settings by hand; starts and reports recorded.
class FakeSetupHost final : public SetupHost {
 public:
  runtime::RuntimeMode mode() const override { return runMode; }
  bool keepAliveEnabled() const override { return keepAlive; }
  void setKeepAliveEnabled(bool enabled) override;
  std::vector<std::string> localContextNames() const override { return localContexts; }
  QCoro::Task<bool> start(ContextStartOptions options) override;
  std::optional<std::string> lastError() const override { return error; }
  void report(platform::Json body) override { reports.push_back(std::move(body)); }

  runtime::RuntimeMode runMode = runtime::RuntimeMode::bundled;
  bool keepAlive = true;
  std::vector<bool> keepAliveWrites;
  std::vector<std::string> localContexts;
  std::optional<std::string> error;
  /// What start() returns; while `gate` is set, start() waits for it instead.
  /// A start adds the context to localContexts; a failed one sets `error` to
  /// `startFailure`.
  bool startResult = true;
  std::optional<QFuture<bool>> gate;
  std::optional<std::string> startFailure;
  std::vector<ContextStartOptions> starts;
  std::vector<platform::Json> reports;
};

}  // namespace talvo::mac
