#pragma once
// The permission card: one prompt with its countdown, "Deny" and
// "Approve once", or the outcome once it is settled. The card makes no
// network call itself; its parent hands it respond and refresh.
#include <memory>

#include <QWidget>

#include "TalvoKit/Cards/PermissionPromptCardModel.h"

class QLabel;
class QPushButton;
class QTextEdit;

namespace talvo::kit {

class ActivityIndicator;
class SymbolLabel;

class PermissionPromptCard : public QWidget {
  Q_OBJECT

 public:
  using Respond = PermissionPromptCardModel::Respond;
  using Refresh = PermissionPromptCardModel::Refresh;

  static constexpr int previewMaxHeight = 130;

  /// Without respond the buttons are shown disabled; without refresh the card
  /// follows only its parent and the clock. `clock` defaults to the live one.
  PermissionPromptCard(PermissionPrompt prompt, Respond respond = {}, Refresh refresh = {},
                       std::shared_ptr<AsyncClock> clock = nullptr, QWidget* parent = nullptr);

  /// The parent's changed prompt.
  void setPrompt(PermissionPrompt prompt) { model_->setPrompt(std::move(prompt)); }
  const PermissionPrompt& shownPrompt() const { return model_->shown(); }
  const PermissionPromptCardModel& model() const { return *model_; }

 Q_SIGNALS:
  /// The prompt the card shows, whenever it changes (the setup window follows its status).
  void shownPromptChanged(const talvo::kit::PermissionPrompt& prompt);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QCoro::Task<void> tickLoop(Generation::Ticket ticket);
  void render();
  void fitPreview();

  PermissionPromptCardModel* model_;
  platform::TimePoint faceTime_;  // the time of the face's last tick
  bool ticking_ = false;
  Generation ticks_;  // moved on when the card leaves the screen

  QLabel* title_;
  QLabel* description_;
  QLabel* toolName_;
  QWidget* previewBox_;
  QTextEdit* preview_;
  QLabel* instruction_;
  QLabel* countdown_;
  QWidget* controls_;
  QPushButton* deny_;
  QPushButton* approve_;
  ActivityIndicator* progress_;
  QWidget* result_;
  SymbolLabel* resultSymbol_;
  QLabel* resultText_;
  QLabel* error_;
};

}  // namespace talvo::kit
