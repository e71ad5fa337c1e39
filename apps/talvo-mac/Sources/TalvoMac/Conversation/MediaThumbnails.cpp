#include "TalvoMac/Conversation/MediaThumbnails.h"

#include <algorithm>

#include <QCache>
#include <QImageReader>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

namespace talvo::mac {

namespace {

// Decoding refuses pictures that would take more than this (in megabytes).
constexpr int kAllocationLimitMB = 128;

QCache<QString, QImage>& thumbnails() {
  // Cost in kilobytes: about 48 MB of pictures.
  static QCache<QString, QImage> cache(48 * 1024);
  return cache;
}

QImage decode(const QString& path, QSize pixels) {
  QImageReader reader(path);
  reader.setAutoTransform(true);
  reader.setAllocationLimit(kAllocationLimitMB);
  QSize size = reader.size();
  if (size.isValid() && reader.transformation().testFlag(QImageIOHandler::TransformationRotate90)) size.transpose();
  if (size.isValid() && (size.width() > pixels.width() || size.height() > pixels.height())) {
    QSize scaled = size.scaled(pixels, Qt::KeepAspectRatio);
    scaled = scaled.expandedTo(QSize(1, 1));
    // The reader scales before it rotates.
    if (reader.transformation().testFlag(QImageIOHandler::TransformationRotate90)) scaled.transpose();
    reader.setScaledSize(scaled);
  }
  return reader.read();
}

}  // namespace

QCoro::Task<std::optional<QImage>> loadThumbnail(QString path, QSize pixels) {
  const QString key = path + QLatin1Char('|') + QString::number(pixels.width()) + QLatin1Char('x') +
                      QString::number(pixels.height());
  if (const QImage* cached = thumbnails().object(key)) co_return *cached;
  QFuture<QImage> future = QtConcurrent::run(decode, path, pixels);
  const QImage image = co_await future;
  if (image.isNull()) co_return std::nullopt;
  thumbnails().insert(key, new QImage(image), std::max<qsizetype>(1, image.sizeInBytes() / 1024));
  co_return image;
}

}  // namespace talvo::mac
