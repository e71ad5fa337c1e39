#pragma once
// Start-up work the first screen does not need (the account check, the update
// check, the host tools, the tray icon) waits until the main window has
// painted once, so the window comes up before it.
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>

#include "TalvoKit/Support/Async.h"
#include "TalvoKit/Support/AsyncClock.h"

class QWidget;

namespace talvo::mac {

class LaunchGate final : public QObject {
  Q_OBJECT
 public:
  /// A window that never paints (not mapped, say) opens the gate after this.
  static constexpr std::chrono::milliseconds deadline{1000};

  explicit LaunchGate(std::shared_ptr<kit::AsyncClock> clock = kit::AsyncClock::system(), QObject* parent = nullptr);

  /// Starts `factory` as kit::detach does, but not before the gate is open;
  /// held work starts in the order given, and never once `owner` is gone.
  template <class Factory>
  void whenOpen(QObject* owner, Factory factory) {
    hold([owner = QPointer<QObject>(owner), factory = std::move(factory)]() mutable {
      if (owner) kit::detach(owner.data(), std::move(factory));
    });
  }

  /// Opens the gate; held work starts on the next turn of the event loop.
  void open();
  bool isOpen() const { return open_; }
  /// Opens the gate once `window` or a child has painted, or after `deadline`.
  void openAfterFirstPaint(QWidget& window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void hold(std::function<void()> start);

  std::shared_ptr<kit::AsyncClock> clock_;
  std::vector<std::function<void()>> held_;
  QPointer<QWidget> window_;
  bool open_ = false;
};

/// kit::detach when `gate` is null; otherwise held by the gate.
template <class Factory>
void detachAfterLaunch(LaunchGate* gate, QObject* owner, Factory factory) {
  if (gate) {
    gate->whenOpen(owner, std::move(factory));
  } else {
    kit::detach(owner, std::move(factory));
  }
}

/// `start()` now when `gate` is null; otherwise held by the gate as whenOpen holds work.
template <class Start>
void startAfterLaunch(LaunchGate* gate, QObject* owner, Start start) {
  if (gate) {
    gate->whenOpen(owner, std::move(start));
  } else {
    start();
  }
}

}  // namespace talvo::mac
