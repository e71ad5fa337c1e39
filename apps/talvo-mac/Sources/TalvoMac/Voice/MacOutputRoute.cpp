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

  void post(std::string route) {
    QMetaObject::invokeMethod(
        owner, [owner = owner, ticket = ticket, route = std::move(route)] { owner->routeSeen(ticket, route); },
        Qt::QueuedConnection);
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

  static void changed(pa_context* context, pa_subscription_event_type_t, std::uint32_t, void* userdata) {
    static_cast<Watch*>(userdata)->look(context);
  }

  static void serverSeen(pa_context* context, const pa_server_info* info, void* userdata) {
    auto* watch = static_cast<Watch*>(userdata);
    if (!info || !info->default_sink_name || !*info->default_sink_name) {
      watch->post({});
      return;
    }
    pa_operation* operation =
        pulse().pa_context_get_sink_info_by_name(context, info->default_sink_name, &Watch::sinkSeen, watch);
    if (operation) pulse().pa_operation_unref(operation);
  }

  static void sinkSeen(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* watch = static_cast<Watch*>(userdata);
    if (eol > 0) return;
    if (eol < 0 || !info) {
      watch->post({});
      return;
    }
    const PulseSinkFacts facts = PulseConnection::sinkFacts(*info);
    watch->post(facts.name + '\n' + facts.activePort);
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
  const bool builtIn = output.bus == "pci" || output.bus == "platform" ||
                       (output.bus.empty() && (startsWith(output.name, "alsa_output.pci-") ||
                                               startsWith(output.name, "alsa_output.platform-")));
  if (!builtIn) return false;
  return output.activePortType == PA_DEVICE_PORT_TYPE_HEADPHONES ||
         output.activePortType == PA_DEVICE_PORT_TYPE_HEADSET || namesHeadphones(output.activePort) ||
         namesHeadphones(output.description);
}

bool MacOutputRoute::headphones() const {
  const auto connection = PulseConnection::open("Talvo output route");
  if (!connection) return false;
  const auto defaults = connection->defaults();
  if (!defaults || defaults->sink.empty()) return false;
  const auto output = connection->sink(defaults->sink);
  return output && isHeadphones(*output);
}

void MacOutputRoute::start(std::function<void()> onChange) {
  stop();
  onChange_ = std::move(onChange);
  watch();
}

void MacOutputRoute::stop() {
  unwatch();
  onChange_ = nullptr;
  route_.reset();
}

void MacOutputRoute::watch() {
  auto connection = PulseConnection::open("Talvo output route");
  if (!connection) {
    retry_.start();
    return;
  }
  watch_ = std::make_unique<Watch>();
  watch_->owner = this;
  watch_->ticket = generation_.current();
  Watch* watch = watch_.get();
  {
    PulseConnection::Lock lock(*connection);
    pa_context* context = connection->context();
    connection->setOnBroken([watch] { watch->breakOff(); });
    pulse().pa_context_set_subscribe_callback(context, &Watch::changed, watch);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);
    if (pa_operation* operation = pulse().pa_context_subscribe(context, mask, nullptr, nullptr)) {
      pulse().pa_operation_unref(operation);
    }
    watch->look(context);
  }
  connection_ = std::move(connection);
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

void MacOutputRoute::routeSeen(const kit::Generation::Ticket& ticket, const std::string& route) {
  if (!generation_.isCurrent(ticket)) return;
  // The first look only sets where things stand; a look after the server
  // came back counts when the route differs from before.
  if (route_ == route) return;
  const bool first = !route_;
  route_ = route;
  if (!first && onChange_) onChange_();
}

void MacOutputRoute::watchBroken(const kit::Generation::Ticket& ticket) {
  if (!generation_.isCurrent(ticket)) return;
  unwatch();
  retry_.start();
}

}  // namespace talvo::mac
