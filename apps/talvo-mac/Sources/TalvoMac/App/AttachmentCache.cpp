#include "TalvoMac/App/AttachmentCache.h"

#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <QDir>
#include <QStandardPaths>

#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Log.h"

namespace talvo::mac {

namespace {

const platform::Logger& cacheLog() {
  static const platform::Logger logger("io.talvo.mac", "AttachmentCache");
  return logger;
}

std::string lowerCased(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool isRegularFile(const QString& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::path(path.toStdString()), error);
}

}  // namespace

AttachmentCache AttachmentCache::standard() {
  static const std::optional<QString> folder = []() -> std::optional<QString> {
    const QString caches = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (caches.isEmpty()) return std::nullopt;
    return QDir(caches).filePath(QStringLiteral("Talvo/agent-images"));
  }();
  return AttachmentCache(folder);
}

std::optional<QString> AttachmentCache::filePath(const std::string& sha256, const std::string& extension) const {
  if (!folder_ || !kit::TalvoBackend::isSha256Digest(sha256)) return std::nullopt;
  return QDir(*folder_).filePath(QString::fromStdString(sha256 + "." + extension));
}

QCoro::Task<std::optional<QString>> AttachmentCache::file(kit::TalvoAPI api, std::string sha256,
                                                           std::string extension) const {
  const std::optional<QString> folder = folder_;
  const std::optional<QString> path = filePath(sha256, extension);
  if (!path) co_return std::nullopt;
  if (isRegularFile(*path)) co_return path;

  QByteArray bytes;
  try {
    bytes = co_await api.fetchBlob(sha256);
  } catch (...) {
    co_return std::nullopt;
  }
  const std::string_view view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  if (platform::sha256Hex(view) != lowerCased(sha256)) {
    cacheLog().error("blob " + sha256 + " arrived with other bytes; not cached");
    co_return std::nullopt;
  }
  try {
    runtime::RuntimeFiles::directory(folder->toStdString());
    runtime::RuntimeFiles::data(view, path->toStdString());
  } catch (const std::exception& failure) {
    cacheLog().error(std::string("cannot cache blob: ") + failure.what());
    co_return std::nullopt;
  }
  co_return path;
}

}  // namespace talvo::mac
