/*
 * Wraps the setup guide's content widget and keeps it supplied from the app's models. Their change
 * signals lead to refreshContent, which first rebinds to the current session through
 * followSession, then gathers one set of values and passes it on if it differs from the one shown.
 * While the window is up, refreshLoop asks the setup model to refresh at a steady pace; showing,
 * hiding and destroying the view take a new generation ticket, which ends the loop holding the old
 * one. The button actions hold guarded pointers, and their tasks run on the setup model, so a
 * restart can finish after the window is gone.
 */
#include "TalvoMac/Setup/SetupView.h"

#include <filesystem>
#include <utility>

#include <QCoreApplication>
#include <QHideEvent>
#include <QShowEvent>
#include <QVBoxLayout>

#include "TalvoKit/Support/Async.h"
#include "TalvoMac/App/AppModel.h"
#include "TalvoMac/App/ConversationStore.h"
#include "TalvoMac/App/Session.h"
#include "TalvoMac/Host/HostManager.h"
#include "TalvoMac/Platform/BootClock.h"
#include "TalvoMac/Platform/ComputerName.h"
#include "TalvoMac/Platform/LoginItem.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMac/Setup/DesktopLinkContent.h"
#include "TalvoMac/Setup/SetupModel.h"
#include "TalvoMac/Setup/SetupPermissionCard.h"
#include "TalvoMac/Window/ContextHealth.h"

