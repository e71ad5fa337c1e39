/*
 * Keeps a cached answer to whether the default output is headphones and calls back when the route
 * changes. On the sound server's thread, Watch asks for the default output and posts each result
 * to the owner as a queued call. Each post carries the ticket of its watch, so one still queued
 * after unwatch() is dropped on arrival. The cached route and the callback are therefore touched
 * only in the owner's own calls and events. A connection that breaks or cannot be set up is tried
 * again by a single-shot timer.
 */
#include "TalvoMac/Voice/MacOutputRoute.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "TalvoMac/Voice/PulseLibrary.h"

namespace talvo::mac {

namespace {

constexpr std::chrono::milliseconds retryInterval{2000};

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool namesHeadphones(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // non-ASCII bytes of a description can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("headphone") != std::string::npos;
}

}  // namespace

/// Runs on the sound server's thread: on every server or output event it
/// looks up the default output and its port and queues what it found.
struct MacOutputRoute::Watch {
  MacOutputRoute* owner = nullptr;
  kit::Generation::Ticket ticket;
  bool broken = false;

  void post(std::string route, bool headphones) {
    // The call carries copies of the owner and ticket rather than the Watch, which may be gone by
    // the time it runs.
    QMetaObject::invokeMethod(
        owner,
        [owner = owner, ticket = ticket, route = std::move(route), headphones] {
          owner->routeSeen(ticket, route, headphones);
        },
        Qt::QueuedConnection);
  }

  void ready(pa_context* context) {
    // Subscribed before the first look, so a change between the two still brings an event.
    pulse().pa_context_set_subscribe_callback(context, &Watch::changed, this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);
    if (pa_operation* operation = pulse().pa_context_subscribe(context, mask, nullptr, nullptr)) {
      pulse().pa_operation_unref(operation);
    }
    look(context);
  }

  void breakOff() {
    if (std::exchange(broken, true)) return;
    QMetaObject::invokeMethod(
        owner, [owner = owner, ticket = ticket] { owner->watchBroken(ticket); }, Qt::QueuedConnection);
  }

  void look(pa_context* context) {
    if (pa_operation* operation = pulse().pa_context_get_server_info(context, &Watch::serverSeen, this)) {
      pulse().pa_operation_unref(operation);
    }
  }

  // Which output the event concerns is not checked: it triggers a full new look, and routeSeen()
  // drops a result equal to the last one.
  static void changed(pa_context* context, pa_subscription_event_type_t, std::uint32_t, void* userdata) {
    static_cast<Watch*>(userdata)->look(context);
  }

  static void serverSeen(pa_context* context, const pa_server_info* info, void* userdata) {
    auto* watch = static_cast<Watch*>(userdata);
    // No default output still counts as a look: it posts an empty route, which differs from having
    // seen none.
    if (!info || !info->default_sink_name || !*info->default_sink_name) {
      watch->post({}, false);
      return;
    }
    pa_operation* operation =
        pulse().pa_context_get_sink_info_by_name(context, info->default_sink_name, &Watch::sinkSeen, watch);
    if (operation) pulse().pa_operation_unref(operation);
  }

  static void sinkSeen(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* watch = static_cast<Watch*>(userdata);
    // One lookup calls this with the output and then again with a positive eol as end marker. The
    // result was posted the first time, so the marker is ignored; a negative eol is a failure.
    if (eol > 0) return;
    if (eol < 0 || !info) {
      watch->post({}, false);
      return;
    }
    const PulseSinkFacts facts = PulseConnection::sinkFacts(*info);
    // Name and port form one string, so a change of either counts as a new route, such as plugging
    // headphones into the same card.
    watch->post(facts.name + '\n' + facts.activePort, isHeadphones(facts));
  }
};

MacOutputRoute::MacOutputRoute(QObject* parent) : QObject(parent) {
  retry_.setSingleShot(true);
  retry_.setInterval(retryInterval);
  connect(&retry_, &QTimer::timeout, this, &MacOutputRoute::watch);
}

MacOutputRoute::~MacOutputRoute() { unwatch(); }

bool MacOutputRoute::isHeadphones(const PulseSinkFacts& output) {
  if (output.name.empty()) return false;
  if (output.bus == "bluetooth" || startsWith(output.name, "bluez")) return true;
  // The name prefixes are consulted only when the bus is unknown. An output with bus "usb" is thus
  // no headphones even if its port type says so, while "alsa_output.pci-x" without a bus goes on
  // to the port checks.
  const bool builtIn = output.bus == "pci" || output.bus == "platform" ||
                       (output.bus.empty() && (startsWith(output.name, "alsa_output.pci-") ||
                                               startsWith(output.name, "alsa_output.platform-")));
  if (!builtIn) return false;
  return output.activePortType == PA_DEVICE_PORT_TYPE_HEADPHONES ||
         output.activePortType == PA_DEVICE_PORT_TYPE_HEADSET || namesHeadphones(output.activePort) ||
         namesHeadphones(output.description);
}

bool MacOutputRoute::headphones() const { return headphones_; }

void MacOutputRoute::start(std::function<void()> onChange) {
  // Clears the last route too, so the first look after a restart reports headphones anew.
  stop();
  onChange_ = std::move(onChange);
  watch();
}

void MacOutputRoute::stop() {
  unwatch();
  onChange_ = nullptr;
  route_.reset();
  headphones_ = false;
}

void MacOutputRoute::watch() {
  // Must be filled in before connecting, since the callbacks hold its raw pointer and can run
  // before connect() returns.
  watch_ = std::make_unique<Watch>();
  watch_->owner = this;
  watch_->ticket = generation_.current();
  Watch* watch = watch_.get();
  // Returns at once: a slow or stopped server only delays the first look.
  connection_ = PulseConnection::connect(
      "Talvo output route", [watch](pa_context* context) { watch->ready(context); },
      [watch] { watch->breakOff(); });
  if (!connection_) {
    watch_.reset();
    retry_.start();
  }
}

void MacOutputRoute::unwatch() {
  generation_.next();
  retry_.stop();
  if (connection_) {
    {
      PulseConnection::Lock lock(*connection_);
      connection_->silence();
    }
    connection_.reset();
  }
  watch_.reset();
}

void MacOutputRoute::routeSeen(const kit::Generation::Ticket& ticket, const std::string& route, bool headphones) {
  if (!generation_.isCurrent(ticket)) return;
  // The first look sets where things stand: a change only when it finds
  // headphones, which nobody could have been told before. A later look (also
  // after the server came back) counts when the route differs from before.
  if (route_ == route) return;
  const bool first = !route_;
  const bool before = headphones_;
  route_ = route;
  headphones_ = headphones;
  if (first && headphones == before) return;
  if (onChange_) onChange_();
}

void MacOutputRoute::watchBroken(const kit::Generation::Ticket& ticket) {
  if (!generation_.isCurrent(ticket)) return;
  // The last route and headphones answer stay, so a server that returns with the same route causes
  // no callback. The timer starts after unwatch(), which would stop it.
  unwatch();
  retry_.start();
}

}  // namespace talvo::mac
