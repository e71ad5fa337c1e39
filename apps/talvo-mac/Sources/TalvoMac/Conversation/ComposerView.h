#pragma once
// The box in which the user writes a typed turn for the pick shown. The
// draft, the in-flight mark and the last send error live in the conversation
// store under the pick's name; the composer only shows them and sends.
#include <string>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "TalvoMac/Style/SendAnnouncer.h"

class QAbstractButton;
class QLabel;

namespace talvo::kit {
class DisclosureGroup;
}

namespace talvo::mac {

class ComposerTextView;
class ConversationStore;
class ElidedTextLabel;
class InlineNotice;

class ComposerView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int maxCardWidth = 716;
  static constexpr int editorHeight = 48;
  static constexpr int sendButtonSize = 40;
  static constexpr qreal cardRadius = 28;

  /// `context`: the pick (a context name or "auto"), key of the draft;
  /// `target`: the context a turn goes to; `store` outlives the composer.
  ComposerView(std::string context, std::string target, ConversationStore* store, bool canSend,
               QWidget* parent = nullptr);

  /// The context a turn goes to; screen readers hear it with the field and the button.
  void setTarget(std::string target);
  /// False while a context switch is in flight: typing goes on, sending waits.
  void setCanSend(bool canSend);

  const std::string& context() const { return context_; }
  /// "Talvo" for the automatic pick, else the context's name.
  QString displayName() const;
  bool sendDisabled() const;
  /// The send action of the button and of Return.
  void send();

  ComposerTextView* editor() const { return editor_; }
  QAbstractButton* sendButton() const { return send_; }
  ElidedTextLabel* placeholder() const { return placeholder_; }
  QWidget* hintLine() const { return hint_; }
  /// In the hint's place while the turn has been in flight for long.
  QLabel* slowLine() const { return slowLine_; }
  InlineNotice* errorNotice() const { return notice_; }
  kit::DisclosureGroup* details() const { return details_; }
  QLabel* detailsText() const { return detailsText_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void render();
  void showError(const std::string* error);
  void placePlaceholder();
  void describeTarget();

  std::string context_;
  std::string target_;
  QPointer<ConversationStore> store_;
  bool canSend_;
  bool syncing_ = false;

  QWidget* card_;
  ComposerTextView* editor_;
  ElidedTextLabel* placeholder_;
  QAbstractButton* send_;
  QWidget* hint_;
  QLabel* slowLine_;
  QWidget* errorBlock_;
  InlineNotice* notice_;
  kit::DisclosureGroup* details_;
  QLabel* detailsText_;
  std::string shownError_;
  SendAnnouncer announcer_{this};
};

}  // namespace talvo::mac
