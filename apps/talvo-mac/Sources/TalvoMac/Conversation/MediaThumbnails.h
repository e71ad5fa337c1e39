#pragma once
// Where media rows get their files and pictures. The loaders are the
// conversation store's cached ones; pictures decode off the GUI thread,
// scaled to the box they fill, into a small cache all rows share.
#include <cstdint>
#include <functional>
#include <optional>

#include <QImage>
#include <QRectF>
#include <QSize>
#include <QString>

#include <QCoro/QCoroTask>

#include "TalvoKit/Backend/LedgerEvent.h"
#include "TalvoKit/Support/Generation.h"

class QPainter;

namespace talvo::mac {

/// A cached file of the attachment, none after a failure worth a retry; a
/// failure a retry cannot mend throws platform::UserFacingError, whose
/// sentence the row shows. The ticket is the row's load: once it stops being
/// current the row no longer waits (none: it waits to the end).
using ImageFileLoader = std::function<QCoro::Task<std::optional<QString>>(kit::LedgerEvent::ImageAttachment,
                                                                          std::optional<kit::Generation::Ticket>)>;
using VideoFileLoader = std::function<QCoro::Task<std::optional<QString>>(kit::LedgerEvent::VideoAttachment,
                                                                          std::optional<kit::Generation::Ticket>)>;

/// width / height when both are at least 1, else `fallback`; clamped to 0.45…2.5.
double mediaAspectRatio(const std::optional<std::int64_t>& width, const std::optional<std::int64_t>& height,
                        double fallback);

/// Draws the picture scaled to fit `box`, centred, its aspect kept.
void paintFitted(QPainter& painter, const QImage& picture, const QRectF& box);

/// The picture in `path` scaled down to fit `pixels` (aspect kept; never
/// enlarged); none when it is no picture or too large to decode.
QCoro::Task<std::optional<QImage>> loadThumbnail(QString path, QSize pixels);

/// The picture in `path` at its full size, decoded off the GUI thread under
/// the same allocation limit; a null image when it is no picture or too large.
QCoro::Task<QImage> loadPicture(QString path);

}  // namespace talvo::mac
