#include "TalvoMac/Window/CommandSignInView.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <QApplication>
#include <QLineEdit>
#include <QVBoxLayout>

#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoKit/Support/DurationText.h"
#include "TalvoMac/Host/ClaudeSignInDriver.h"
#include "TalvoMac/Host/HostManager.h"
#include "TalvoMac/Setup/ClaudeSignInProgress.h"
#include "TalvoMac/Style/FocusChain.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Style/TalvoLabel.h"

namespace talvo::mac {

namespace {

QString waitText(const std::string& value) { return QString::fromStdString(value); }

long long minutesRoundedUp(long long seconds) { return std::max(1LL, (seconds + 59) / 60); }

}  // namespace

QString CommandSignInView::shownWait(const QString& context, long long seconds) {
  return context + QStringLiteral(" waits for this sign-in \u00B7 ") + kit::shortDuration(seconds) +
         QStringLiteral(" left");
}

QString CommandSignInView::spokenWait(const QString& context, long long seconds) {
  const long long minutes = minutesRoundedUp(seconds);
  return context + QStringLiteral(" waits for this sign-in, ") +
         (minutes == 1 ? QStringLiteral("1 minute") : QStringLiteral("%1 minutes").arg(minutes)) +
         QStringLiteral(" left");
}

CommandSignInView::CommandSignInView(HostManager& host, bool withSentence, QWidget* parent)
    : QWidget(parent), host_(host) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  if (withSentence) {
    sentence_ = new TalvoLabel(TextStyle::callout);
    sentence_->setWordWrap(true);
    layout->addWidget(sentence_);
  }
  waitLine_ = new TalvoLabel(TextStyle::caption, QFont::Normal, TalvoPalette::Role::text2);
  waitLine_->setWordWrap(true);
  // A stop of its own, with the ring the other texts made stops show: the
  // keyboard (and a screen reader with it) can rest on it before the code
  // field is offered.
  kit::makeTextStop(waitLine_);
  layout->addWidget(waitLine_);
  rows_ = new QWidget;
  auto* rows = new QVBoxLayout(rows_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(8);
  layout->addWidget(rows_);

  connect(&host_, &HostManager::changed, this, &CommandSignInView::refresh);
  refresh();
}

ClaudeSignInProgress* CommandSignInView::signIn() const { return signIn_; }

void CommandSignInView::showOnly(std::function<bool()> ours) {
  ours_ = std::move(ours);
  refresh();
}

void CommandSignInView::refresh() {
  const std::shared_ptr<ClaudeSignInDriver>& driver = host_.claudeSignIn();
  const bool waiting = host_.waitsOnClaudeSignIn() && (!ours_ || ours_());
  if (signIn_ && (!waiting || signIn_->driver() != driver)) {
    // This may run inside the Cancel click of the rows it removes.
    ClaudeSignInProgress* old = signIn_;
    signIn_ = nullptr;
    ++attempt_;
    old->hide();
    old->deleteLater();
  }
  auto* stack = static_cast<QVBoxLayout*>(rows_->layout());
  const auto tell = nothingOpenedNotice(stack, QStringLiteral("NothingOpened"));
  const bool fresh = waiting && !signIn_;
  if (fresh) {
    const std::weak_ptr<ClaudeSignInDriver> weak = driver;
    signIn_ = new ClaudeSignInProgress(
        driver,
        [weak] {
          if (const auto attempt = weak.lock()) attempt->cancel();
        },
        host_.opener(), tell, false);
    stack->insertWidget(0, signIn_);
    signIn_->show();
    // New to the window, the rows joined Tab's order at its end: they go under the wait line, as shown.
    followLayoutOrder(this);
    ++attempt_;
    spokenMinutes_ = -1;
    waitSaid_ = false;
    // After the rows' own update: the code field may just have come.
    connect(driver.get(), &ClaudeSignInDriver::changed, signIn_, [this] { offerFocus(); });
  }
  // The next attempt starts without this one's notice.
  if (!waiting) tell(QString());
  if (sentence_) sentence_->setText(host_.lastOutput() ? waitText(*host_.lastOutput()) : QString());
  waitLine_->setAccessibleDescription(host_.lastOutput() ? waitText(*host_.lastOutput()) : QString());
  setVisible(waiting);
  if (!fresh) return;
  tick();
  // Once the layouts that show the rows have run: the window may take the
  // keyboard to them, else a screen reader hears what waits.
  QMetaObject::invokeMethod(
      this,
      [this, attempt = attempt_] {
        if (attempt != attempt_ || !signIn_ || offerFocus() || !isVisible() || !window()->isActiveWindow()) return;
        sayWhatWaits();
      },
      Qt::QueuedConnection);
}

void CommandSignInView::sayWhatWaits() {
  if (std::exchange(waitSaid_, true)) return;
  const QString sentence = waitLine_->accessibleDescription();
  kit::announce(this, (sentence.isEmpty() ? QString() : sentence + QLatin1Char(' ')) + waitLine_->accessibleName());
}

void CommandSignInView::tick() {
  if (!signIn_) return;
  const auto left = host_.claudeSignInDeadline() - host_.clock().monotonicNow();
  const long long seconds = std::max(0LL, static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(left).count()));
  const QString context = waitText(host_.claudeSignInContext());
  waitLine_->setText(shownWait(context, seconds));
  const long long minutes = minutesRoundedUp(seconds);
  if (minutes != spokenMinutes_) {
    const bool lastMinute = minutes == 1 && spokenMinutes_ > 1;
    spokenMinutes_ = minutes;
    // Said anew under the keyboard; the last minute is news wherever the user is.
    kit::setSpokenName(waitLine_, spokenWait(context, seconds));
    if (lastMinute && !waitLine_->hasFocus() && isVisible() && window()->isActiveWindow()) {
      kit::announce(this, waitLine_->accessibleName());
    }
  }
  if (seconds == 0) return;
  const auto next = std::chrono::ceil<std::chrono::milliseconds>(left - std::chrono::seconds(seconds - 1));
  host_.clock().singleShot(next, this, [this, attempt = attempt_] {
    if (attempt == attempt_) tick();
  });
}

bool CommandSignInView::offerFocus() {
  if (!signIn_ || !isVisible() || !window()->isActiveWindow()) return false;
  QWidget* focus = QApplication::focusWidget();
  const bool free = focus == nullptr || !focus->isEnabled() || !focus->isVisible() || focus == placedFocus_;
  if (!free) return false;
  QWidget* target = signIn_->driver()->awaitingCode() ? static_cast<QWidget*>(signIn_->codeField()) : waitLine_;
  if (!target->isVisible()) return false;
  if (focus != target) {
    target->setFocus(Qt::OtherFocusReason);
    // Where the keyboard lands says only its own name: what waits is said
    // too, the first time (whole: the code field soon takes the keyboard
    // from the wait line, cutting it short).
    sayWhatWaits();
  }
  placedFocus_ = target;
  return true;
}

}  // namespace talvo::mac
