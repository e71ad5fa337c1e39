#pragma once
// SIGTERM and SIGHUP (a logout sends both, `systemctl --user stop` the first)
// handed to the event loop, so the app ends the way Quit ends it instead of
// dying mid-write.
#include <functional>

#include <QObject>

class QSocketNotifier;

namespace talvo::mac {

class TerminationSignal final : public QObject {
  Q_OBJECT
 public:
  /// Calls `onTerminate` on this thread for each SIGTERM or SIGHUP while it exists; one at a time.
  explicit TerminationSignal(std::function<void()> onTerminate, QObject* parent = nullptr);
  /// Puts the previous handling back.
  ~TerminationSignal() override;

 private:
  std::function<void()> onTerminate_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace talvo::mac
