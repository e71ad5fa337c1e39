#include "TalvoMac/Window/ContentView.h"

#include <utility>

#include <QBoxLayout>
#include <QHideEvent>
#include <QShowEvent>
#include <QStackedLayout>

#include "TalvoKit/Cards/ActivityIndicator.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoMac/App/AppModel.h"
#include "TalvoMac/App/LaunchGate.h"
#include "TalvoMac/Setup/DesktopLinkView.h"
#include "TalvoMac/Setup/SetupView.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Window/HostResultView.h"

namespace talvo::mac {

QString hotKeyNoticeText(bool unavailable, std::optional<GlobalHotKey::Unavailable> problem) {
  if (!unavailable) return {};
  if (problem == GlobalHotKey::Unavailable::unsupported) return QString::fromUtf8(ContentTexts::hotKeyUnsupported);
  return QString::fromUtf8(ContentTexts::hotKeyTaken);
}

// MARK: SessionContent

SessionContent::SessionContent(Session& session, HostManager& host, OpenSettings openSettings,
                               MainSplitView::Services services, QWidget* parent)
    : QWidget(parent), session_(session) {
  setObjectName(QStringLiteral("SessionContent"));
  // The split view follows the session's health error itself.
  split_ = new MainSplitView(session, host, std::move(openSettings), std::move(services), this);
  notice_ = new InlineNotice(QString(), QStringLiteral("exclamationmark.triangle"), this);
  // Wide enough for the sentence on one or two lines, centred.
  notice_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  notice_->setMaximumWidth(640);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  inset_ = new QHBoxLayout;
  inset_->addStretch(1);
  inset_->addWidget(notice_, 10);
  inset_->addStretch(1);
  layout->addLayout(inset_);
  layout->addWidget(split_, 1);

  connect(&session, &Session::changed, this, &SessionContent::refresh);
  refresh();
}

void SessionContent::refresh() {
  const QString text = hotKeyNoticeText(session_.hotKeyUnavailable(), session_.hotKeyProblem());
  notice_->setText(text);
  notice_->setVisible(!text.isEmpty());
  // The inset takes no room while the notice is hidden.
  inset_->setContentsMargins(text.isEmpty() ? QMargins() : QMargins(12, 8, 12, 8));
}

// MARK: ContentRoot

ContentRoot::ContentRoot(AppModel& app, SessionContent::OpenSettings openSettings, MainSplitView::Services services,
                         QWidget* parent)
    : QWidget(parent), app_(app), openSettings_(std::move(openSettings)), services_(std::move(services)) {
  setObjectName(QStringLiteral("ContentRoot"));
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);

  group_ = new QWidget(this);
  auto* groupLayout = new QVBoxLayout(group_);
  groupLayout->setContentsMargins(0, 0, 0, 0);
  groupLayout->setSpacing(0);
  auto* screens = new QWidget(group_);
  groupStack_ = new QStackedLayout(screens);
  groupStack_->setContentsMargins(0, 0, 0, 0);
  groupLayout->addWidget(screens, 1);

  checking_ = new QWidget(screens);
  checking_->setObjectName(QStringLiteral("CheckingSession"));
  auto* checkingLayout = new QHBoxLayout(checking_);
  checkingLayout->addStretch(1);
  checkingLayout->addWidget(new kit::ActivityIndicator(20, checking_), 0, Qt::AlignVCenter);
  checkingLayout->addSpacing(8);
  auto* checkingLabel =
      new TalvoLabel(QString::fromUtf8(ContentTexts::checking), TextStyle::body, QFont::Normal, std::nullopt, checking_);
  checkingLayout->addWidget(checkingLabel, 0, Qt::AlignVCenter);
  checkingLayout->addStretch(1);
  groupStack_->addWidget(checking_);

  // The strip spans the bottom edge and takes no room while empty.
  result_ = new HostResultView(app.host(), group_);
  auto* strip = new QHBoxLayout;
  strip->setContentsMargins(12, 0, 12, 0);
  strip->addWidget(result_, 1);
  groupLayout->addLayout(strip);
  stack_->addWidget(group_);

  connect(&app, &AppModel::changed, this, &ContentRoot::refresh);
  connect(&app.setup(), &SetupModel::changed, this, &ContentRoot::refresh);
  refresh();
}

QWidget* ContentRoot::current() const {
  switch (screen_) {
    case Screen::setup:
      return setupView_;
    case Screen::session:
      return sessionView_;
    case Screen::pairing:
      return linkView_;
    case Screen::checking:
      return checking_;
  }
  return nullptr;
}

SessionContent* ContentRoot::sessionContent() const { return sessionView_; }

void ContentRoot::showSettings() {
  // Read when the button is pressed, not when the screen was built. A saved
  // link that does not work is signed in again on the Account tab.
  openSettings_(app_.linkInUse() ? SettingsSheet::Tab::runtime : SettingsSheet::Tab::account);
}

