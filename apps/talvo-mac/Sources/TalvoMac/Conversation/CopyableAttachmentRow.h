#pragma once
// One copyable value of a message in its card: an optional label, the value
// (masked while sensitive and not revealed, cut to three lines unless
// expanded) and the reveal, expand and copy buttons.
#include <memory>

#include <QPointer>

#include "TalvoKit/Backend/LedgerEvent.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/Conversation/AttachmentCard.h"

class QLabel;

namespace talvo::mac {

class AttachmentActions;
class ElidedTextLabel;

class CopyableAttachmentRow : public AttachmentCard {
  Q_OBJECT
 public:
  static constexpr int maxCollapsedLines = 3;
  static constexpr std::chrono::milliseconds confirmationTime{1500};

  /// `clock` runs the copy confirmation (live clock when omitted).
  CopyableAttachmentRow(kit::LedgerEvent::CopyableAttachment attachment, AttachmentActions& actions,
                        std::shared_ptr<kit::AsyncClock> clock = nullptr, QWidget* parent = nullptr);
  ~CopyableAttachmentRow() override;

  /// More than 240 characters (grapheme clusters) or more than three pieces
  /// between line feeds (a carriage return and line feed count as one character).
  static bool isLong(const QString& text);

  bool isHidden() const { return attachment_.sensitive && !revealed_; }
  bool isRevealed() const { return revealed_; }
  bool isExpanded() const { return expanded_; }
  bool didCopy() const { return didCopy_; }

 private:
  void copy();
  void render();
  QString valueName() const;
  QString revealedAnnouncement() const;

  kit::LedgerEvent::CopyableAttachment attachment_;
  QPointer<AttachmentActions> actions_;
  std::shared_ptr<kit::AsyncClock> clock_;
  bool long_;
  bool revealed_ = false;
  bool expanded_ = false;
  bool didCopy_ = false;

  QLabel* label_;
  ElidedTextLabel* value_;
  SymbolButton* reveal_;
  SymbolButton* expand_;
  SymbolButton* copy_;
};

}  // namespace talvo::mac
