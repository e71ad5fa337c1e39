#pragma once
// The global recording hot key, Control–Alt–Space, as an X11 key grab on the
// root window over a connection of its own. Caps Lock and Num Lock do not
// matter. Where no grab can be had (no X display, a Wayland session, whose
// X11 bridge hears keys only over X11 windows) it reports itself unsupported;
// where another program holds the combination, taken. The X server is only
// ever waited for off the GUI thread: a hung or slow one leaves the window
// answering.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "TalvoKit/Support/Generation.h"
#include "TalvoMac/Voice/GlobalHotKey.h"

class QSocketNotifier;
struct xcb_connection_t;

namespace talvo::mac {

class RecordingHotKey final : public QObject, public GlobalHotKey {
  Q_OBJECT

 public:
  /// The desktop the grab is tried on.
  struct Desktop {
    /// The X display to connect to; none without one.
    std::optional<std::string> display;
    /// A Wayland session: an X grab would not hear the user's keys.
    bool wayland = false;

    /// From $DISPLAY, $WAYLAND_DISPLAY and $XDG_SESSION_TYPE.
    static Desktop current();
  };

  /// `action` runs on the GUI thread, on the event-loop turn after a press.
  explicit RecordingHotKey(std::function<void()> action, Desktop desktop = Desktop::current(),
                           QObject* parent = nullptr);
  /// Releases the grab: nothing outlives the object.
  ~RecordingHotKey() override;
  RecordingHotKey(const RecordingHotKey&) = delete;
  RecordingHotKey& operator=(const RecordingHotKey&) = delete;

  /// Grabs every lock variant of the combination, or none: a refused grab
  /// releases the others. True when grabbed (also when it already was);
  /// false, with no reason, when stop() or a newer start() came first.
  QCoro::Task<bool> start() override;
  std::optional<Unavailable> unavailableReason() const override { return unavailable_; }
  /// Releases the grab and closes the connection (on a thread of their own);
  /// harmless when not grabbed.
  void stop() override;
  bool isGrabbed() const { return connection_ != nullptr; }

 private:
  struct Grab;
  /// Connects and grabs; waits on the X server, so never on the GUI thread.
  static Grab grabOn(const std::string& display);
  /// Ungrabs (when `flush`) and disconnects on a thread of its own: the server
  /// may take its time, and nothing waits for it, quitting included.
  static void releaseElsewhere(const Grab& grab, bool flush);

  void readEvents();
  void pressed(std::uint32_t time);
  void released(std::uint32_t time);
  void release(bool flush);

  std::function<void()> action_;
  Desktop desktop_;
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint8_t keycode_ = 0;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::optional<Unavailable> unavailable_;
  // A held key: auto-repeat sends release and press with one time stamp.
  bool down_ = false;
  std::optional<std::uint32_t> releasedAt_;
  kit::Generation grabs_;
};

}  // namespace talvo::mac