namespace talvo::mac {

namespace {

/// Restarts the default context, then refreshes the guide. Touches only the
/// models (and `failed`, which guards the window itself).
QCoro::Task<void> restartThenRefresh(QPointer<HostManager> host, QPointer<SetupModel> setup, QPointer<AppModel> app,
                                     std::function<void(std::string)> failed) {
  // The pointers are passed by value and so live in the coroutine frame; each is tested again
  // after the await, since its object may go while the restart runs.
  if (!host) co_return;
  const bool ok = co_await host->perform(ContextAction::restart(std::string(kit::SlowAgentContext::defaultName)));
  if (!ok && failed) {
    std::string sentence = HostManagerTexts::busy;
    // The host's own error is the better sentence; the busy text stands in when it has none or has
    // gone.
    if (host && host->lastError()) sentence = *host->lastError();
    failed(std::move(sentence));
  }
  if (!setup) co_return;
  // Read after the restart, so the refresh gets the session of this moment and not the one from
  // when the button was pressed.
  SetupSession* session = app ? app->setupSession() : nullptr;
  co_await setup->refresh(session);
}

}  // namespace

std::optional<std::string> SetupView::talvoHealth(const std::vector<kit::SlowAgentContext>* health) {
  if (!health) return std::nullopt;
  for (const kit::SlowAgentContext& row : *health) {
    if (row.name == kit::SlowAgentContext::defaultName) return ContextHealth::label(row.health());
  }
  return std::nullopt;
}

SetupView::SetupView(AppModel* app, SetupModel* setup, ClaudeAccountModel* account, HostManager* host,
                     std::function<void()> showSettings, SetupViewServices services, QWidget* parent)
    : QWidget(parent), app_(app), setup_(setup), account_(account), host_(host), services_(std::move(services)) {
  setObjectName(QStringLiteral("SetupView"));
  setWindowTitle(QStringLiteral("Set Up Talvo"));
  // Missing services are filled in here, before the content copies them. The opener comes before
  // the login item, which keeps a reference to it; as members they are destroyed in the reverse
  // order.
  if (!services_.clock) services_.clock = BootClock::shared();
  if (!services_.opener) {
    ownOpener_ = std::make_unique<DesktopOpener>();
    services_.opener = ownOpener_.get();
  }
  if (!services_.loginItem) {
    ownLoginItem_ = std::make_unique<AutostartLoginItem>(
        std::filesystem::path(QCoreApplication::applicationFilePath().toStdString()), *services_.opener);
    services_.loginItem = ownLoginItem_.get();
  }
  actions_ = makeActions(std::move(showSettings));

  SetupContentServices contentServices;
  contentServices.account = account;
  contentServices.opener = services_.opener;
  contentServices.loginItem = services_.loginItem;
  contentServices.defaults = host ? &host->defaults() : nullptr;
  contentServices.clock = services_.clock;
  contentServices.hostNews = host;
  contentServices.qrImage = services_.qrImage;
  if (!contentServices.qrImage) {
    contentServices.qrImage = [](const QString& text) {
      // A text that yields no code becomes a null image.
      return DesktopLinkContent::qrImage(text.toStdString()).value_or(QImage());
    };
  }
  contentServices.hostname = services_.hostname ? services_.hostname() : ComputerName::current();
  QWidget* pairing = services_.pairing ? services_.pairing() : nullptr;
  content_ = new SetupContent(actions_, std::move(contentServices), pairing, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content_);

  // Connected only after content_ exists, because refreshContent dereferences it.
  if (app_) connect(app_, &AppModel::changed, this, &SetupView::refreshContent);
  if (setup_) connect(setup_, &SetupModel::changed, this, &SetupView::refreshContent);
  if (host_) {
    connect(host_, &HostManager::changed, this, &SetupView::refreshContent);
    connect(&host_->keepAlive(), &RuntimeKeepAliveController::changed, this, &SetupView::refreshContent);
  }
  // Signals report later changes only, so the present state, including a session that is already
  // open, is picked up by hand.
  refreshContent();
}

SetupView::~SetupView() {
  refresh_.next();
  // Qt would drop these connections in the base destructor, after this class's members are gone; a
  // session signal in between would reach a half-destroyed view.
  for (const auto& connection : sessionConnections_) disconnect(connection);
}

SetupActions SetupView::makeActions(std::function<void()> showSettings) {
  SetupActions actions;
  const QPointer<SetupModel> setup = setup_;
  const QPointer<AppModel> app = app_;
  const QPointer<HostManager> host = host_;
  // Looks the session up at each press, so the actions built once in the constructor follow a
  // change of session.
  const auto session = [app]() -> SetupSession* { return app ? app->setupSession() : nullptr; };
  actions.skip = [setup] {
    if (setup) setup->skip();
  };
  actions.close = [setup] {
    if (setup) setup->close();
  };
  // Each task belongs to the setup model, not to the window: it runs to its end.
  actions.startAgent = [setup, session](std::string charter) {
    if (!setup) return;
    kit::detach(setup.data(), [setup, session, charter = std::move(charter)] {
      return setup->startAgent(charter, session());
    });
  };
  const QPointer<SetupView> self(this);
  actions.restartAgent = [setup, app, host, self] {
    if (!setup) return;
    if (self) {
      // The restart error is the view's own state and no model signals it, so both clearing and
      // setting it call refreshContent directly.
      self->restartError_.reset();
      self->refreshContent();
    }
    std::function<void(std::string)> failed = [self](std::string sentence) {
      if (!self) return;
      self->restartError_ = std::move(sentence);
      self->refreshContent();
    };
    kit::detach(setup.data(), [setup, app, host, failed] { return restartThenRefresh(host, setup, app, failed); });
  };
  actions.keepRunning = [setup, session] {
    if (!setup) return;
    kit::detach(setup.data(), [setup, session] { return setup->turnOnKeepRunning(session()); });
  };
  actions.tryAgain = [setup] {
    if (setup) setup->tryAgain();
  };
  actions.showSettings = std::move(showSettings);
  return actions;
}

void SetupView::refreshContent() {
  // Must come first, so that the permission card and the values below belong to the same session.
  followSession();
  SetupContentValues values;
  Session* session = app_ ? app_->session() : nullptr;
  if (setup_) {
    values.state = setup_->state();
    values.startingAgent = setup_->startingAgent();
    values.agentError = setup_->agentError();
    values.keepRunningError = setup_->keepRunningError();
    values.backgroundUnavailable = setup_->facts().backgroundUnavailable;
  }
  if (app_) {
    if (session) values.linkedAccount = app_->credentials().userID;
    values.checkingSession = app_->checkingSession();
  }
  values.talvoHealth = talvoHealth(session ? &session->health() : nullptr);
  values.restartError = restartError_;
  if (host_) {
    values.mode = host_->mode();
    values.hostRunning = host_->isRunning();
    values.hostResolving = host_->isResolving();
    values.hostOutput = host_->lastOutput();
    values.keepAliveEnabled = host_->keepAliveEnabled();
    values.keepAliveStatus = host_->keepAlive().status();
  }
  // Several models may signal for one event; calls that alter no value end here.
  if (values != content_->values()) content_->setValues(std::move(values));
}

void SetupView::followSession() {
  Session* session = app_ ? app_->session() : nullptr;
  // A destroyed session clears session_ by itself, so null can equal null while its two
  // connections are still listed. That case must go on, to take the old card down; null with an
  // empty list is the plain case of no session before or now.
  if (session == session_.data() && (session || sessionConnections_.empty())) return;
  for (const auto& connection : sessionConnections_) disconnect(connection);
  sessionConnections_.clear();
  // Stored before the refresh starts: if that makes the setup model signal at once, the nested
  // call finds nothing new and returns.
  session_ = session;
  // The guide's link step shows a session's end or start at once, not at the next refresh.
  if (setup_ && setup_->state()) {
    const QPointer<AppModel> app = app_;
    kit::detach(setup_.data(), [setup = setup_, app] { return setup->refresh(app ? app->setupSession() : nullptr); });
  }
  if (!session) {
    content_->setPermission(nullptr);
    return;
  }
  sessionConnections_.push_back(connect(session, &Session::changed, this, &SetupView::refreshContent));
  // Each published conversation may hold the agent's first reply.
  sessionConnections_.push_back(connect(&session->conversation(), &ConversationStore::changed, this, [this] {
    if (setup_ && app_ && app_->setupSession()) setup_->noteConversation(app_->setupSession());
  }));
  // The card is bound to one session's conversation, so each new session gets a new card.
  content_->setPermission(new SetupPermissionCard(&session->conversation(), services_.clock));
}

bool SetupView::isRefreshing() const { return refreshing_; }

void SetupView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Minimising and restoring the window keeps the loop (and the tool resolution
  // a restart would begin with) as it was.
  if (event->spontaneous() && refreshing_) return;
  // The new ticket outdates a loop that is still asleep from an earlier show, so it leaves at its
  // next check and two loops don't keep refreshing side by side.
  const kit::Generation::Ticket ticket = refresh_.next();
  refreshing_ = true;
  kit::detach(this, [this, ticket] { return refreshLoop(ticket); });
}

void SetupView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A spontaneous hide comes from the window system, such as minimising, and leaves the loop
  // running.
  if (event->spontaneous()) return;
  refresh_.next();
  refreshing_ = false;
}

QCoro::Task<void> SetupView::refreshLoop(kit::Generation::Ticket ticket) {
  const QPointer self(this);
  // The view may have been hidden again before this task got to run.
  if (!refresh_.isCurrent(ticket)) co_return;
  if (host_ && host_->mode() == runtime::RuntimeMode::bundled) {
    co_await host_->resolveTools(true);
    if (!self) co_return;
  }
  while (refresh_.isCurrent(ticket) && setup_) {
    SetupSession* session = nullptr;
    if (app_) session = app_->setupSession();
    co_await setup_->refresh(session);
    // The view is tested before the ticket, because refresh_ is a member and can't be read once
    // the view is gone.
    if (!self || !refresh_.isCurrent(ticket)) co_return;
    // The pause starts when the refresh ends: with a refresh of 2 seconds, two starts lie about 7
    // seconds apart.
    co_await services_.clock->sleep(refreshInterval, this, ticket);
    if (!self) co_return;
  }
}

}  // namespace talvo::mac
