/*
 * Decodes pictures on worker threads and keeps box-sized ones in a shared cache. loadThumbnail()
 * looks in the cache, decodes on a miss and stores the result; loadPicture() decodes at full size
 * and bypasses the cache. The worker function touches neither the cache nor any widget.
 */
#include "TalvoMac/Conversation/MediaThumbnails.h"

#include <algorithm>

#include <QCache>
#include <QImageReader>
#include <QPainter>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

namespace talvo::mac {

namespace {

// Decoding refuses pictures that would take more than this (in megabytes).
constexpr int kAllocationLimitMB = 128;

// Created on first use and shared by the callers of loadThumbnail(); the least recently used
// pictures go first when the limit is reached.
QCache<QString, QImage>& thumbnails() {
  // Cost in kilobytes: about 48 MB of pictures.
  static QCache<QString, QImage> cache(48 * 1024);
  return cache;
}

/// Scaled down to fit `pixels` when they are valid; at full size otherwise.
QImage decode(const QString& path, QSize pixels) {
  QImageReader reader(path);
  reader.setAutoTransform(true);
  reader.setAllocationLimit(kAllocationLimitMB);
  QSize size = reader.size();
  // The reader reports the stored size, but the fit is judged upright. Stored 4000 x 3000 with a
  // quarter turn counts as 3000 x 4000; for 560 x 560 it scales to 420 x 560 and is turned back to
  // 560 x 420 for the reader.
  if (size.isValid() && reader.transformation().testFlag(QImageIOHandler::TransformationRotate90)) size.transpose();
  if (pixels.isValid() && size.isValid() && (size.width() > pixels.width() || size.height() > pixels.height())) {
    QSize scaled = size.scaled(pixels, Qt::KeepAspectRatio);
    // A very thin picture can round to nothing: 10000 x 10 in 280 x 280 gives a height of 0,
    // raised to 1.
    scaled = scaled.expandedTo(QSize(1, 1));
    // The reader scales before it rotates.
    if (reader.transformation().testFlag(QImageIOHandler::TransformationRotate90)) scaled.transpose();
    reader.setScaledSize(scaled);
  }
  return reader.read();
}

}  // namespace

double mediaAspectRatio(const std::optional<std::int64_t>& width, const std::optional<std::int64_t>& height,
                        double fallback) {
  double ratio = fallback;
  if (width && height && *width >= 1 && *height >= 1) ratio = static_cast<double>(*width) / static_cast<double>(*height);
  // The fallback is clamped as well, so callers can divide by the result.
  return std::clamp(ratio, 0.45, 2.5);
}

void paintFitted(QPainter& painter, const QImage& picture, const QRectF& box) {
  const QSizeF fitted = QSizeF(picture.size()).scaled(box.size(), Qt::KeepAspectRatio);
  painter.drawImage(QRectF(box.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted), picture);
}

QCoro::Task<std::optional<QImage>> loadThumbnail(QString path, QSize pixels) {
  const QString key = path + QLatin1Char('|') + QString::number(pixels.width()) + QLatin1Char('x') +
                      QString::number(pixels.height());
  // The key holds the path and the size, so the same file in two box sizes has two entries.
  if (const QImage* cached = thumbnails().object(key)) co_return *cached;
  QFuture<QImage> future = QtConcurrent::run(decode, path, pixels);
  const QImage image = co_await future;
  if (image.isNull()) co_return std::nullopt;
  // The cache owns this copy and may delete it at once if it is too costly, so the local image is
  // returned. A picture under one kilobyte still costs 1 rather than nothing.
  thumbnails().insert(key, new QImage(image), std::max<qsizetype>(1, image.sizeInBytes() / 1024));
  co_return image;
}

QCoro::Task<QImage> loadPicture(QString path) {
  // An invalid size tells decode() not to scale.
  QFuture<QImage> future = QtConcurrent::run(decode, path, QSize());
  co_return co_await future;
}

}  // namespace talvo::mac
