#pragma once
// How the voice actions from outside the window reach the voice controller:
// through the session that set itself here. The session sets it when it
// starts and clears it when it stops, unless a newer session took its place.
#include <QPointer>

#include "TalvoMac/App/Session.h"

namespace talvo::mac {

class MacVoiceActions final {
 public:
  MacVoiceActions() = delete;

  /// The current session; clear while none runs.
  static inline QPointer<Session> session;
};

}  // namespace talvo::mac
