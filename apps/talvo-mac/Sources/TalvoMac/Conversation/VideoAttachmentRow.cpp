/*
 * Draws one video as a rounded box and runs two independent fetches for it, one for the poster and
 * one for the video file. The poster load belongs to the visible row: showing starts it, and
 * hiding or a new digest makes its ticket in `posters_` stale, so a late result is dropped.
 * Playing works on copies and weak pointers instead, so it goes on without the row and reports
 * back through `finishPlaying` only if the row still exists. State changes go through `render`,
 * which derives the enabled state, spinner, tooltip and accessible texts from `loading_`,
 * `failed_` and `failure_`.
 */
#include "TalvoMac/Conversation/VideoAttachmentRow.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QPainter>
#include <QPainterPath>

#include "TalvoKit/Cards/ActivityIndicator.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoMac/Conversation/AttachmentActions.h"
#include "TalvoMac/Conversation/AttachmentCard.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoStyle.h"
#include "TalvoPlatform/UserFacingError.h"

namespace talvo::mac {

namespace {

constexpr qreal kWidth = 280;
// The narrowest box: below it a poster says nothing.
constexpr int kSmallestVideoWidth = 96;
constexpr qreal kVideoRadius = 12;
constexpr qreal kVideoSymbolSize = 44;

/// The two-tone badge: a dark translucent disc with a white mark.
void paintBadge(QPainter& painter, const QPointF& centre, bool retry) {
  const qreal r = kVideoSymbolSize / 2;
  painter.save();
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0, 0, 0, 153));
  painter.drawEllipse(centre, r, r);
  painter.setBrush(Qt::white);
  if (!retry) {
    QPainterPath triangle;
    // The corners are uneven on purpose: x runs from -0.28r to 0.46r, which puts the triangle's
    // centre of mass almost on the disc's centre. Equal offsets would make the mark look pushed to
    // the left.
    triangle.moveTo(centre + QPointF(-r * 0.28, -r * 0.42));
    triangle.lineTo(centre + QPointF(r * 0.46, 0));
    triangle.lineTo(centre + QPointF(-r * 0.28, r * 0.42));
    triangle.closeSubpath();
    painter.drawPath(triangle);
  } else {
    // A circling arrow around an exclamation mark.
    const qreal ring = r * 0.55;
    QPen pen(Qt::white, r * 0.12, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const QRectF arc(centre - QPointF(ring, ring), QSizeF(2 * ring, 2 * ring));
    // Qt counts in sixteenths of a degree, counter-clockwise from three o'clock. The arc starts at
    // 100° and sweeps 290° to 390°, that is 30°, leaving a 70° gap for the arrowhead.
    painter.drawArc(arc, 100 * 16, 290 * 16);
    // The thick ring pen would fatten the arrowhead and the exclamation mark, so they are filled
    // without an outline.
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    // The arc's starting point at 100°; the sine is negated because y grows downwards on screen.
    // The head points right from there, into the gap.
    const QPointF tip = centre + QPointF(ring * std::cos(100 * std::numbers::pi / 180), -ring * std::sin(100 * std::numbers::pi / 180));
    QPainterPath head;
    head.moveTo(tip + QPointF(r * 0.20, -r * 0.02));
    head.lineTo(tip + QPointF(-r * 0.08, -r * 0.20));
    head.lineTo(tip + QPointF(-r * 0.06, r * 0.18));
    head.closeSubpath();
    painter.drawPath(head);
    // The bar spans -0.30r to 0.06r and the dot starts at 0.17r, so 0.11r stays free between them.
    painter.drawRoundedRect(QRectF(centre.x() - r * 0.06, centre.y() - r * 0.30, r * 0.12, r * 0.36), r * 0.06,
                            r * 0.06);
    painter.drawEllipse(centre + QPointF(0, r * 0.24), r * 0.07, r * 0.07);
  }
  painter.restore();
}

}  // namespace

