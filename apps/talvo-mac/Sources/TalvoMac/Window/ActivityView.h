#pragma once
// The activity inspector of one headless context: owns its ActivityModel and,
// while shown, reads the context's snapshot at once and then every second.
// Approvals are answered through the backend client; "Show Log" is the host's
// show action. A view per context name: another name gets a fresh view.
#include <functional>
#include <memory>
#include <string>

#include <QWidget>

#include <QCoro/QCoroTask>

#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoKit/Support/Generation.h"
#include "TalvoMac/App/ActivityModel.h"

namespace talvo::mac {

class ActivityContent;
class HostManager;

class ActivityView : public QWidget {
  Q_OBJECT
 public:
  using Action = std::function<void()>;
  static constexpr std::chrono::seconds pollInterval{1};

  /// `clock` drives the poll; BootClock::shared() when none is given.
  ActivityView(std::string name, HostManager& host, kit::TalvoAPI api, Action restart, Action clear, Action close,
               std::shared_ptr<kit::AsyncClock> clock = nullptr, QWidget* parent = nullptr);

  const std::string& name() const { return name_; }
  ActivityModel& model() { return *model_; }
  ActivityContent* content() const { return content_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QCoro::Task<void> poll(kit::Generation::Ticket ticket);

  std::string name_;
  HostManager& host_;
  std::shared_ptr<kit::AsyncClock> clock_;
  ActivityModel* model_;
  ActivityContent* content_;
  kit::Generation polling_;
};

}  // namespace talvo::mac
