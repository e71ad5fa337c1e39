/*
 * Writes a recorded turn as the byte-exact multipart body of its upload, with its UUID as text in
 * two fields.
 */
#include "TalvoKit/Voice/VoiceTurn.h"

#include "TalvoPlatform/Iso8601.h"

namespace talvo::kit {

// Qt writes UUIDs in lower case, hence toUpper.
std::string uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper().toStdString(); }

QByteArray voiceTurnMultipartBody(const VoiceTurn& turn, const std::string& boundary) {
  const std::string id = uuidText(turn.id);
  const std::pair<const char*, std::string> fields[] = {
      {"context_at_record", turn.context},
      {"client_event_id", id},
      {"turn_id", id},
      {"recorded_at", platform::formatIso8601(turn.recordedAt, true)},
      {"submitted_at", platform::formatIso8601(turn.submittedAt, true)},
      {"device_class", "mac"},
  };
  const QByteArray dash = QByteArray("--") + QByteArray::fromStdString(boundary);
  QByteArray body;
  for (const auto& [name, value] : fields) {
    body += dash + "\r\n";
    // The empty line ends the part's headers; without it the value would be read as another
    // header.
    body += QByteArray("Content-Disposition: form-data; name=\"") + name + "\"\r\n\r\n";
    body += QByteArray::fromStdString(value) + "\r\n";
  }
  body += dash + "\r\n";
  body += "Content-Disposition: form-data; name=\"audio\"; filename=\"audio.wav\"\r\n";
  body += "Content-Type: audio/wav\r\n\r\n";
  body += turn.audio;
  // The line break before the boundary belongs to the delimiter, not to the WAV data, and the
  // trailing "--" marks the end of the body.
  body += "\r\n" + dash + "--\r\n";
  return body;
}

}  // namespace talvo::kit
