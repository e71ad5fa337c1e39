#pragma once
// Where media rows get their files and pictures. The loaders are the
// conversation store's cached ones; pictures decode off the GUI thread,
// scaled to the box they fill, into a small cache all rows share.
#include <functional>
#include <optional>

#include <QImage>
#include <QSize>
#include <QString>

#include <QCoro/QCoroTask>

#include "TalvoKit/Backend/LedgerEvent.h"

namespace talvo::mac {

using ImageFileLoader = std::function<QCoro::Task<std::optional<QString>>(kit::LedgerEvent::ImageAttachment)>;
using VideoFileLoader = std::function<QCoro::Task<std::optional<QString>>(kit::LedgerEvent::VideoAttachment)>;

/// The picture in `path` scaled down to fit `pixels` (aspect kept; never
/// enlarged); none when it is no picture or too large to decode.
QCoro::Task<std::optional<QImage>> loadThumbnail(QString path, QSize pixels);

}  // namespace talvo::mac
