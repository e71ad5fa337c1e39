/*
 * Shows whether the command line program is installed and signed in as one set of rows out of
 * four: install, signing in, signed in, signed out. The model's change signal runs update(), which
 * compares a signature of what the rows show with the last one and rebuilds them when it differs.
 * A rebuild replaces rows_ whole, so it also carries over the keyboard focus and the place in
 * Tab's order, then announces how a sign-in or an install ended. The install and sign-in buttons
 * only call the model; the rows follow when it reports a change.
 */
#include "TalvoMac/Setup/ClaudeAccountView.h"

#include <utility>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "TalvoKit/Backend/LocalizedDates.h"
#include "TalvoKit/Cards/DisclosureGroup.h"
#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoMac/Host/ClaudeAccountModel.h"
#include "TalvoMac/Host/ClaudeInstaller.h"
#include "TalvoMac/Platform/BootClock.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMac/Setup/ClaudeAccountRows.h"
#include "TalvoMac/Setup/ClaudeSignInProgress.h"
#include "TalvoMac/Style/FocusChain.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoStyle.h"
#include "TalvoPlatform/Text.h"

namespace talvo::mac {

namespace {

QString accountText(const std::string& value) { return QString::fromStdString(value); }

enum class Expiry { none, expired, soon };

// The edges: a login that ends exactly now is already expired, and one that ends exactly
// expiryWarning from now is not yet soon. Without an expiry date there is nothing to warn about.
Expiry expiryOf(const ClaudeAuthStatus& status, platform::TimePoint now) {
  if (!status.loginExpiresAt) return Expiry::none;
  if (*status.loginExpiresAt <= now) return Expiry::expired;
  if (*status.loginExpiresAt - now < ClaudeAccountView::expiryWarning) return Expiry::soon;
  return Expiry::none;
}

// An unknown plan counts as unpaid, and the comparison ignores case, so "Free" and "free" give the
// same answer.
bool needsPaidPlan(const ClaudeAuthStatus& status) {
  return !status.subscriptionType || platform::toLower(*status.subscriptionType) == "free";
}

QVBoxLayout* rowsLayout(QWidget* rows) { return static_cast<QVBoxLayout*>(rows->layout()); }

}  // namespace

QUrl ClaudeAccountView::upgradeURL() { return ClaudeInstaller::upgradePage(); }

// The first update() is called directly, since the model signals changes only. It is this class's
// own update(), which hides QWidget::update.
ClaudeAccountView::ClaudeAccountView(ClaudeAccountModel& account, Opener& opener,
                                     std::shared_ptr<kit::AsyncClock> clock, const void* hostNews, QWidget* parent)
    : QWidget(parent),
      account_(account),
      opener_(opener),
      clock_(clock ? std::move(clock) : std::shared_ptr<kit::AsyncClock>(BootClock::shared())),
      installVoice_(this, hostNews) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  connect(&account_, &ClaudeAccountModel::changed, this, &ClaudeAccountView::update);
  update();
}

// Earlier tests win. A missing program outranks everything; a sign-in under way outranks the
// signed-in state, so signing in again shows its progress; no status yet reads as signed out.
ClaudeAccountView::RowSet ClaudeAccountView::rowSet() const {
  if (!account_.claudePath()) return RowSet::install;
  if (account_.isSigningIn()) return RowSet::signingIn;
  if (account_.status() && account_.status()->loggedIn) return RowSet::signedIn;
  return RowSet::signedOut;
}