QSizeF VideoAttachmentRow::boxSize(const kit::LedgerEvent::VideoAttachment& video) {
  // Without a declared size the height is 280 / (16/9) = 157.5; it stays fractional here so that
  // scaling does not round twice.
  return {kWidth, kWidth / mediaAspectRatio(video.width, video.height, 16.0 / 9.0)};
}

QSize VideoAttachmentRow::boxSize(const kit::LedgerEvent::VideoAttachment& video, int width) {
  const QSizeF natural = boxSize(video);
  // For a 16:9 video a width of 140 gives 78.75, rounded to 79 high; a width of 50 is raised to 96
  // and gives 54; a width of 400 is cut to 280 and gives 158.
  const int fitted = std::clamp(width, kSmallestVideoWidth, static_cast<int>(natural.width()));
  return {fitted, std::max(1, static_cast<int>(std::lround(natural.height() * fitted / natural.width())))};
}

VideoAttachmentRow::VideoAttachmentRow(kit::LedgerEvent::VideoAttachment video, ImageFileLoader imageFile,
                                       VideoFileLoader videoFile, AttachmentActions& actions, QWidget* parent)
    : QAbstractButton(parent),
      video_(std::move(video)),
      imageFile_(std::move(imageFile)),
      videoFile_(std::move(videoFile)),
      actions_(&actions) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  // Maximum lets a layout shrink the row down to its minimum hint but not stretch it past the
  // natural 280.
  QSizePolicy policy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  spinner_ = new kit::ActivityIndicator(20, this);
  spinner_->setObjectName(QStringLiteral("VideoSpinner"));
  spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
  spinner_->hide();
  connect(this, &QAbstractButton::clicked, this, &VideoAttachmentRow::play);
  render();
}

QSize VideoAttachmentRow::sizeHint() const {
  const QSizeF box = boxSize(video_);
  return {static_cast<int>(std::lround(box.width())), static_cast<int>(std::lround(box.height()))};
}

QSize VideoAttachmentRow::minimumSizeHint() const { return boxSize(video_, kSmallestVideoWidth); }

void VideoAttachmentRow::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  // No layout manages the spinner, so it is centred by hand after each resize.
  spinner_->move(rect().center() - spinner_->rect().center());
}

void VideoAttachmentRow::setVideo(kit::LedgerEvent::VideoAttachment video) {
  // Compared before `video_` is overwritten. With the same digest the poster on show is kept, and
  // a load under way may finish.
  const bool newPoster = video.posterSHA != video_.posterSHA;
  video_ = std::move(video);
  if (newPoster) {
    // Makes a load of the old poster stale. The flag must be cleared too, since that load no
    // longer does it and `startPosterLoad` would turn back.
    posters_.next();
    posterLoading_ = false;
    poster_.reset();
  }
  render();
  // A hidden row waits for `showEvent` to load.
  if (newPoster && isVisible()) startPosterLoad();
}

void VideoAttachmentRow::render() {
  updateGeometry();
  setEnabled(!loading_ && videoFile_);
  spinner_->setVisible(loading_);
  spinner_->move(rect().center() - spinner_->rect().center());
  const QString label = video_.label ? QString::fromStdString(*video_.label) : QStringLiteral("Video");
  QString hint = QStringLiteral("Play ") + label;
  if (failed_) hint = failure_ ? *failure_ : QStringLiteral("Video unavailable. Click to retry.");
  // A label or failure text comes from outside and could be taken for markup by Qt's tooltips, so
  // it goes through `plainToolTip`; only the fixed retry sentence is used directly.
  setToolTip(failed_ && !failure_ ? hint : plainToolTip(hint));
  setAccessibleName(QStringLiteral("Play ") + label);
  // Read as it is, not as the tooltip's markup.
  setAccessibleDescription(hint);
  update();
}

void VideoAttachmentRow::showEvent(QShowEvent* event) {
  QAbstractButton::showEvent(event);
  startPosterLoad();
}

void VideoAttachmentRow::hideEvent(QHideEvent* event) {
  // A load under way is given up, but a poster already there is kept, so showing the row again
  // loads only what is still missing.
  posters_.next();
  posterLoading_ = false;
  QAbstractButton::hideEvent(event);
}

