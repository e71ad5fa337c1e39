/*
 * Grabs a key combination on the X root window and runs an action for each fresh press. start()
 * has a worker make the grab through grabOn(), takes over the connection and watches its socket;
 * readEvents() then feeds pressed() and released(), which filter out auto-repeat. Tickets from
 * grabs_ tie a pending start() and a queued action to their grab, and release() moves the
 * generation on, so late results are dropped. The worker and the releasing thread get copies,
 * never the object itself.
 */
#include "TalvoMac/Voice/RecordingHotKey.h"

#include <array>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "TalvoMac/App/AppTasks.h"

namespace talvo::mac {

namespace {

constexpr xcb_keysym_t kSpaceKeysym = 0x0020;
// Mod1 is Alt on common keymaps.
constexpr std::uint16_t kModifiers = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
// Caps Lock and Num Lock (Mod2 on every common keymap) change the modifier
// state, so each combination of them is grabbed too.
constexpr std::array<std::uint16_t, 4> kLockVariants{0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                                     XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

// A variable set to an empty string counts as unset.
std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

/// Waits until the server has handled every request sent so far.
void roundTrip(xcb_connection_t* connection) {
  // The server handles a connection's requests in order, so this reply comes after all earlier
  // ones are done. Its content does not matter, and free() accepts the null of a broken
  // connection.
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

}  // namespace

/// A grab as the worker made it: a connection holding every variant, or why none.
struct RecordingHotKey::Grab {
  // Null exactly when `unavailable` is set. Nothing closes it automatically, so whoever ends up
  // with the grab must disconnect it.
  xcb_connection_t* connection = nullptr;
  std::uint32_t root = 0;
  std::uint8_t keycode = 0;
  std::optional<GlobalHotKey::Unavailable> unavailable;
};

RecordingHotKey::Grab RecordingHotKey::grabOn(const std::string& display) {
  Grab grab;
  // Holds for the early returns below; a refused grab changes it to taken.
  grab.unavailable = GlobalHotKey::Unavailable::unsupported;
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(display.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection)) {
    // xcb_connect returns an object even when it fails, and that has to be released too.
    xcb_disconnect(connection);
    return grab;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // Steps to the screen the display name asks for: ":0.1" gives screenNumber 1, so one step.
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection);
  xcb_keycode_t* codes = symbols ? xcb_key_symbols_get_keycode(symbols, kSpaceKeysym) : nullptr;
  const xcb_keycode_t keycode = codes ? codes[0] : XCB_NO_SYMBOL;
  std::free(codes);
  if (symbols) xcb_key_symbols_free(symbols);
  if (screens.rem == 0 || keycode == XCB_NO_SYMBOL) {
    xcb_disconnect(connection);
    return grab;
  }
  const xcb_window_t root = screens.data->root;

  std::vector<xcb_void_cookie_t> cookies;
  // All four requests go out before the first answer is awaited, which saves a round trip for each
  // variant.
  for (const std::uint16_t lock : kLockVariants) {
    cookies.push_back(xcb_grab_key_checked(connection, 0, root, kModifiers | lock, keycode, XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC));
  }
  std::vector<std::uint16_t> held;
  bool refused = false;
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    if (xcb_generic_error_t* error = xcb_request_check(connection, cookies[i])) {
      std::free(error);
      refused = true;
    } else {
      held.push_back(kModifiers | kLockVariants[i]);
    }
  }
  if (xcb_connection_has_error(connection)) {
    // The server dropped us mid-way; an unanswered check is no grant.
    xcb_disconnect(connection);
    return grab;
  }
  if (refused) {
    // All or nothing: give back what was had before letting go.
    for (const std::uint16_t modifiers : held) xcb_ungrab_key(connection, keycode, root, modifiers);
    // Requests are buffered, so this sends the ungrabs and waits until the server has carried them
    // out.
    roundTrip(connection);
    xcb_disconnect(connection);
    grab.unavailable = GlobalHotKey::Unavailable::taken;
    return grab;
  }
  return Grab{connection, root, keycode, std::nullopt};
}

void RecordingHotKey::releaseElsewhere(const Grab& grab, bool flush) {
  std::thread([grab, flush] {
    // Without `flush` the display is already gone, and only the local connection object is left to
    // free.
    if (flush && !xcb_connection_has_error(grab.connection)) {
      for (const std::uint16_t lock : kLockVariants) {
        xcb_ungrab_key(grab.connection, grab.keycode, grab.root, kModifiers | lock);
      }
      roundTrip(grab.connection);
    }
    xcb_disconnect(grab.connection);
  }).detach();
}

RecordingHotKey::Desktop RecordingHotKey::Desktop::current() {
  Desktop desktop;
  desktop.display = environmentValue("DISPLAY");
  desktop.wayland = environmentValue("WAYLAND_DISPLAY").has_value() || environmentValue("XDG_SESSION_TYPE") == "wayland";
  return desktop;
}

RecordingHotKey::RecordingHotKey(std::function<void()> action, Desktop desktop, QObject* parent)
    : QObject(parent), action_(std::move(action)), desktop_(std::move(desktop)) {}

RecordingHotKey::~RecordingHotKey() { stop(); }

QCoro::Task<bool> RecordingHotKey::start() {
  if (connection_) co_return true;
  const QPointer self(this);
  // Makes the ticket of an earlier start() still in flight stale, so only the newest one can
  // install its grab.
  const kit::Generation::Ticket ticket = grabs_.next();
  unavailable_.reset();
  if (desktop_.wayland || !desktop_.display) {
    unavailable_ = Unavailable::unsupported;
    co_return false;
  }
  // Named, not a temporary of the co_await expression: GCC 12 destroys those twice.
  const auto grabbing = [display = *desktop_.display](std::stop_token) { return grabOn(display); };
  const Grab grab = co_await onRuntimeWorker(grabbing);
  // The object may no longer exist here, so this branch touches no member.
  if (!self || !ticket.isCurrent()) {
    // Stopped, or gone, while the server answered: give the grab back.
    if (grab.connection) releaseElsewhere(grab, true);
    co_return false;
  }
  if (!grab.connection) {
    unavailable_ = grab.unavailable;
    co_return false;
  }
  connection_ = grab.connection;
  root_ = grab.root;
  keycode_ = grab.keycode;
  // Key state left over from an earlier grab could swallow the first press of this one.
  down_ = false;
  releasedAt_.reset();
  notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &RecordingHotKey::readEvents);
  co_return true;
}

