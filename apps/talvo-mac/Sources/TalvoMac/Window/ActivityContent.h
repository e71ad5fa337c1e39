#pragma once
// What one headless context is doing: a header with its status, the tool step
// in progress ("Now"), an approval the agent waits for (Approve, Deny), its
// steps with the newest first, and Restart, Clear… and Show Log. Draws the
// model and calls the actions it is given; the model answers approvals.
#include <functional>
#include <optional>
#include <vector>

#include <QWidget>

#include "TalvoHostRuntime/Hosts/HeadlessActivity.h"
#include "TalvoMac/App/ActivityModel.h"

class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace talvo::mac {

class TalvoLabel;

class ActivityContent : public QWidget {
  Q_OBJECT
 public:
  using Action = std::function<void()>;

  ActivityContent(QString name, ActivityModel& model, bool commandRunning, ActivityModel::Respond respond,
                  Action restart, Action clear, Action showLog, Action close, QWidget* parent = nullptr);

  /// A context command or the tool search runs: the footer waits.
  void setCommandRunning(bool running);

  /// The symbol of a step kind.
  static QString symbol(runtime::HeadlessActivity::Kind kind);
  /// A step row's accessible name: kind, text and date, joined by ", ".
  static QString stepDescription(const runtime::HeadlessActivity::Step& step);

  TalvoLabel* statusLabel() const { return status_; }
  TalvoLabel* staleLabel() const { return stale_; }
  QToolButton* closeButton() const { return close_; }
  QPushButton* restartButton() const { return restart_; }
  QPushButton* clearButton() const { return clear_; }
  QPushButton* showLogButton() const { return showLog_; }
  /// Present while the model shows an approval.
  QWidget* approvalCard() const { return card_; }
  QPushButton* approveButton() const { return approve_; }
  QPushButton* denyButton() const { return deny_; }
  /// Present while there is a step in progress.
  QWidget* nowSection() const { return now_; }
  /// One per step, newest first.
  const std::vector<QWidget*>& stepRows() const { return stepRows_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  /// What the scrolled part shows; rebuilt only when it changes.
  struct Body {
    std::optional<runtime::HeadlessActivity::Current> current;
    std::optional<runtime::HeadlessActivity::Pending> pending;
    bool answering = false;
    std::optional<std::string> answerError;
    std::vector<runtime::HeadlessActivity::Step> steps;
    bool operator==(const Body&) const = default;
  };

  void refresh();
  void rebuild(const Body& body);
  QWidget* nowSection(const runtime::HeadlessActivity::Current& current);
  QWidget* permissionCard(const runtime::HeadlessActivity::Pending& pending, const Body& body);
  QWidget* stepsSection(const std::vector<runtime::HeadlessActivity::Step>& steps);
  QWidget* stepRow(const runtime::HeadlessActivity::Step& step);
  void answer(bool allow);

  QString name_;
  ActivityModel& model_;
  ActivityModel::Respond respond_;
  std::optional<Body> shown_;

  TalvoLabel* status_;
  TalvoLabel* stale_;
  QToolButton* close_;
  QWidget* body_;
  QVBoxLayout* bodyLayout_;
  QWidget* footer_;
  QPushButton* restart_;
  QPushButton* clear_;
  QPushButton* showLog_;
  QWidget* now_ = nullptr;
  QWidget* card_ = nullptr;
  QPushButton* approve_ = nullptr;
  QPushButton* deny_ = nullptr;
  std::vector<QWidget*> stepRows_;
};

}  // namespace talvo::mac
