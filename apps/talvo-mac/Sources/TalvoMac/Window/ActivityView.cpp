/*
 * Ties one context's activity display to the host. While the widget is shown, a coroutine copies
 * the host's snapshot into the model, sleeps for the poll interval and repeats; the content widget
 * is built on that same model. Showing and hiding both draw a new ticket from one generation
 * counter, so an earlier loop goes stale. Host changes reach the content by a separate path, as a
 * flag for a running or resolving command.
 */
#include "TalvoMac/Window/ActivityView.h"

#include <QPointer>
#include <QVBoxLayout>

#include "TalvoKit/Support/Async.h"
#include "TalvoMac/Host/HostManager.h"
#include "TalvoMac/Platform/BootClock.h"
#include "TalvoMac/Window/ActivityContent.h"

namespace talvo::mac {

namespace {

// Takes its arguments by value: they live in the coroutine's frame and outlast the lambda call
// that made them.
QCoro::Task<void> respondWith(kit::TalvoAPI api, std::string id, bool allow) {
  co_await api.permissionPrompt(std::move(id), allow);
}

QCoro::Task<void> showLogOf(QPointer<HostManager> host, std::string name) {
  if (host) co_await host->perform(ContextAction::show(std::move(name)));
}

}  // namespace

// The model's starting time is read from clock_, so clock_ must stay declared before model_ in the
// class.
ActivityView::ActivityView(std::string name, HostManager& host, kit::TalvoAPI api, Action restart, Action clear,
                           Action close, std::shared_ptr<kit::AsyncClock> clock, QWidget* parent)
    : QWidget(parent),
      name_(std::move(name)),
      host_(host),
      clock_(clock ? std::move(clock) : std::shared_ptr<kit::AsyncClock>(BootClock::shared())),
      model_(new ActivityModel(clock_->now(), this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  ActivityModel::Respond respond = [api](std::string id, bool allow) {
    return respondWith(api, std::move(id), allow);
  };
  const QPointer<HostManager> hostPointer(&host_);
  Action showLog = [this, hostPointer, name = name_] {
    kit::detach(this, [hostPointer, name] { return showLogOf(hostPointer, name); });
  };
  content_ = new ActivityContent(QString::fromStdString(name_), *model_, host_.isRunning() || host_.isResolving(),
                                 std::move(respond), std::move(restart), std::move(clear), std::move(showLog),
                                 std::move(close));
  layout->addWidget(content_);
  connect(&host_, &HostManager::changed, this,
          [this] { content_->setCommandRunning(host_.isRunning() || host_.isResolving()); });
}

void ActivityView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  const kit::Generation::Ticket ticket = polling_.next();
  kit::detach(this, [this, ticket] { return poll(ticket); });
}

void ActivityView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  polling_.next();  // ends the poll's sleep; no further update
}

QCoro::Task<void> ActivityView::poll(kit::Generation::Ticket ticket) {
  const QPointer self(this);
  while (polling_.isCurrent(ticket)) {
    model_->update(host_.activitySnapshot(name_), clock_->now());
    const bool slept = co_await clock_->sleep(pollInterval, this, ticket);
    // The view may be deleted during the sleep, so self is tested before the loop condition
    // touches a member again.
    if (!self || !slept) co_return;
  }
}

}  // namespace talvo::mac