void RecordingHotKey::stop() { release(true); }

void RecordingHotKey::release(bool flush) {
  // Done even without a connection, so that a start() still waiting gives its grab back when it
  // resumes.
  grabs_.next();
  // The notifier must go first, because disconnecting closes the descriptor it watches.
  notifier_.reset();
  if (!connection_) return;
  releaseElsewhere(Grab{std::exchange(connection_, nullptr), root_, keycode_, std::nullopt}, flush);
}

void RecordingHotKey::readEvents() {
  if (!connection_) return;
  // One wake-up can stand for several events, so the queue is read until it is empty; the poll
  // does not block.
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_KEY_PRESS) {
      const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
      if (key->detail == keycode_) pressed(key->time);
    } else if (type == XCB_KEY_RELEASE) {
      const auto* key = reinterpret_cast<const xcb_key_release_event_t*>(event);
      if (key->detail == keycode_) released(key->time);
    }
    std::free(event);
  }
  // The display went away: nothing more will come.
  if (xcb_connection_has_error(connection_)) release(false);
}

// Whether the key really went up shows only with the next press, so the time is just noted.
void RecordingHotKey::released(std::uint32_t time) { releasedAt_ = time; }

void RecordingHotKey::pressed(std::uint32_t time) {
  if (releasedAt_) {
    // Release and press both at 1500 are a repeat, and down_ stays true. A release at 1500 and a
    // press at 1720 are a new press, which clears down_ and queues the action.
    const bool repeat = *releasedAt_ == time;
    releasedAt_.reset();
    // Auto-repeat: the key never went up.
    if (repeat) return;
    down_ = false;
  }
  if (down_) return;
  down_ = true;
  // Never inside the handler: the action may stop this very grab.
  QTimer::singleShot(0, this, [this, ticket = grabs_.current()] {
    // The ticket drops an action whose grab was stopped in the meantime; with `this` as context,
    // Qt drops it when the object is gone.
    if (ticket.isCurrent() && action_) action_();
  });
}

}  // namespace talvo::mac
