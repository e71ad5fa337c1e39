#include "TalvoMac/Setup/DesktopLinkView.h"

#include <utility>

#include <QHideEvent>
#include <QMetaObject>
#include <QShowEvent>
#include <QVBoxLayout>

#include "TalvoKit/Support/Async.h"

#include "TalvoMac/App/AppModel.h"

namespace talvo::mac {

DesktopLinkView::DesktopLinkView(AppModel* app, std::function<void()> showSettings, bool compact, QWidget* parent)
    : DesktopLinkView(app, std::move(showSettings), compact, DesktopLinkModel::Environment(), parent) {}

DesktopLinkView::DesktopLinkView(AppModel* app, std::function<void()> showSettings, bool compact,
                                 DesktopLinkModel::Environment environment, QWidget* parent)
    : QWidget(parent), app_(app), showSettings_(std::move(showSettings)), compact_(compact) {
  std::shared_ptr<kit::AsyncClock> clock = environment.clock;
  model_ = new DesktopLinkModel(*app_, std::move(environment), this);
  content_ = new DesktopLinkContent(values(), std::move(clock));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content_);
  connect(model_, &DesktopLinkModel::changed, this, &DesktopLinkView::refresh);
  connect(app_, &AppModel::changed, this, &DesktopLinkView::refresh);
}

DesktopLinkContent::Values DesktopLinkView::values() const {
  DesktopLinkContent::Values v;
  v.hostname = model_->hostname();
  v.pair = model_->pair();
  v.expired = model_->expired();
  v.error = model_->error() ? model_->error() : app_->accountError();
  v.hasReceivedCredentials = model_->receivedCredentials().has_value();
  v.hasSavedSession = app_->credentials().isComplete();
  DesktopLinkModel* model = model_;
  AppModel* app = app_;
  v.newCode = [model] { model->start(); };
  v.saveSession = [model] { kit::detach(model, [model] { return model->saveReceivedCredentials(); }); };
  v.retrySession = [app] { app->startSession(); };
  v.showSettings = showSettings_;
  v.compact = compact_;
  return v;
}

void DesktopLinkView::refresh() { content_->setValues(values()); }

void DesktopLinkView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window coming back from being minimised keeps its code, and so does a
  // screen shown again before its hiding took effect.
  if (event->spontaneous() || onDisplay_) return;
  onDisplay_ = true;
  // Checked on the next turn, as hiding is: a screen covered as it came up
  // (the setup guide presenting itself at launch) asks for no code.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (isVisible() && onDisplay_) model_->start();
      },
      Qt::QueuedConnection);
}

void DesktopLinkView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (event->spontaneous()) return;
  // A view that rebuilds around the screen hides and shows it again in one
  // go: the job ends only if the screen is still hidden once that is over.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (isVisible() || !onDisplay_) return;
        onDisplay_ = false;
        model_->stop();
      },
      Qt::QueuedConnection);
}

}  // namespace talvo::mac
