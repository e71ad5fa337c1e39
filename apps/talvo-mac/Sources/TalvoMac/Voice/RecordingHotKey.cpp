#include "TalvoMac/Voice/RecordingHotKey.h"

#include <array>
#include <cstdlib>
#include <utility>
#include <vector>

#include <QSocketNotifier>
#include <QTimer>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace talvo::mac {

namespace {

constexpr xcb_keysym_t kSpaceKeysym = 0x0020;
constexpr std::uint16_t kModifiers = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
// Caps Lock and Num Lock (Mod2 on every common keymap) change the modifier
// state, so each combination of them is grabbed too.
constexpr std::array<std::uint16_t, 4> kLockVariants{0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                                     XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

/// Waits until the server has handled every request sent so far.
void roundTrip(xcb_connection_t* connection) {
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

}  // namespace

RecordingHotKey::Desktop RecordingHotKey::Desktop::current() {
  Desktop desktop;
  desktop.display = environmentValue("DISPLAY");
  desktop.wayland = environmentValue("WAYLAND_DISPLAY").has_value() || environmentValue("XDG_SESSION_TYPE") == "wayland";
  return desktop;
}

RecordingHotKey::RecordingHotKey(std::function<void()> action, Desktop desktop, QObject* parent)
    : QObject(parent), action_(std::move(action)), desktop_(std::move(desktop)) {}

RecordingHotKey::~RecordingHotKey() { stop(); }

bool RecordingHotKey::start() {
  if (connection_) return true;
  unavailable_.reset();
  if (desktop_.wayland || !desktop_.display) {
    unavailable_ = Unavailable::unsupported;
    return false;
  }
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(desktop_.display->c_str(), &screenNumber);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    unavailable_ = Unavailable::unsupported;
    return false;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection);
  xcb_keycode_t* codes = symbols ? xcb_key_symbols_get_keycode(symbols, kSpaceKeysym) : nullptr;
  const xcb_keycode_t keycode = codes ? codes[0] : XCB_NO_SYMBOL;
  std::free(codes);
  if (symbols) xcb_key_symbols_free(symbols);
  if (screens.rem == 0 || keycode == XCB_NO_SYMBOL) {
    xcb_disconnect(connection);
    unavailable_ = Unavailable::unsupported;
    return false;
  }
  const xcb_window_t root = screens.data->root;

  std::vector<xcb_void_cookie_t> cookies;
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
    unavailable_ = Unavailable::unsupported;
    return false;
  }
  if (refused) {
    // All or nothing: give back what was had before letting go.
    for (const std::uint16_t modifiers : held) xcb_ungrab_key(connection, keycode, root, modifiers);
    roundTrip(connection);
    xcb_disconnect(connection);
    unavailable_ = Unavailable::taken;
    return false;
  }

  connection_ = connection;
  root_ = root;
  keycode_ = keycode;
  down_ = false;
  releasedAt_.reset();
  grabs_.next();
  notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &RecordingHotKey::readEvents);
  return true;
}

void RecordingHotKey::stop() { release(true); }

void RecordingHotKey::release(bool flush) {
  grabs_.next();
  notifier_.reset();
  if (!connection_) return;
  if (flush && !xcb_connection_has_error(connection_)) {
    for (const std::uint16_t lock : kLockVariants) xcb_ungrab_key(connection_, keycode_, root_, kModifiers | lock);
    roundTrip(connection_);
  }
  xcb_disconnect(std::exchange(connection_, nullptr));
}

void RecordingHotKey::readEvents() {
  if (!connection_) return;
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

void RecordingHotKey::released(std::uint32_t time) { releasedAt_ = time; }

void RecordingHotKey::pressed(std::uint32_t time) {
  if (releasedAt_) {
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
    if (ticket.isCurrent() && action_) action_();
  });
}

}  // namespace talvo::mac
