/*
 * Turns a clip identifier into a URL or into the clip's bytes. An identifier is looked up in a
 * fixed table, the resulting file name is searched for under a root, and the path found becomes a
 * URL that `read` can turn back into a path. A missing identifier, an unknown one or an absent
 * file ends the chain with nullopt instead of an error. The default root registers the embedded
 * resources before it is used.
 */
#include "TalvoKit/Voice/PrerenderedAckAudio.h"

#include <map>
#include <mutex>

#include <QFile>
#include <QFileInfo>

#include "TalvoPlatform/Text.h"

// Resources of a static library must be registered by name from outside any
// namespace; without this the linker may drop the embedded clips.
static void registerAckClips() { Q_INIT_RESOURCE(AckClips); }

namespace talvo::kit {

namespace {

const std::map<std::string, QString, std::less<>>& resourceByID() {
  static const std::map<std::string, QString, std::less<>> table{
      {"looking_into_that", QStringLiteral("ack_looking_into_that")},
      {"one_sec", QStringLiteral("ack_one_sec")},
      {"checking", QStringLiteral("ack_checking")},
      {"give_me_a_moment", QStringLiteral("ack_give_me_a_moment")},
      {"on_it", QStringLiteral("ack_on_it")},
  };
  return table;
}

// Qt's file classes write a resource as ":/name" but URLs need the qrc scheme, so
// ":/ack_one_sec.mp3" becomes "qrc:/ack_one_sec.mp3".
QUrl urlForPath(const QString& path) {
  if (path.startsWith(QLatin1Char(':'))) {
    QUrl url;
    url.setScheme(QStringLiteral("qrc"));
    url.setPath(path.mid(1));
    return url;
  }
  return QUrl::fromLocalFile(path);
}

}  // namespace

QString PrerenderedAckAudio::defaultResourceRoot() {
  static std::once_flag once;
  // Registration must come before the first lookup under ":/"; call_once keeps that true when
  // several threads ask at once.
  std::call_once(once, registerAckClips);
  return QStringLiteral(":/");
}

std::optional<QUrl> PrerenderedAckAudio::url(const std::optional<std::string>& id) {
  return url(id, defaultResourceRoot());
}

std::optional<QUrl> PrerenderedAckAudio::url(const std::optional<std::string>& id,
                                             const QString& resourceRoot) {
  if (!id) return std::nullopt;
  const auto& table = resourceByID();
  auto found = table.find(platform::trimWhitespace(*id));
  if (found == table.end()) return std::nullopt;

  QString root = resourceRoot;
  if (!root.endsWith(QLatin1Char('/'))) root += QLatin1Char('/');
  const QString fileName = found->second + QStringLiteral(".mp3");
  // The top of the root wins when both places hold the clip; isFile also rejects a directory of
  // that name.
  for (const QString& candidate : {root + fileName, root + QStringLiteral("PreRenderedAcks/") + fileName}) {
    if (QFileInfo(candidate).isFile()) return urlForPath(candidate);
  }
  return std::nullopt;
}

std::optional<QByteArray> PrerenderedAckAudio::read(const QUrl& url) {
  // Reverses urlForPath by putting the leading colon back.
  const QString path = url.scheme() == QStringLiteral("qrc") ? QLatin1Char(':') + url.path()
                                                             : url.toLocalFile();
  QFile file(path);
  // toLocalFile gives an empty path for a URL that is not a local file, which ends here as none. A
  // file that opens but holds nothing gives an empty array instead.
  if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
  return file.readAll();
}

std::optional<QByteArray> PrerenderedAckAudio::dataFrom(const platform::Json& payload) {
  return dataFor(platform::lenient::string(payload, "prerendered_audio_id"));
}

std::optional<QByteArray> PrerenderedAckAudio::dataFor(const std::optional<std::string>& id) {
  auto location = url(id);
  if (!location) return std::nullopt;
  return read(*location);
}

}  // namespace talvo::kit
