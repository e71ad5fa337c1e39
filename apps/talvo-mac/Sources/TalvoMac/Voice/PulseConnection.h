#pragma once
// One connection to the session's sound server (PulseAudio, or PipeWire's
// PulseAudio service) with its own event thread. libpulse runs every callback
// on that thread with the loop's lock held; other threads take the lock
// through Lock before touching the context or its streams.
//
// Each recording, reply and route watch opens its own connection, so every
// use sees the server's current defaults and a restarted server is simply
// found again. The GUI thread never waits on the server: it connects with
// connect(), which returns at once, and hears back through the hooks; open()
// and the queries below wait and are for other threads.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QFuture>
#include <QPromise>

class QObject;

namespace talvo::mac {

/// The server's default devices by name (empty when it has none).
struct PulseDefaults {
  std::string sink;
  std::string source;
};

/// What the server tells of one output device.
struct PulseSinkFacts {
  std::string name;
  std::string description;
  /// The "device.bus" property: "pci", "usb", "bluetooth", … or empty.
  std::string bus;
  std::string activePort;
  /// A pa_device_port_type value; 0 (unknown) without an active port.
  std::uint32_t activePortType = 0;
  bool operator==(const PulseSinkFacts&) const = default;
};

/// What the server tells of one input device.
struct PulseSourceFacts {
  std::string name;
  /// The monitor of an output, not a microphone.
  bool monitor = false;
};

class PulseConnection {
 public:
  static constexpr std::chrono::milliseconds defaultTimeout{3000};

  /// Starts connecting (never starting a server) and returns at once; null
  /// when no client can be made. `onReady` and `onBroken` run on the event
  /// thread with the lock held, when the server has let us in and when the
  /// connection failed or ended.
  static std::unique_ptr<PulseConnection> connect(const std::string& clientName,
                                                  std::function<void(pa_context*)> onReady,
                                                  std::function<void()> onBroken);
  /// Connects and waits; null when no server answers in time. Blocks: not
  /// for the GUI thread.
  static std::unique_ptr<PulseConnection> open(const std::string& clientName,
                                               std::chrono::milliseconds timeout = defaultTimeout);
  /// Ends the event thread, then the connection. Streams must be gone first.
  /// Waits for the event thread: see closeElsewhere().
  ~PulseConnection();
  /// Returns at once and ends the connection on a thread of its own: there,
  /// with the lock held, silences it and runs `withLock` (drop the streams
  /// there), then destroys it, and `withLock` after it. The event thread may
  /// hold the lock for a while, so this is how the GUI thread lets go.
  static void closeElsewhere(std::unique_ptr<PulseConnection> connection, std::function<void()> withLock = {});
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_context* context() const { return context_; }

  /// Holds the loop's lock; never from a libpulse callback (it holds it already).
  class Lock {
   public:
    explicit Lock(const PulseConnection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  /// With the lock held: waits until `done` holds, the connection breaks or
  /// the time is up; returns `done()`.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = defaultTimeout);
  /// Wakes waitUntil; for callbacks.
  void signal();

  /// Runs on the event thread when the connection breaks; set it with the lock held.
  void setOnBroken(std::function<void()> onBroken) { onBroken_ = std::move(onBroken); }

  /// With the lock held: no more callbacks from the connection itself (the
  /// broken hook, server events), so its owner may go.
  void silence();
  /// With the lock held: silences the stream's callbacks, disconnects it and
  /// lets it go; null afterwards.
  static void drop(pa_stream*& stream);

  /// Take the lock themselves; none when the server does not answer.
  std::optional<PulseDefaults> defaults();
  std::optional<PulseSinkFacts> sink(const std::string& name);
  std::optional<PulseSourceFacts> source(const std::string& name);

  /// The server's last error as text.
  std::string lastError() const;

  static PulseSinkFacts sinkFacts(const pa_sink_info& info);

 private:
  PulseConnection() = default;
  static void stateChanged(pa_context* context, void* userdata);
  bool good() const;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
  std::function<void(pa_context*)> onReady_;
  std::function<void()> onBroken_;
};

/// Whether a stream got going, told from the event thread to the GUI thread
/// without anyone waiting: settled once, from any thread; a null failure
/// means it started. Dropped or timed out unsettled, it fails with the
/// fallback.
class PulseStart {
 public:
  explicit PulseStart(std::exception_ptr fallback);
  ~PulseStart();
  PulseStart(const PulseStart&) = delete;
  PulseStart& operator=(const PulseStart&) = delete;

  /// Only the first answer counts.
  void settle(std::exception_ptr failure);
  void fail() { settle(fallback_); }
  bool settled() const { return settled_; }

  /// On the GUI thread: the answer, failed with the fallback once `timeout`
  /// passes unanswered (the timer lives as long as `context`).
  static QFuture<std::exception_ptr> answer(const std::shared_ptr<PulseStart>& start, QObject* context,
                                            std::chrono::milliseconds timeout = PulseConnection::defaultTimeout);

 private:
  const std::exception_ptr fallback_;
  QPromise<std::exception_ptr> promise_;
  std::atomic<bool> settled_{false};
};

}  // namespace talvo::mac