// Collects what decides the content of the rows. Joining with U+001F keeps neighbouring fields
// apart: "ab" and "c" give another signature than "a" and "bc". Anything new that the rows show
// has to be added here, or its change brings no rebuild.
QString ClaudeAccountView::signature() const {
  QStringList parts{QString::number(static_cast<int>(rowSet()))};
  const auto& signIn = account_.signIn();
  switch (rowSet()) {
    case RowSet::install:
      // "\x01" stands for no error, so that an error with an empty text still gives a different
      // signature.
      parts << QString::number(account_.installing()) << accountText(account_.installError().value_or("\x01"));
      break;
    case RowSet::signingIn:
      // The driver's address alone: a new driver means new rows, while phase changes of the same
      // driver are left to ClaudeSignInProgress.
      parts << QString::number(reinterpret_cast<quintptr>(signIn.get()));
      break;
    case RowSet::signedIn: {
      // The expiry class goes in beside the date, so a login that has run out since gets new rows
      // at the next update() although its status is unchanged.
      const ClaudeAuthStatus& status = *account_.status();
      parts << accountText(status.email.value_or("")) << accountText(status.authMethod.value_or(""))
            << accountText(status.planName().value_or("\x01")) << accountText(status.subscriptionType.value_or("\x01"))
            << QString::number(status.loginExpiresAt ? platform::secondsSinceReferenceDate(*status.loginExpiresAt) : 0)
            << QString::number(static_cast<int>(expiryOf(status, clock_->now())));
      // buildSignedInRows shows a failed sign-in too, so the failure belongs in this signature as
      // well.
      [[fallthrough]];
    }
    case RowSet::signedOut:
      if (signIn && signIn->phase().kind == ClaudeSignInDriver::Phase::Kind::failed) {
        parts << accountText(signIn->phase().failure);
      }
      break;
  }
  return parts.join(QChar(0x1F));
}

// rows_ is null on the first call, which therefore builds. The button's state is refreshed each
// time because it also depends on the host, which signature() leaves out.
void ClaudeAccountView::update() {
  const QString current = signature();
  if (rows_ == nullptr || current != signature_) {
    signature_ = current;
    rebuild();
  }
  updateEnabled();
}

// Moves the focus only while it is still where placeKeyboard() put it; once the user has gone
// elsewhere it is left alone.
void ClaudeAccountView::followKeyboard() {
  // The link and the code field come after the rows: the keyboard this view
  // placed moves on to them.
  if (placedFocus_ && placedFocus_->hasFocus() && keyboardStop() != placedFocus_) placeKeyboard();
}

