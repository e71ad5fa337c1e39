#pragma once
// The attachment downloads in flight: one per file, shared by everyone who
// waits for it. A waiter with a ticket leaves when the ticket stops being
// current; a download that nobody waits for any longer is stopped. GUI
// thread only; copies share the downloads.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QString>

#include <QCoro/QCoroTask>

#include "TalvoKit/Support/Generation.h"

namespace talvo::mac {

class AttachmentDownloads {
 public:
  /// Runs one download to its file; it ends soon after `stop` stops being current.
  using Run = std::function<QCoro::Task<QString>(kit::Generation::Ticket stop)>;

  AttachmentDownloads();

  /// The file of the download of `key`: the one in flight, else one started
  /// now with `run`. Every waiter gets the download's file or its failure. A
  /// waiter whose ticket stops being current (or is not) ends at once with
  /// "The request was cancelled." (kit::TalvoNetworkError); the download is
  /// stopped on the next turn unless someone else waits for it by then. No
  /// ticket: waits to the end.
  QCoro::Task<QString> wait(std::string key, std::optional<kit::Generation::Ticket> waiter, Run run) const;

  // Defined in the source.
  struct Flight;
  struct Flights;

 private:
  std::shared_ptr<Flights> flights_;
};

}  // namespace talvo::mac
