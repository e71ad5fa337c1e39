#pragma once
// The five prerendered acknowledgement clips that some agent replies name by
// an identifier instead of carrying synthesised audio.
#include <optional>
#include <string>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include "TalvoPlatform/Json.h"

namespace talvo::kit {

class PrerenderedAckAudio {
 public:
  PrerenderedAckAudio() = delete;

  /// Where the clips ship: the library's Qt resources.
  static QString defaultResourceRoot();

  /// The clip an identifier names (trimmed, exact match), looked up at the top
  /// of the resource root and then in its "PreRenderedAcks" folder. Reads no
  /// file; the URL is "qrc:" for resources and "file:" for a folder.
  static std::optional<QUrl> url(const std::optional<std::string>& id);
  static std::optional<QUrl> url(const std::optional<std::string>& id, const QString& resourceRoot);

  /// The bytes of the clip named by a payload's "prerendered_audio_id".
  static std::optional<QByteArray> dataFrom(const platform::Json& payload);
  /// The bytes of the clip an identifier names.
  static std::optional<QByteArray> dataFor(const std::optional<std::string>& id);

  /// Reads a URL returned by url(); none when it cannot be read.
  static std::optional<QByteArray> read(const QUrl& url);
};

}  // namespace talvo::kit
