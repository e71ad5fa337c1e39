/*
 * Keeps attachment blobs as files named by digest and extension, fetching those not yet on disk. A
 * request goes from file() to download(), which answers from the disk or hands fetchIntoCache() to
 * the shared downloads as the work to run. File creation, commits and sweeps run on the runtime
 * worker, while the bookkeeping stays with the coroutines. Copies of a cache share one Shared, so
 * they also share the downloads and the list of blobs found too large.
 */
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
#include "TalvoMac/App/AttachmentDownloads.h"
#include "TalvoMac/App/PartialBlobFile.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Log.h"

namespace talvo::mac {

// tooLarge holds lower-case digests, so the spelling a caller uses makes no difference. Downloads
// keep their own reference to this state, which may therefore outlive the cache object that
// started them.
struct AttachmentCache::Shared {
  std::set<std::string> tooLarge;
  AttachmentDownloads downloads;
};

namespace {

const platform::Logger& cacheLog() {
  static const platform::Logger logger("io.talvo.mac", "AttachmentCache");
  return logger;
}

// Only A to F need changing, because the text is a hexadecimal digest: "AB12" becomes "ab12".
std::string lowerCased(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// With the error_code overload, a missing or unreadable path gives false instead of an exception.
bool isRegularFile(const QString& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::path(path.toStdString()), error);
}

// Leftovers of earlier runs go at the sweep after launch (`again`), and before
// this run's first download into a folder unless a sweep came first.
void sweepFolder(const std::string& folder, bool again) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  const std::lock_guard lock(mutex);
  // The insert runs in both cases, so a launch sweep also marks the folder and the first download
  // after it skips the work. The lock is held over the removal, so a second caller waits until it
  // has finished.
  if (!swept.insert(folder).second && !again) return;
  PartialBlobFile::removeLeftovers(folder);
}

// One download: the partial file, the stream into it and the commit. Ends
// with "The request was cancelled." once `stop` stops being current.
QCoro::Task<QString> fetchIntoCache(kit::TalvoAPI api, std::string sha256, std::string folder, std::string target,
                                    std::string digest, std::int64_t maxBytes,
                                    std::shared_ptr<AttachmentCache::Shared> shared, kit::Generation::Ticket stop) {
  // Named, not temporaries of the co_await expressions: GCC 12 destroys those twice.
  const auto create = [folder, target](std::stop_token) {
    // The folder must exist and be swept before the partial file is created in it.
    runtime::RuntimeFiles::directory(folder);
    sweepFolder(folder, false);
    return PartialBlobFile::create(target);
  };
  const std::shared_ptr<PartialBlobFile> partial = co_await onRuntimeWorker(create);
  const kit::TalvoAPI::BlobSink write = [partial](QByteArrayView chunk) { return partial->append(chunk); };
  const auto commit = [partial, digest](std::stop_token) { partial->commit(digest); };
  try {
    co_await api.streamBlob(sha256, maxBytes, write, stop);
    co_await onRuntimeWorker(commit);
  } catch (const kit::TalvoBlobTooLargeError&) {
    partial->discard();
    // Remembered for the life of the shared state: download() refuses this digest from now on
    // without asking the backend again.
    shared->tooLarge.insert(digest);
    throw;
  } catch (...) {
    // The sink and the worker's job may let go of their copies later.
    partial->discard();
    throw;
  }
  co_return QString::fromStdString(target);
}

}  // namespace

AttachmentCache::AttachmentCache(std::optional<QString> folder, std::int64_t maxBytes)
    : AttachmentCache(std::move(folder), maxBytes, std::make_shared<Shared>()) {}

AttachmentCache::AttachmentCache(std::optional<QString> folder, std::int64_t maxBytes, std::shared_ptr<Shared> shared)
    : folder_(std::move(folder)), maxBytes_(maxBytes), shared_(std::move(shared)) {}

AttachmentCache AttachmentCache::standard() {
  // Worked out once. Without a cache location there is no folder, filePath() yields nothing and no
  // download is attempted.
  static const std::optional<QString> folder = []() -> std::optional<QString> {
    const QString caches = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (caches.isEmpty()) return std::nullopt;
    return QDir(caches).filePath(QStringLiteral("Talvo/agent-images"));
  }();
  // Never destroyed: a download may still be in flight at exit.
  static const std::shared_ptr<Shared>* shared = new std::shared_ptr<Shared>(std::make_shared<Shared>());
  return AttachmentCache(folder, defaultMaxBytes, *shared);
}

std::optional<QString> AttachmentCache::filePath(const std::string& sha256, const std::string& extension) const {
  // The digest is checked before it becomes part of a file name.
  if (!folder_ || !kit::TalvoBackend::isSha256Digest(sha256)) return std::nullopt;
  return QDir(*folder_).filePath(QString::fromStdString(sha256 + "." + extension));
}

QCoro::Task<void> AttachmentCache::sweepLeftovers() const {
  if (!folder_) co_return;
  const auto sweep = [folder = folder_->toStdString()](std::stop_token) { sweepFolder(folder, true); };
  co_await onRuntimeWorker(sweep);
}

// Turns most failures of download() into an empty result, so a caller can go on without the file.
// Only the too-large error gets through.
QCoro::Task<std::optional<QString>> AttachmentCache::file(kit::TalvoAPI api, std::string sha256, std::string extension,
                                                           std::optional<kit::Generation::Ticket> waiter) const {
  try {
    // The digest is copied, not moved, because the log line below still needs it.
    co_return co_await download(std::move(api), sha256, std::move(extension), waiter);
  } catch (const std::invalid_argument&) {
    co_return std::nullopt;
  } catch (const kit::TalvoBlobTooLargeError&) {
    // Its sentence is the row's to show: retrying cannot help.
    throw;
  } catch (...) {
    // A waiter that left wants nothing, and nothing went wrong.
    if (waiter && !waiter->isCurrent()) co_return std::nullopt;
    cacheLog().error("blob " + sha256 + " not cached: " + kit::userSentence(std::current_exception()));
    co_return std::nullopt;
  }
}

// Tries the cheap answers first: no possible path throws, a file already on disk is returned, and
// a digest known to be too large is refused. Only then is a download started or waited for.
QCoro::Task<QString> AttachmentCache::download(kit::TalvoAPI api, std::string sha256, std::string extension,
                                               std::optional<kit::Generation::Ticket> waiter) const {
  const std::optional<QString> path = filePath(sha256, extension);
  if (!path) throw std::invalid_argument("no cache file for this attachment");
  if (isRegularFile(*path)) co_return *path;
  // The lower-case form serves the tooLarge lookup and the commit; the request and the file name
  // keep the caller's spelling.
  const std::string digest = lowerCased(sha256);
  const std::shared_ptr<Shared> shared = shared_;
  if (shared->tooLarge.contains(digest)) throw kit::TalvoBlobTooLargeError(maxBytes_);

  // Captures copies only, so the work does not depend on this cache object or on the caller's
  // arguments.
  const AttachmentDownloads::Run run = [api, sha256, folder = folder_->toStdString(), target = path->toStdString(),
                                        digest, maxBytes = maxBytes_, shared](kit::Generation::Ticket stop) {
    return fetchIntoCache(api, sha256, folder, target, digest, maxBytes, shared, std::move(stop));
  };
  // The key is the target path: one digest wanted as "png" and as "jpg" gives two keys, while
  // tooLarge, kept by digest, covers both.
  co_return co_await shared->downloads.wait(path->toStdString(), std::move(waiter), run);
}

}  // namespace talvo::mac
