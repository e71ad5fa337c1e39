#pragma once
// One turn or reply of a conversation: the user's own turns as bubbles on the
// right, everything else on the left under a sender label, then the event's
// attachments, its permission card and a footer with the time. Anything the
// row shows of the event is plain text; only web links become anchors.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QLocale>
#include <QString>
#include <QTimeZone>
#include <QWidget>

#include <QCoro/QCoroTask>

#include "TalvoKit/Backend/LedgerEvent.h"
#include "TalvoKit/Cards/PermissionPrompt.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/Conversation/MediaThumbnails.h"

class QLabel;

namespace talvo::kit {
class PermissionPromptCard;
}

namespace talvo::mac {

class AttachmentActions;
class SymbolView;

/// Only announce looks different from the other two.
enum class AgentKind { fast, slow, announce };

/// What the rows of one conversation share.
struct MessageRowServices {
  /// Answers a prompt (true approves, false denies) or, without a value, reads it again.
  using Permission = std::function<QCoro::Task<kit::PermissionPrompt>(std::string pendingID, std::optional<bool> allow)>;

  Permission permission;
  ImageFileLoader imageFile;
  VideoFileLoader videoFile;
  /// The app's one set of attachment actions; it outlives the rows.
  AttachmentActions* actions = nullptr;
  /// Cards' countdowns and copy confirmations (the live clock when null).
  std::shared_ptr<kit::AsyncClock> clock;
  /// Where and how times are written.
  QTimeZone zone = QTimeZone::systemTimeZone();
  QLocale locale;
};

class MessageRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int maxColumnWidth = 560;
  static constexpr int sideGap = 56;
  static constexpr qreal bubbleRadius = 18;

  struct Label {
    QString text;
    QString symbol;
    bool operator==(const Label&) const = default;
  };

  /// `contextName`: the sender label in the combined thread of all contexts.
  MessageRow(kit::LedgerEvent event, std::optional<std::string> contextName, const MessageRowServices& services,
             QWidget* parent = nullptr);

  static bool isUserTurn(const kit::LedgerEvent& event);
  static AgentKind kind(const kit::LedgerEvent& event);
  /// None for the user's own turns.
  static std::optional<Label> label(const kit::LedgerEvent& event, const std::optional<std::string>& contextName);
  /// The bubble's rich text: the text escaped, spaces and line breaks kept,
  /// an underlined anchor in `linkColor` on each web link and nothing else.
  static QString linkedText(const QString& text, const QColor& linkColor);
  /// What a screen reader says of the row: sender, text, how it was sent and time.
  static QString spokenText(const kit::LedgerEvent& event, const std::optional<std::string>& contextName,
                            const QString& time);
  /// The time as spoken: the footer's time, after its day when that is not today
  /// ("Yesterday, 3:05 PM"); a listener has no day divider in view.
  static QString spokenTime(platform::TimePoint createdAt, platform::TimePoint now, const QTimeZone& zone,
                            const QLocale& locale);

  const kit::LedgerEvent& event() const { return event_; }
  /// The bubble's text label, when the row shows a bubble.
  QLabel* bubbleLabel() const { return bubbleText_; }
  kit::PermissionPromptCard* permissionCard() const { return card_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void renderBubbleText();

  kit::LedgerEvent event_;
  QWidget* bubble_ = nullptr;
  QLabel* bubbleText_ = nullptr;
  kit::PermissionPromptCard* card_ = nullptr;
};

}  // namespace talvo::mac
