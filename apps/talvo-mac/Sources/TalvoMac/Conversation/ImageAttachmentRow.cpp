/*
 * Shows one image of a message as a button whose box is sized from the declared width and height,
 * so its size is known before any file is loaded. Becoming visible, or getting a new digest while
 * visible, starts a load: the loader yields a path, the path yields a thumbnail, and the results
 * are stored together before one repaint. A load holds a ticket from loads_; hiding the row or
 * changing the digest takes the next ticket, so a late result finds itself out of date and is
 * dropped. Clicks and the context menu depend on the path, not on the thumbnail.
 */
#include "TalvoMac/Conversation/ImageAttachmentRow.h"

#include <algorithm>
#include <cmath>

#include <QContextMenuEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include "TalvoKit/Support/Async.h"
#include "TalvoMac/Conversation/AttachmentActions.h"
#include "TalvoMac/Conversation/AttachmentCard.h"
#include "TalvoMac/Platform/Icons.h"
#include "TalvoMac/Style/MenuHighlight.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoStyle.h"
#include "TalvoPlatform/UserFacingError.h"

namespace talvo::mac {

namespace {

constexpr int kSide = 280;
// The narrowest box: below it a picture says nothing.
constexpr int kSmallestSide = 96;
constexpr qreal kRadius = 12;
constexpr int kImageSymbolSize = 24;

}  // namespace

// The long side is 280 and the other follows the clamped ratio: 1600 x 800 gives 280 x 140, while
// 1000 x 4000 has its 0.25 raised to 0.45 and gives 126 x 280.
QSize ImageAttachmentRow::boxSize(const kit::LedgerEvent::ImageAttachment& image) {
  const double ratio = mediaAspectRatio(image.width, image.height, 4.0 / 3.0);
  // std::lround rounds halves away from zero.
  if (ratio >= 1) return {kSide, static_cast<int>(std::lround(kSide / ratio))};
  return {static_cast<int>(std::lround(kSide * ratio)), kSide};
}

QSize ImageAttachmentRow::boxSize(const kit::LedgerEvent::ImageAttachment& image, int width) {
  const QSize natural = boxSize(image);
  // The lower bound is capped at the natural width because std::clamp needs its bounds in order. A
  // 280 x 140 box asked for width 100 becomes 100 x 50; asked for 40 it stops at 96 x 48.
  const int fitted = std::clamp(width, std::min(kSmallestSide, natural.width()), natural.width());
  if (fitted == natural.width()) return natural;
  return {fitted, std::max(1, static_cast<int>(std::lround(static_cast<double>(natural.height()) * fitted / natural.width())))};
}

QSize ImageAttachmentRow::minimumSizeHint() const { return boxSize(image_, kSmallestSide); }

ImageAttachmentRow::ImageAttachmentRow(kit::LedgerEvent::ImageAttachment image, ImageFileLoader file,
                                       AttachmentActions& actions, QWidget* parent)
    : QAbstractButton(parent), image_(std::move(image)), file_(std::move(file)), actions_(&actions) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  QSizePolicy policy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // render() keeps the button disabled until the path is known; actions_ is tested because it
  // turns null when the actions object is destroyed.
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (url_ && actions_) actions_->openFile(*url_);
  });
  render();
}

void ImageAttachmentRow::setImage(kit::LedgerEvent::ImageAttachment image) {
  // Only the digest decides whether to reload; a changed label or declared size is still taken
  // over and shown by render().
  const bool changed = image.sha256 != image_.sha256;
  image_ = std::move(image);
  if (changed) {
    // Retires a running load. url_ and loading_ must be cleared as well, or startLoad() would
    // return at once.
    loads_.next();
    loading_ = false;
    url_.reset();
    thumbnail_.reset();
    failed_ = false;
    failure_.reset();
  }
  render();
  // A hidden row waits for showEvent() to load its new image.
  if (changed && isVisible()) startLoad();
}

QString ImageAttachmentRow::symbol() const {
  return failed_ ? QStringLiteral("photo.badge.exclamationmark") : QStringLiteral("photo");
}