void VideoAttachmentRow::startPosterLoad() {
  if (!video_.posterSHA || !imageFile_ || poster_ || posterLoading_) return;
  posterLoading_ = true;
  const kit::Generation::Ticket ticket = posters_.next();
  kit::detach(this, [this, ticket] { return loadPoster(ticket); });
}

QCoro::Task<void> VideoAttachmentRow::loadPoster(kit::Generation::Ticket ticket) {
  const QPointer self(this);
  // A copy in the coroutine's frame, because the row and its member may be destroyed while the
  // load is suspended.
  const ImageFileLoader loader = imageFile_;
  kit::LedgerEvent::ImageAttachment poster;
  poster.sha256 = *video_.posterSHA;
  poster.contentType = "image/jpeg";
  poster.width = video_.width;
  poster.height = video_.height;
  std::optional<QString> path;
  try {
    path = co_await loader(poster, ticket);
  } catch (const platform::UserFacingError&) {
    // No poster: the video itself says why when it is played.
  }
  // The row is checked first, since `posters_` dies with it. A stale load leaves `posterLoading_`
  // alone: the flag may already belong to a newer load.
  if (!self || !posters_.isCurrent(ticket)) co_return;
  if (path) {
    // Device pixels of the natural box, not of the current one: 280 by 158 at a ratio of 2 asks
    // for 560 by 316, so the poster stays sharp when a narrow column widens.
    const QSize pixels = sizeHint() * devicePixelRatioF();
    const std::optional<QImage> picture = co_await loadThumbnail(*path, pixels);
    if (!self || !posters_.isCurrent(ticket)) co_return;
    poster_ = picture;
  }
  // Reached without a poster as well, so the next `showEvent` tries again.
  posterLoading_ = false;
  update();
}

void VideoAttachmentRow::play() {
  if (loading_ || !actions_) return;
  loading_ = true;
  failed_ = false;
  failure_.reset();
  render();
  // Not bound to the row: the video still opens when the row went away meanwhile.
  kit::detach(actions_.data(), [row = QPointer(this), loader = videoFile_, video = video_, actions = actions_] {
    // The function is static and takes its arguments by value, so its frame holds all it needs
    // once the row and this lambda are gone.
    return fetchAndOpen(row, loader, video, actions);
  });
}

QCoro::Task<void> VideoAttachmentRow::fetchAndOpen(QPointer<VideoAttachmentRow> row, VideoFileLoader loader,
                                                   kit::LedgerEvent::VideoAttachment video,
                                                   QPointer<AttachmentActions> actions) {
  std::optional<QString> path;
  std::optional<QString> failure;
  try {
    // Waits to the end: the video opens even when the row went away.
    if (loader) path = co_await loader(video, std::nullopt);
  } catch (const platform::UserFacingError& error) {
    // Only this error carries a sentence to show. A loader that returns no path leaves `failure`
    // empty, and the row then offers its general retry text.
    failure = QString::fromStdString(error.sentence());
  }
  if (path && actions) actions->openFile(*path);
  if (row) row->finishPlaying(path.has_value(), failure);
}

void VideoAttachmentRow::finishPlaying(bool opened, std::optional<QString> failure) {
  loading_ = false;
  failed_ = !opened;
  failure_ = std::move(failure);
  render();
}

void VideoAttachmentRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF box = QRectF(rect());
  QPainterPath shape;
  shape.addRoundedRect(box, kVideoRadius, kVideoRadius);
  painter.setClipPath(shape);
  painter.fillRect(box, TalvoPalette::surface());
  if (poster_) paintFitted(painter, *poster_, box);
  // While loading, the spinner stands where the badge would be.
  if (!loading_) paintBadge(painter, box.center(), failed_);
  if (hasKeyboardFocus(*this)) {
    // The rounded clip would otherwise trim the ring along the box's edge.
    painter.setClipping(false);
    paintFocusRingOnPicture(painter, box, kVideoRadius);
  }
}

}  // namespace talvo::mac
