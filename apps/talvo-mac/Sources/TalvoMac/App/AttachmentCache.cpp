#include "TalvoMac/App/AttachmentCache.h"

#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <QCryptographicHash>
#include <QDir>
#include <QStandardPaths>

#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoKit/Support/UserSentence.h"
#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "TalvoMac/App/AppTasks.h"
#include "TalvoMac/App/PartialBlobFile.h"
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

// Leftovers of earlier runs go before this run's first download into a folder.
void sweepFolderOnce(const std::string& folder) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  const std::lock_guard lock(mutex);
  if (!swept.insert(folder).second) return;
  PartialBlobFile::removeLeftovers(folder);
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
  try {
    co_return co_await download(std::move(api), sha256, std::move(extension));
  } catch (const std::invalid_argument&) {
    co_return std::nullopt;
  } catch (const kit::TalvoBlobTooLargeError&) {
    // Its sentence is the row's to show: retrying cannot help.
    throw;
  } catch (...) {
    cacheLog().error("blob " + sha256 + " not cached: " + kit::userSentence(std::current_exception()));
    co_return std::nullopt;
  }
}

QCoro::Task<QString> AttachmentCache::download(kit::TalvoAPI api, std::string sha256, std::string extension) const {
  const std::optional<QString> path = filePath(sha256, extension);
  if (!path) throw std::invalid_argument("no cache file for this attachment");
  if (isRegularFile(*path)) co_return *path;
  const std::string digest = lowerCased(sha256);
  if (tooLarge_->contains(digest)) throw kit::TalvoBlobTooLargeError(maxBytes_);

  const std::string folder = folder_->toStdString();
  const std::string target = path->toStdString();
  // Named, not temporaries of the co_await expressions: GCC 12 destroys those twice.
  const auto create = [folder, target](std::stop_token) {
    runtime::RuntimeFiles::directory(folder);
    sweepFolderOnce(folder);
    return PartialBlobFile::create(target);
  };
  const std::shared_ptr<PartialBlobFile> partial = co_await onRuntimeWorker(create);
  const kit::TalvoAPI::BlobSink write = [partial](QByteArrayView chunk) { partial->append(chunk); };
  const auto commit = [partial, digest](std::stop_token) { partial->commit(digest); };
  try {
    co_await api.streamBlob(sha256, maxBytes_, write);
    co_await onRuntimeWorker(commit);
  } catch (const kit::TalvoBlobTooLargeError&) {
    partial->discard();
    tooLarge_->insert(digest);
    throw;
  } catch (...) {
    // The sink and the worker's job may let go of their copies later.
    partial->discard();
    throw;
  }
  co_return *path;
}

}  // namespace talvo::mac