void ImageAttachmentRow::render() {
  updateGeometry();
  // Follows the path alone, so a file that could not be decoded can still be opened.
  setEnabled(url_.has_value());
  const QString label = image_.label ? QString::fromStdString(*image_.label) : QString();
  // The failure sentence takes the place of the label in the tooltip; the label stays the
  // accessible name.
  if (failure_) {
    setToolTip(plainToolTip(*failure_));
    setAccessibleDescription(*failure_);
  } else {
    setToolTip(image_.label ? plainToolTip(label) : QStringLiteral("Open in the image viewer"));
    setAccessibleDescription(QStringLiteral("Opens the image in the image viewer"));
  }
  setAccessibleName(image_.label ? label : QStringLiteral("Image"));
  update();
}

void ImageAttachmentRow::showEvent(QShowEvent* event) {
  QAbstractButton::showEvent(event);
  startLoad();
}

void ImageAttachmentRow::hideEvent(QHideEvent* event) {
  // A load still running for a row that left the screen is dropped; showing it again starts over.
  loads_.next();
  // The dropped load returns before it resets this flag, so it is reset here for the next show.
  loading_ = false;
  QAbstractButton::hideEvent(event);
}

void ImageAttachmentRow::startLoad() {
  // A load that ended without a path leaves url_ empty, so the next show tries again; one that
  // found a path is not repeated, even if its thumbnail failed.
  if (url_ || !file_ || loading_) return;
  loading_ = true;
  const kit::Generation::Ticket ticket = loads_.next();
  kit::detach(this, [this, ticket] { return load(ticket); });
}

QCoro::Task<void> ImageAttachmentRow::load(kit::Generation::Ticket ticket) {
  // The row may be destroyed while the coroutine is suspended, so self is tested after each wait
  // before a member is touched. The loader is copied so that it outlives the row too.
  const QPointer self(this);
  const ImageFileLoader loader = file_;
  std::optional<QString> path;
  std::optional<QString> failure;
  try {
    path = co_await loader(image_, ticket);
  } catch (const platform::UserFacingError& error) {
    failure = QString::fromStdString(error.sentence());
  }
  if (!self || !loads_.isCurrent(ticket)) co_return;
  std::optional<QImage> picture;
  if (path) {
    // In device pixels: a 280 x 140 box at a ratio of 2 asks for 560 x 280.
    const QSize pixels = boxSize(image_) * devicePixelRatioF();
    picture = co_await loadThumbnail(*path, pixels);
    if (!self || !loads_.isCurrent(ticket)) co_return;
  }
  url_ = path;
  thumbnail_ = std::move(picture);
  // True both without a path and with a path whose picture could not be decoded.
  failed_ = !thumbnail_;
  failure_ = std::move(failure);
  loading_ = false;
  render();
}

QMenu* ImageAttachmentRow::makeContextMenu(QWidget* parent) {
  if (!url_) return nullptr;
  auto* menu = new QMenu(parent);
  // Copied so that the menu acts on the file it was made for, even if setImage() replaces it
  // meanwhile.
  const QString path = *url_;
  menu->addAction(QStringLiteral("Open in the image viewer"), this, [this, path] {
    if (actions_) actions_->openFile(path);
  });
  menu->addAction(QStringLiteral("Show in Files"), this, [this, path] {
    if (actions_) actions_->revealFile(path);
  });
  menu->addAction(QStringLiteral("Copy Image"), this, [this, path] {
    if (actions_) actions_->copyImage(path);
  });
  return menu;
}

void ImageAttachmentRow::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = makeContextMenu(this);
  if (!menu) return;
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
  if (event->reason() == QContextMenuEvent::Keyboard) highlightFirstPickable(*menu);
}

void ImageAttachmentRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF box = QRectF(rect());
  QPainterPath shape;
  shape.addRoundedRect(box, kRadius, kRadius);
  painter.setClipPath(shape);
  painter.fillRect(box, TalvoPalette::surface());
  if (thumbnail_) {
    paintFitted(painter, *thumbnail_, box);
  } else {
    const QRect symbolRect(QPoint(0, 0), QSize(kImageSymbolSize, kImageSymbolSize));
    Icons::current().icon(symbol(), TalvoPalette::text2())
        .paint(&painter, symbolRect.translated(rect().center() - symbolRect.center()), Qt::AlignCenter);
  }
  // The outline is drawn unclipped; its box is moved in by half the 0.5 pen so that the stroke
  // stays inside the widget.
  painter.setClipping(false);
  painter.setPen(QPen(TalvoPalette::hairline(), 0.5));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(box.adjusted(0.25, 0.25, -0.25, -0.25), kRadius, kRadius);
  if (hasKeyboardFocus(*this)) paintFocusRingOnPicture(painter, box, kRadius);
}

}  // namespace talvo::mac
