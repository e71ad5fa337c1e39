#pragma once
// What the setup window's buttons do. The window forwards presses here; the
// tasks these start run to their end even when the window goes away.
#include <functional>
#include <string>

namespace talvo::mac {

struct SetupActions {
  /// Hides the guide and keeps it from opening by itself for this run of the app.
  std::function<void()> skip;
  std::function<void()> close;
  /// Starts the default context with the typed charter.
  std::function<void(std::string charter)> startAgent;
  std::function<void()> restartAgent;
  std::function<void()> keepRunning;
  std::function<void()> tryAgain;
  std::function<void()> showSettings;
};

}  // namespace talvo::mac
