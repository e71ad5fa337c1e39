#include "TalvoMac/App/AttachmentCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <QCryptographicHash>
#include <QDir>
#include <QStandardPaths>

#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoKit/Support/UserSentence.h"
#include "TalvoMac/App/AppTasks.h"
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

[[noreturn]] void throwBlobFileError(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

/// A blob being written beside its place: owner-only from the first byte and
/// hashed as it grows. Removed unless committed.
class PartialBlobFile {
 public:
  explicit PartialBlobFile(std::string target)
      : target_(std::move(target)),
        temporary_(std::filesystem::path(target_).parent_path() /
                   ("." + std::filesystem::path(target_).filename().string() + "." + platform::makeUuid() + ".tmp")) {
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throwBlobFileError("Cannot write " + target_);
  }
  ~PartialBlobFile() { discard(); }
  PartialBlobFile(const PartialBlobFile&) = delete;
  PartialBlobFile& operator=(const PartialBlobFile&) = delete;

  void append(QByteArrayView chunk) {
    hash_.addData(chunk);
    const char* data = chunk.data();
    qsizetype left = chunk.size();
    while (left > 0) {
      const ssize_t written = ::write(fd_, data, static_cast<std::size_t>(left));
      if (written < 0) {
        if (errno == EINTR) continue;
        throwBlobFileError("Cannot write " + target_);
      }
      data += written;
      left -= written;
    }
  }

  /// Removes the file now, uncommitted: a failed download must leave nothing
  /// behind by the time it is reported, whoever still holds this object.
  void discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!committed_ && !std::exchange(removed_, true)) ::unlink(temporary_.c_str());
  }

  /// Puts the file in place when its bytes are the digest's.
  void commit(const std::string& sha256) {
    if (hash_.result().toHex().toStdString() != sha256) {
      throw std::runtime_error("The attachment arrived with other bytes than its digest.");
    }
    if (::fsync(fd_) != 0) throwBlobFileError("Cannot write " + target_);
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throwBlobFileError("Cannot write " + target_);
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) throwBlobFileError("Cannot write " + target_);
    committed_ = true;
    const int folder = ::open(temporary_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      ::fsync(folder);
      ::close(folder);
    }
  }

 private:
  std::string target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  bool committed_ = false;
  bool removed_ = false;
  QCryptographicHash hash_{QCryptographicHash::Sha256};
};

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
  } catch (...) {
    cacheLog().error("blob " + sha256 + " not cached: " + kit::userSentence(std::current_exception()));
    co_return std::nullopt;
  }
}

QCoro::Task<QString> AttachmentCache::download(kit::TalvoAPI api, std::string sha256, std::string extension) const {
  const std::optional<QString> path = filePath(sha256, extension);
  if (!path) throw std::invalid_argument("no cache file for this attachment");
  if (isRegularFile(*path)) co_return *path;

  const std::string folder = folder_->toStdString();
  const std::string target = path->toStdString();
  // Named, not temporaries of the co_await expressions: GCC 12 destroys those twice.
  const auto create = [folder, target](std::stop_token) {
    runtime::RuntimeFiles::directory(folder);
    return std::make_shared<PartialBlobFile>(target);
  };
  const std::shared_ptr<PartialBlobFile> partial = co_await onRuntimeWorker(create);
  const kit::TalvoAPI::BlobSink write = [partial](QByteArrayView chunk) { partial->append(chunk); };
  const auto commit = [partial, digest = lowerCased(sha256)](std::stop_token) { partial->commit(digest); };
  try {
    co_await api.streamBlob(sha256, maxBytes_, write);
    co_await onRuntimeWorker(commit);
  } catch (...) {
    // The sink and the worker's job may let go of their copies later.
    partial->discard();
    throw;
  }
  co_return *path;
}

}  // namespace talvo::mac
