#pragma once
// A linked session's seams over fakes.
#include <functional>
#include <memory>

#include <QNetworkAccessManager>

#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/App/AttachmentCache.h"
#include "TalvoMac/App/Session.h"
#include "TalvoMac/Voice/VoiceDevices.h"

namespace talvo::mac::testing {

/// The network, stream, clock and voice devices are the caller's; nothing
/// brings the app to the front and no attachment is cached on disk. A null
/// network leaves the choice to the app model, which hands its own on.
inline SessionEnvironment fakeSessionEnvironment(QNetworkAccessManager* network, kit::LedgerStreamClient& stream,
                                                 std::shared_ptr<kit::AsyncClock> clock,
                                                 std::shared_ptr<VoiceDevices> devices) {
  SessionEnvironment environment;
  environment.network = network;
  environment.stream = &stream;
  environment.clock = std::move(clock);
  environment.devices = std::move(devices);
  environment.foreground = [](QObject*, std::function<void()>) { return QMetaObject::Connection(); };
  environment.cache = AttachmentCache(std::nullopt);
  return environment;
}

}  // namespace talvo::mac::testing
