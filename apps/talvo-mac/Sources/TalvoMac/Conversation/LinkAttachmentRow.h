#pragma once
// One link of a message in its card: the kind's symbol, the link's title and
// a trailing hint. The whole card is one button that opens the link; its
// context menu opens it (or shows it in Files) and copies it.
#include <QPointer>

#include "TalvoKit/Backend/LedgerEvent.h"
#include "TalvoMac/Conversation/AttachmentCard.h"

class QMenu;

namespace talvo::mac {

class AttachmentActions;
class ElidedTextLabel;

class LinkAttachmentRow : public AttachmentCard {
  Q_OBJECT
 public:
  LinkAttachmentRow(kit::LedgerEvent::LinkAttachment link, AttachmentActions& actions, QWidget* parent = nullptr);

  /// "doc" or "folder" for files links (with or without a path extension),
  /// "safari" for web links, "arrow.up.forward.app" for any other scheme.
  static QString icon(const kit::LedgerEvent::LinkAttachment& link);
  /// The context menu (the caller owns it).
  QMenu* makeContextMenu(QWidget* parent = nullptr);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void open();

  kit::LedgerEvent::LinkAttachment link_;
  QPointer<AttachmentActions> actions_;
  bool pressed_ = false;
  ElidedTextLabel* title_;
};

}  // namespace talvo::mac
