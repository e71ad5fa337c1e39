#pragma once
// One video of a message: a box sized from the declared size (smaller in a
// narrower column) with the poster frame and a play symbol. A click fetches the file and opens it in the
// default application; a failed fetch offers a retry.
#include <optional>

#include <QAbstractButton>
#include <QImage>
#include <QPointer>

#include "TalvoKit/Support/Generation.h"
#include "TalvoMac/Conversation/MediaThumbnails.h"

namespace talvo::kit {
class ActivityIndicator;
}

namespace talvo::mac {

class AttachmentActions;

class VideoAttachmentRow : public QAbstractButton {
  Q_OBJECT
 public:
  /// Without a video loader the row is disabled; without an image loader it has no poster.
  VideoAttachmentRow(kit::LedgerEvent::VideoAttachment video, ImageFileLoader imageFile, VideoFileLoader videoFile,
                     AttachmentActions& actions, QWidget* parent = nullptr);

  /// 280 wide and 280 / ratio high (not rounded), the ratio clamped to
  /// 0.45…2.5, 16:9 when undeclared.
  static QSizeF boxSize(const kit::LedgerEvent::VideoAttachment& video);
  /// The box in whole pixels scaled down, ratio kept, to fit `width` (never below a small floor).
  static QSize boxSize(const kit::LedgerEvent::VideoAttachment& video, int width);

  /// A new poster digest loads the new poster.
  void setVideo(kit::LedgerEvent::VideoAttachment video);

  bool isLoading() const { return loading_; }
  bool failed() const { return failed_; }
  /// Why the last play failed, when a retry cannot help.
  const std::optional<QString>& failure() const { return failure_; }
  bool hasPoster() const { return poster_.has_value(); }

  QSize sizeHint() const override;
  /// A narrow column gets a smaller box rather than a cut-off one.
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return boxSize(video_, width).height(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void play();
  void startPosterLoad();
  QCoro::Task<void> loadPoster(kit::Generation::Ticket ticket);
  static QCoro::Task<void> fetchAndOpen(QPointer<VideoAttachmentRow> row, VideoFileLoader loader,
                                        kit::LedgerEvent::VideoAttachment video, QPointer<AttachmentActions> actions);
  void finishPlaying(bool opened, std::optional<QString> failure);
  void render();

  kit::LedgerEvent::VideoAttachment video_;
  ImageFileLoader imageFile_;
  VideoFileLoader videoFile_;
  QPointer<AttachmentActions> actions_;
  kit::Generation posters_;
  bool posterLoading_ = false;
  std::optional<QImage> poster_;
  bool loading_ = false;
  bool failed_ = false;
  std::optional<QString> failure_;
  kit::ActivityIndicator* spinner_;
};

}  // namespace talvo::mac
