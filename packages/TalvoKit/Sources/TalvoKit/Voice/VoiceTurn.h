#pragma once
// One recorded spoken turn and the multipart body that uploads it.
#include <string>

#include <QByteArray>
#include <QUuid>

#include "TalvoPlatform/Time.h"

namespace talvo::kit {

/// Built when a recording ends and kept unchanged until it is delivered, so a
/// retry names the same turn: `id` is the upload's idempotency key.
struct VoiceTurn {
  QUuid id;
  /// The context the turn is addressed to.
  std::string context;
  /// This machine's device identifier; part of equality, not uploaded.
  std::string deviceID;
  platform::TimePoint recordedAt;
  platform::TimePoint submittedAt;
  /// The recorded WAV file.
  QByteArray audio;

  bool operator==(const VoiceTurn&) const = default;
};

/// A UUID in its canonical upper-case hyphenated text.
std::string uuidText(const QUuid& id);

/// The multipart/form-data body of a turn upload: six text parts
/// ("context_at_record", "client_event_id", "turn_id", "recorded_at",
/// "submitted_at", "device_class") and the WAV file as "audio". Values are
/// written verbatim; only the boundary differs between two uploads of a turn.
QByteArray voiceTurnMultipartBody(const VoiceTurn& turn, const std::string& boundary);

}  // namespace talvo::kit
