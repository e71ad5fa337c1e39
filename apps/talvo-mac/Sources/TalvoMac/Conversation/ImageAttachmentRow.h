#pragma once
// One image of a message: a rounded box sized from the declared size (smaller
// in a narrower column), the
// picture scaled to fit once its file is known, a button that opens the file
// in the default application, and (once the file is known) a menu to open,
// show in Files or copy it.
#include <optional>

#include <QAbstractButton>
#include <QImage>
#include <QPointer>

#include "TalvoKit/Support/Generation.h"
#include "TalvoMac/Conversation/MediaThumbnails.h"

class QMenu;

namespace talvo::mac {

class AttachmentActions;

class ImageAttachmentRow : public QAbstractButton {
  Q_OBJECT
 public:
  /// Without a loader the row never loads and stays disabled.
  ImageAttachmentRow(kit::LedgerEvent::ImageAttachment image, ImageFileLoader file, AttachmentActions& actions,
                     QWidget* parent = nullptr);

  /// The box from the declared width and height: 280 on the long side, the
  /// ratio clamped to 0.45…2.5, 4:3 when undeclared.
  static QSize boxSize(const kit::LedgerEvent::ImageAttachment& image);
  /// The same box scaled down, ratio kept, to fit `width` (never below a small floor).
  static QSize boxSize(const kit::LedgerEvent::ImageAttachment& image, int width);

  /// A new digest starts over; the same one keeps what was loaded.
  void setImage(kit::LedgerEvent::ImageAttachment image);

  const std::optional<QString>& file() const { return url_; }
  bool hasThumbnail() const { return thumbnail_.has_value(); }
  bool failed() const { return failed_; }
  /// Why the load failed, when a retry cannot help.
  const std::optional<QString>& failure() const { return failure_; }
  QString symbol() const;
  /// None until the file is known (the caller owns it).
  QMenu* makeContextMenu(QWidget* parent = nullptr);

  QSize sizeHint() const override { return boxSize(image_); }
  /// A narrow column gets a smaller box rather than a cut-off one.
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return boxSize(image_, width).height(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void startLoad();
  QCoro::Task<void> load(kit::Generation::Ticket ticket);
  void render();

  kit::LedgerEvent::ImageAttachment image_;
  ImageFileLoader file_;
  QPointer<AttachmentActions> actions_;
  kit::Generation loads_;
  bool loading_ = false;
  std::optional<QString> url_;
  std::optional<QImage> thumbnail_;
  bool failed_ = false;
  std::optional<QString> failure_;
};

}  // namespace talvo::mac
