#pragma once
// Image and video attachments on disk: the blob's bytes in the user's cache
// folder, named by digest and extension. A file that exists is a hit; there
// is no index, no expiry and no size limit.
#include <optional>
#include <string>

#include <QString>

#include <QCoro/QCoroTask>

#include "TalvoKit/Backend/TalvoAPI.h"

namespace talvo::mac {

class AttachmentCache {
 public:
  /// The user's cache folder followed by "Talvo/agent-images", resolved once
  /// per process; a cache without a folder when the system reports none.
  static AttachmentCache standard();

  /// Without a folder every lookup gives no file.
  explicit AttachmentCache(std::optional<QString> folder) : folder_(std::move(folder)) {}

  const std::optional<QString>& folder() const { return folder_; }

  /// Where the blob lives; none when the digest is not 64 hexadecimal digits
  /// (either case), so no digest ever names a path outside the folder.
  std::optional<QString> filePath(const std::string& sha256, const std::string& extension) const;

  /// The file of the blob: from disk when present, else downloaded through
  /// `api`. Only bytes whose SHA-256 is the digest are written. Every failure
  /// gives no file.
  QCoro::Task<std::optional<QString>> file(kit::TalvoAPI api, std::string sha256, std::string extension) const;

 private:
  std::optional<QString> folder_;
};

}  // namespace talvo::mac
