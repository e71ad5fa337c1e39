#pragma once
// Image and video attachments on disk: the blob's bytes in the user's cache
// folder, named by digest and extension. A file that exists is a hit; there
// is no index and no expiry. A download streams into a file beside its place
// while it is hashed, so memory stays bounded whatever the size; one over the
// size cap is refused.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QString>

#include <QCoro/QCoroTask>

#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Support/Generation.h"

namespace talvo::mac {

class AttachmentCache {
 public:
  /// The user's cache folder followed by "Talvo/agent-images", resolved once
  /// per process; a cache without a folder when the system reports none.
  /// Every such cache shares its downloads in flight.
  static AttachmentCache standard();

  /// The largest blob downloaded.
  static constexpr std::int64_t defaultMaxBytes = std::int64_t{1} << 30;

  /// Without a folder every lookup gives no file.
  explicit AttachmentCache(std::optional<QString> folder, std::int64_t maxBytes = defaultMaxBytes);

  const std::optional<QString>& folder() const { return folder_; }

  /// Where the blob lives; none when the digest is not 64 hexadecimal digits
  /// (either case), so no digest ever names a path outside the folder.
  std::optional<QString> filePath(const std::string& sha256, const std::string& extension) const;

  /// The file of the blob: from disk when present, else downloaded through
  /// `api`. Only bytes whose SHA-256 is the digest are written. A blob over
  /// the cap throws kit::TalvoBlobTooLargeError, whose sentence the user
  /// sees; every other failure gives no file (and is logged, unless the
  /// waiter left).
  QCoro::Task<std::optional<QString>> file(kit::TalvoAPI api, std::string sha256, std::string extension,
                                           std::optional<kit::Generation::Ticket> waiter = std::nullopt) const;
  /// The same, failing with the reason: the API's errors (a blob over the
  /// cap is kit::TalvoBlobTooLargeError), std::invalid_argument without a
  /// folder or a digest, std::runtime_error for other bytes, std::system_error
  /// from the disk. A failure leaves no file behind. Each piece is written
  /// and hashed as it arrives, off the GUI thread and in order; creating,
  /// checking, syncing and renaming run on the runtime worker. The partial
  /// files an earlier run left go before this run's first download into the
  /// folder, unless sweepLeftovers() took them already. A blob
  /// found over the cap once fails at once from then on (for this cache and
  /// its copies), without a request.
  ///
  /// One download runs per file, shared by every caller that waits for it
  /// (this cache and its copies). A caller with a `waiter` ticket stops
  /// waiting once the ticket stops being current ("The request was
  /// cancelled."); when nobody waits any longer the download is aborted and
  /// its partial file removed.
  QCoro::Task<QString> download(kit::TalvoAPI api, std::string sha256, std::string extension,
                                std::optional<kit::Generation::Ticket> waiter = std::nullopt) const;

  /// Removes the partial files that earlier runs left in the folder, on the
  /// runtime worker; those a download still writes (of this run or another
  /// instance) stay. The app does it once after launch.
  QCoro::Task<void> sweepLeftovers() const;

  struct Shared;

 private:
  AttachmentCache(std::optional<QString> folder, std::int64_t maxBytes, std::shared_ptr<Shared> shared);

  std::optional<QString> folder_;
  std::int64_t maxBytes_;
  /// The digests found over the cap and the downloads in flight, shared by
  /// the copies of this cache; GUI thread only.
  std::shared_ptr<Shared> shared_;
};

}  // namespace talvo::mac
