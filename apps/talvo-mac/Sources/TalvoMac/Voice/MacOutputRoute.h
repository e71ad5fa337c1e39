#pragma once
// Whether replies would play into headphones, and a callback when the default
// output or its active port changes. One connection to the sound server, kept
// open on its own thread while started, watches the default output; asking
// never waits on the server.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QTimer>

#include "TalvoKit/Support/Generation.h"
#include "TalvoMac/Voice/MacOutputRouting.h"
#include "TalvoMac/Voice/PulseConnection.h"

namespace talvo::mac {

class MacOutputRoute : public QObject, public MacOutputRouting {
  Q_OBJECT

 public:
  explicit MacOutputRoute(QObject* parent = nullptr);
  ~MacOutputRoute() override;

  bool headphones() const override;
  /// The watch has looked at the default output once: from here on every
  /// change of route is reported.
  bool watching() const { return route_.has_value(); }
  void start(std::function<void()> onChange) override;
  void stop() override;

  /// Bluetooth outputs are headphones; a built-in card only while its active
  /// port (or its name) says headphones; USB and everything else are not.
  static bool isHeadphones(const PulseSinkFacts& output);

 private:
  struct Watch;

  void watch();
  void unwatch();
  void routeSeen(const kit::Generation::Ticket& ticket, const std::string& route, bool headphones);
  void watchBroken(const kit::Generation::Ticket& ticket);

  std::function<void()> onChange_;
  std::unique_ptr<PulseConnection> connection_;
  std::unique_ptr<Watch> watch_;
  /// The default output and its active port as last seen; none before the first look.
  std::optional<std::string> route_;
  /// What headphones() answers: the watch keeps it current, so asking never
  /// waits on the server.
  bool headphones_ = false;
  /// Moved on whenever the watch ends: late news of an old one is dropped.
  kit::Generation generation_;
  /// Looks for the sound server again after it went away.
  QTimer retry_;
};

}  // namespace talvo::mac