// The order matters: the new rows are built, put in the layout and given the old ones' Tab place
// and focus before the old ones are hidden. The announcements come last because they read the rows
// and notices just built.
void ClaudeAccountView::rebuild() {
  // These point into the rows about to go. Each builder sets only its own again, and the keyboard
  // and announcement code takes a null to mean that the current rows have no such part.
  installButton_ = nullptr;
  rowsButton_ = nullptr;
  accountRow_ = nullptr;
  failureNotice_ = nullptr;
  installingRow_ = nullptr;
  installNotice_ = nullptr;
  signIn_ = nullptr;
  // The keyboard on the rows stays in the block: the button pressed (Sign in…,
  // Cancel) goes with them, and Qt would hand the focus on to the next stop,
  // out of the block.
  const QWidget* focus = QApplication::focusWidget();
  const bool keepKeyboard = rows_ != nullptr && focus != nullptr && rows_->isAncestorOf(focus);
  QPointer<QWidget> old = rows_;
  rows_ = new QWidget(this);
  auto* layout = new QVBoxLayout(rows_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  switch (rowSet()) {
    case RowSet::install:
      buildInstallRows(rows_);
      break;
    case RowSet::signingIn: {
      // Weak, so that the cancel callback does not keep a finished driver alive.
      const std::weak_ptr<ClaudeSignInDriver> driver = account_.signIn();
      signIn_ = new ClaudeSignInProgress(account_.signIn(), [driver] {
        if (const auto waiting = driver.lock()) waiting->cancel();
      }, opener_, nothingOpenedTeller());
      layout->addWidget(signIn_);
      // Lets sayHowItEnded() tell a sign-in watched here from one that was over before these rows
      // existed.
      followed_ = account_.signIn();
      // After the rows' own update, which shows the link and the code field.
      connect(account_.signIn().get(), &ClaudeSignInDriver::changed, signIn_, [this] { followKeyboard(); });
      break;
    }
    case RowSet::signedIn:
      buildSignedInRows(rows_);
      break;
    case RowSet::signedOut:
      buildSignedOutRows(rows_);
      break;
  }
  // Above a link's notice, which outlives the rows.
  static_cast<QVBoxLayout*>(this->layout())->insertWidget(0, rows_);
  // New to the window, the rows would come last in Tab's order: they take the old ones' place.
  if (old != nullptr) takeTabPlace(old, rows_);
  if (keepKeyboard) {
    rows_->show();  // the layout would show it only on a later turn
    placeKeyboard();
  }
  // Only now: hidden with the keyboard on them, they would hand it out of the
  // block for a moment, and a screen reader would read the window anew.
  if (old != nullptr) {
    old->hide();
    // Deferred, since the button whose click led here may be among them and still be emitting its
    // signal.
    old->deleteLater();
  }
  sayHowItEnded();
  sayInstallFailed();
  // Pressed here, Sign in… leaves the keyboard on one control of the rows,
  // which says only its own name: what waits is said too.
  if (keepKeyboard && signIn_) signIn_->sayWhatWaits();
}

// Announces the end of a sign-in once. followed_ is kept while the driver is still running, or has
// signed in but the account row is not there yet, so that a later rebuild can speak. With news at
// hand it is dropped before the voice is asked: what goes unsaid now is not said later.
void ClaudeAccountView::sayHowItEnded() {
  const std::shared_ptr<ClaudeSignInDriver> followed = followed_.lock();
  if (!followed || followed != account_.signIn()) return;
  QString news;
  if (followed->phase().kind == ClaudeSignInDriver::Phase::Kind::signedIn && accountRow_ != nullptr) {
    news = accountRow_->accessibleName();
  } else if (followed->phase().kind == ClaudeSignInDriver::Phase::Kind::failed && failureNotice_ != nullptr) {
    news = failureNotice_->text();
  } else {
    return;
  }
  followed_.reset();
  // Hidden, it says nothing: Settings hides the block while a command waits
  // on the sign-in, and the command's result says how it ended.
  if (voice_.speaks()) kit::announce(this, news);
}

// Rows with the installing line set the flag; the next rows without it clear it, and speak if they
// carry an error notice. An error that was already there when the view opened is thus shown but
// not announced.
void ClaudeAccountView::sayInstallFailed() {
  if (installingRow_ != nullptr) {
    installFollowed_ = true;
    return;
  }
  if (!std::exchange(installFollowed_, false) || installNotice_ == nullptr) return;
  // Where a window says the host's results (Settings), it says this one.
  if (installVoice_.speaks()) kit::announce(this, installNotice_->text());
}

// Names the control that should hold the focus, or null: the installing line, else the rows'
// button, else the code field, link or Cancel of a sign-in. isVisibleTo(this) asks whether a
// control would show along with this view, so the answer holds while the view itself is hidden.
QWidget* ClaudeAccountView::keyboardStop() const {
  // The button greys while it installs: the line saying so holds the keyboard.
  if (installingRow_ != nullptr) return installingRow_;
  if (!signIn_) return rowsButton_;
  QWidget* code = signIn_->codeField();
  if (code->isVisibleTo(this)) return code;
  QWidget* link = signIn_->linkButton();
  if (link != nullptr && link->isVisibleTo(this)) return link;
  return signIn_->cancelButton();
}

// Does nothing when the stop cannot take the focus now. placedFocus_ then keeps its old value, and
// followKeyboard() acts only on a widget recorded here.
void ClaudeAccountView::placeKeyboard() {
  QWidget* stop = keyboardStop();
  if (stop == nullptr || !stop->isVisible() || !stop->isEnabled()) return;
  stop->setFocus(Qt::OtherFocusReason);
  placedFocus_ = stop;
}

// An install under way takes precedence over the last error, so the busy line and the failure
// notice do not stand together.
void ClaudeAccountView::buildInstallRows(QWidget* rows) {
  QVBoxLayout* layout = rowsLayout(rows);
  layout->addWidget(ClaudeAccountRows::labelled(QStringLiteral("Claude Code"), QStringLiteral("Not installed")));
  layout->addWidget(ClaudeAccountRows::callout(
      QStringLiteral("Talvo’s Mac agent runs Claude Code, Anthropic’s agent. Talvo installs it with Anthropic’s "
                     "official installer.")));
  if (account_.installing()) {
    installingRow_ =
        kit::makeTextStop(ClaudeAccountRows::busy(QStringLiteral("Installing Claude Code from Anthropic…")));
    layout->addWidget(installingRow_);
  } else if (account_.installError()) {
    installNotice_ =
        new InlineNotice(QStringLiteral("Claude Code didn’t install. Check your internet connection, then try again."),
                         QStringLiteral("exclamationmark.triangle"));
    // Reached by Tab back from Retry, where the keyboard is left.
    kit::makeTextStop(installNotice_);
    layout->addWidget(installNotice_);
    // The notice above is a fixed sentence; the text of installError() goes here, selectable so
    // that it can be copied.
    auto* disclosure = new kit::DisclosureGroup(QStringLiteral("Details"));
    auto* details = new TalvoLabel(accountText(*account_.installError()), TextStyle::caption, QFont::Normal,
                                   TalvoPalette::Role::text2);
    QFont mono = details->font();
    mono.setFamily(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    details->setFont(mono);
    details->setWordWrap(true);
    details->setTextInteractionFlags(Qt::TextSelectableByMouse);
    details->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    disclosure->addWidget(details);
    layout->addWidget(disclosure);
  }
  const bool retry = account_.installError().has_value();
  installButton_ = new QPushButton(retry ? QStringLiteral("Retry") : QStringLiteral("Install Claude Code"));
  installButton_->setAccessibleName(retry ? QStringLiteral("Retry installing Claude Code")
                                          : QStringLiteral("Install Claude Code"));
  setButtonAppearance(installButton_, true);
  rowsButton_ = installButton_;
  ClaudeAccountModel* account = &account_;
  connect(installButton_, &QPushButton::clicked, this, [this, account] {
    kit::detach(this, [account] { return account->install(); });
  });
  layout->addWidget(ClaudeAccountRows::trailing(installButton_));
}

// Adds nothing unless the model's current driver failed. sayHowItEnded() later takes its words
// from failureNotice_, so what is spoken matches what is shown.
void ClaudeAccountView::addFailureNotice(QWidget* rows) {
  const auto& signIn = account_.signIn();
  if (signIn && signIn->phase().kind == ClaudeSignInDriver::Phase::Kind::failed) {
    failureNotice_ = new InlineNotice(accountText(signIn->phase().failure), QStringLiteral("exclamationmark.triangle"));
    // Reached by Tab back from Sign in…, where the keyboard is left.
    kit::makeTextStop(failureNotice_);
    rowsLayout(rows)->addWidget(failureNotice_);
  }
}

void ClaudeAccountView::buildSignedOutRows(QWidget* rows) {
  QVBoxLayout* layout = rowsLayout(rows);
  layout->addWidget(ClaudeAccountRows::labelled(QStringLiteral("Claude Code"), QStringLiteral("Installed · signed out")));
  layout->addWidget(ClaudeAccountRows::callout(
      QStringLiteral("Talvo’s Mac agent runs Claude Code. Sign in with your Claude account in your browser.")));
  addFailureNotice(rows);
  auto* button = new QPushButton(QStringLiteral("Sign in…"));
  // Where keyboardStop() sends the focus after a rebuild, for instance when a sign-in was
  // cancelled from the keyboard.
  rowsButton_ = button;
  button->setAccessibleName(QStringLiteral("Sign in with your Claude account"));
  setButtonAppearance(button, true);
  connect(button, &QPushButton::clicked, &account_, &ClaudeAccountModel::startSignIn);
  layout->addWidget(ClaudeAccountRows::trailing(button));
}

void ClaudeAccountView::buildSignedInRows(QWidget* rows) {
  QVBoxLayout* layout = rowsLayout(rows);
  const ClaudeAuthStatus& status = *account_.status();
  // Read once, so the expiry class and the relative time in its notice are measured from the same
  // moment.
  const platform::TimePoint now = clock_->now();
  const std::string account = status.email ? *status.email : status.authMethod.value_or("Signed in");
  accountRow_ = ClaudeAccountRows::labelled(QStringLiteral("Claude account"), accountText(account));
  layout->addWidget(accountRow_);
  layout->addWidget(ClaudeAccountRows::labelled(QStringLiteral("Plan"), accountText(status.planName().value_or("No plan"))));
  const QLocale locale = kit::LocalizedDates::userLocale();
  if (status.loginExpiresAt) {
    layout->addWidget(ClaudeAccountRows::labelled(
        QStringLiteral("Sign-in expires"),
        accountText(kit::LocalizedDates::abbreviatedDateShortTime(*status.loginExpiresAt, QTimeZone::systemTimeZone(),
                                                           locale))));
  }
  const Expiry expiry = expiryOf(status, now);
  if (expiry == Expiry::expired) {
    layout->addWidget(
        new InlineNotice(QStringLiteral("Your Claude sign-in has expired. Sign in again so Talvo can keep working."),
                         QStringLiteral("exclamationmark.triangle")));
  } else if (expiry == Expiry::soon) {
    layout->addWidget(new InlineNotice(
        QStringLiteral("Your Claude sign-in expires ") +
            accountText(kit::LocalizedDates::relativeNamed(*status.loginExpiresAt, now, locale)) +
            QStringLiteral(". Sign in again to keep Talvo working."),
        QStringLiteral("clock.badge.exclamationmark")));
  }
  if (needsPaidPlan(status)) {
    layout->addWidget(new InlineNotice(QStringLiteral("Talvo’s Mac agent needs a paid Claude plan."),
                                       QStringLiteral("creditcard")));
    auto* upgrade = ClaudeAccountRows::link(QStringLiteral("Upgrade your Claude plan"), upgradeURL(), opener_,
                                           nothingOpenedTeller());
    layout->addWidget(upgrade, 0, Qt::AlignLeft);
  }
  addFailureNotice(rows);
  auto* button = new QPushButton(QStringLiteral("Sign in again…"));
  rowsButton_ = button;
  button->setAccessibleName(QStringLiteral("Sign in again with your Claude account"));
  // On only once the login has expired; one that merely expires soon gets its notice but leaves
  // this flag off.
  setButtonAppearance(button, expiry == Expiry::expired);
  connect(button, &QPushButton::clicked, &account_, &ClaudeAccountModel::startSignIn);
  layout->addWidget(ClaudeAccountRows::trailing(button));
}

std::function<void(const QString&)> ClaudeAccountView::nothingOpenedTeller() {
  // Each click says its own outcome, under the rows: the notice outlives their rebuilds.
  return nothingOpenedNotice(static_cast<QVBoxLayout*>(layout()), QStringLiteral("NothingOpened"));
}

// Only the install rows have this button. It is off during an install, and also while the host is
// running or resolving.
void ClaudeAccountView::updateEnabled() {
  if (installButton_ == nullptr) return;
  const ClaudeAccountHost& host = account_.host();
  installButton_->setEnabled(!account_.installing() && !host.isRunning() && !host.isResolving());
}

}  // namespace talvo::mac