void ContentRoot::refresh() {
  const auto drop = [](auto& view) {
    if (!view) return;
    view->hide();
    view->deleteLater();
    view = nullptr;
  };

  Session* session = app_.session();
  // A session's screen goes with its session, also while the guide covers it:
  // its models are deleted with the session, and nothing may show or refresh it after.
  if (sessionView_ && &sessionView_->session() != session) drop(sessionView_);

  if (app_.setup().isPresented()) {
    screen_ = Screen::setup;
    if (!setupView_) {
      // The link step holds the compact pairing screen.
      SetupViewServices services;
      services.pairing = [this] { return new DesktopLinkView(&app_, [this] { showSettings(); }, true); };
      setupView_ = new SetupView(&app_, &app_.setup(), &app_.claudeAccount(), &app_.host(), [this] { showSettings(); },
                                 std::move(services), this);
      stack_->addWidget(setupView_);
    }
    stack_->setCurrentWidget(setupView_);
    return;
  }
  drop(setupView_);
  stack_->setCurrentWidget(group_);

  if (session) {
    screen_ = Screen::session;
    drop(linkView_);
    if (!sessionView_) {
      sessionView_ = new SessionContent(*session, app_.host(), openSettings_, services_, groupStack_->parentWidget());
      groupStack_->addWidget(sessionView_);
    }
    groupStack_->setCurrentWidget(sessionView_);
    return;
  }
  // Until the link is loaded the window is not shown: it holds the plain progress screen.
  if (app_.isStarted() && !app_.checkingSession()) {
    screen_ = Screen::pairing;
    if (!linkView_) {
      linkView_ = new DesktopLinkView(&app_, [this] { showSettings(); }, false, groupStack_->parentWidget());
      groupStack_->addWidget(linkView_);
    }
    groupStack_->setCurrentWidget(linkView_);
    return;
  }
  screen_ = Screen::checking;
  drop(linkView_);
  groupStack_->setCurrentWidget(checking_);
}

// MARK: ContentView

ContentView::ContentView(AppModel& app, Services services, QWidget* parent)
    : QWidget(parent), app_(app), services_(std::move(services)) {
  setObjectName(QStringLiteral("ContentView"));
  root_ = new ContentRoot(
      app, [this](SettingsSheet::Tab tab) { openSettings(tab); }, services_.split, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(root_);
  connect(&app, &AppModel::changed, this, &ContentView::modelChanged);
}

ContentView::~ContentView() { launch_.next(); }

void ContentView::openSettings(SettingsSheet::Tab tab) {
  if (sheet_) {
    // Another tab asked for while one is open: that presentation ends.
    sheet_->disconnect(this);
    sheet_->close();
    sheet_->deleteLater();
  }
  settingsTab_ = tab;
  AppModel* app = &app_;
  auto unlink = [app]() -> QCoro::Task<void> { return app->unlink(); };
  auto save = [app](Credentials credentials) -> QCoro::Task<void> { return app->update(std::move(credentials)); };
  SettingsSheet::Services sheetServices = services_.settings;
  sheetServices.app = &app_;
  auto* sheet = new SettingsSheet(tab, &app_.host(), &app_.claudeAccount(), app_.credentials(), std::move(unlink),
                                  std::move(save), std::move(sheetServices), this);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet_ = sheet;
  connect(sheet, &QDialog::finished, this, [this, sheet] {
    if (sheet_ == sheet) settingsTab_.reset();
  });
  sheet->open();
}

std::string ContentView::launchKey() const {
  // The launch run waits for the link to be loaded.
  if (!app_.isStarted()) return "unstarted";
  Session* session = app_.session();
  std::string sessionPart = "none";
  if (session) {
    if (seenSession_ != session) {
      seenSession_ = session;
      ++sessionNumber_;
    }
    sessionPart = std::to_string(sessionNumber_);
  }
  return sessionPart + "-" + (app_.checkingSession() ? "true" : "false");
}

QSize ContentView::minimumSizeHint() const { return QWidget::minimumSizeHint().expandedTo(QSize(760, 480)); }

void ContentView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;
  HostManager* host = &app_.host();
  detachAfterLaunch(app_.launchGate(), this, [host] { return host->resolveTools(false); });
  startLaunchTask();
}

void ContentView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (event->spontaneous()) return;
  // The window went away: its launch run ends here and starts over when it returns.
  launch_.next();
  runningKey_.clear();
}

void ContentView::modelChanged() {
  if (!isVisible()) return;
  if (launchKey() != runningKey_) startLaunchTask();
}

void ContentView::startLaunchTask() {
  runningKey_ = launchKey();
  const auto ticket = launch_.next();
  // Without a session the guide decides without a refresh: asked now, so the
  // first frame shows its answer, not the pairing screen it would cover.
  if (app_.isStarted() && !app_.session() && !app_.checkingSession()) {
    app_.setup().autoPresentWithoutSession();
    return;
  }
  kit::detach(this, [this, ticket] { return launch(ticket); });
}

QCoro::Task<void> ContentView::launch(kit::Generation::Ticket ticket) {
  if (!launch_.isCurrent(ticket) || !app_.isStarted() || app_.checkingSession()) co_return;
  const QPointer self(this);
  AppModel* app = &app_;
  if (QPointer<Session> session = app->session()) {
    co_await session->refresh();
    if (!self || !launch_.isCurrent(ticket)) co_return;
  }
  // The session as it is now: one replaced during the refresh is the one asked about.
  co_await app->setup().autoPresent(app->setupSession());
}

}  // namespace talvo::mac
