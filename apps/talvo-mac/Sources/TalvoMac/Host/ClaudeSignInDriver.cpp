#include "TalvoMac/Host/ClaudeSignInDriver.h"

#include <algorithm>

#include <QPointer>
#include <QRegularExpression>

#include "TalvoKit/Support/Async.h"
#include "TalvoKit/Support/UserSentence.h"
#include "TalvoPlatform/Text.h"

namespace talvo::mac {

std::shared_ptr<ClaudeSignInDriver> ClaudeSignInDriver::create(std::shared_ptr<ClaudeSignInProcess> process,
                                                               bool alreadySignedIn, StatusQuery status,
                                                               std::shared_ptr<kit::AsyncClock> clock,
                                                               std::chrono::milliseconds pollInterval,
                                                               std::chrono::milliseconds codeFieldDelay) {
  return std::shared_ptr<ClaudeSignInDriver>(new ClaudeSignInDriver(std::move(process), alreadySignedIn,
                                                                    std::move(status), std::move(clock), pollInterval,
                                                                    codeFieldDelay));
}

ClaudeSignInDriver::ClaudeSignInDriver(std::shared_ptr<ClaudeSignInProcess> process, bool alreadySignedIn,
                                       StatusQuery status, std::shared_ptr<kit::AsyncClock> clock,
                                       std::chrono::milliseconds pollInterval, std::chrono::milliseconds codeFieldDelay)
    : process_(std::move(process)),
      alreadySignedIn_(alreadySignedIn),
      status_(std::move(status)),
      clock_(std::move(clock)),
      pollInterval_(pollInterval),
      codeFieldDelay_(codeFieldDelay) {}

void ClaudeSignInDriver::start() {
  const std::weak_ptr<ClaudeSignInDriver> weak = weak_from_this();
  try {
    process_->start(
        [weak](std::string chunk) {
          if (const auto driver = weak.lock()) driver->received(chunk);
        },
        [weak](std::int32_t code) {
          if (const auto driver = weak.lock()) driver->exited(code);
        });
  } catch (...) {
    state_.assign(phase_, Phase::failedWith(startFailureLeadIn + kit::userSentence(std::current_exception())));
    state_.publish();
    return;
  }
  const auto ticket = tasks_.next();
  if (!alreadySignedIn_) kit::detach(this, [this, ticket] { return pollStatus(ticket); });
  kit::detach(this, [this, ticket] { return offerCodeField(ticket); });
}

void ClaudeSignInDriver::submit(const std::string& code) {
  const std::string trimmed = platform::trimWhitespace(code);
  if (trimmed.empty() || !isWaiting()) return;
  codeSentAt_ = transcript_.size();
  state_.assign(codeRejection_, std::string());
  state_.publish();
  process_->send(trimmed + "\n");
}

void ClaudeSignInDriver::cancel() {
  if (!isWaiting()) return;
  auto batch = state_.batch();
  state_.assign(phase_, Phase::cancelled());
  stop();
}

namespace {

const QRegularExpression& terminalControls() {
  static const QRegularExpression controls(QStringLiteral("\x1B\\[[0-9;?]*[A-Za-z]"));
  return controls;
}

/// The program's refusal of a pasted code, from its first word to the end of its line.
std::string codeRejectionIn(std::string_view text) {
  static const QRegularExpression refusal(QStringLiteral("That doesn['\u2019]t look like[^\r\n]*"));
  QString plain = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  plain.remove(terminalControls());
  const QRegularExpressionMatch match = refusal.match(plain);
  return match.hasMatch() ? platform::trimWhitespace(platform::hideURLPasswords(match.captured().toStdString()))
                          : std::string();
}

const QRegularExpression& codePrompt() {
  static const QRegularExpression prompt(QStringLiteral("paste (the |your )?code"),
                                         QRegularExpression::CaseInsensitiveOption);
  return prompt;
}

}  // namespace

std::string ClaudeSignInDriver::failureReason(std::string_view transcript, std::size_t from) {
  static const QRegularExpression lineBreak(QStringLiteral("[\\r\\n]"));
  static const QRegularExpression otherControls(QStringLiteral("[\\x00-\\x08\\x0B-\\x1F\\x7F]"));
  const std::string_view text = transcript.substr(std::min(from, transcript.size()));
  QString plain = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  plain.remove(terminalControls());
  QString reason;
  for (QString line : plain.split(lineBreak)) {
    line.remove(otherControls);
    if (line.contains(QStringLiteral("https://"))) {
      reason.clear();  // the link's line, and what came before it, is no reason
      continue;
    }
    if (const auto prompt = codePrompt().match(line); prompt.hasMatch()) {
      // What follows the prompt on its line is the program's answer.
      const qsizetype end = line.indexOf(QLatin1Char('>'), prompt.capturedEnd());
      line = end < 0 ? QString() : line.mid(end + 1);
      reason.clear();
    }
    if (!line.trimmed().isEmpty()) reason = line;
  }
  // Hidden before the cut, which could leave a password without its URL's start.
  const std::string collapsed = platform::collapseWhitespace(platform::hideURLPasswords(reason.toStdString()));
  if (platform::graphemeCount(collapsed) <= reasonLimit) return collapsed;
  return platform::trimWhitespace(platform::graphemePrefix(collapsed, reasonLimit - 1)) + "\u2026";
}

std::optional<QUrl> ClaudeSignInDriver::firstURL(std::string_view text) {
  const QRegularExpression& controls = terminalControls();
  static const QRegularExpression link(QStringLiteral("https://[^\\s\"'<>]+"),
                                       QRegularExpression::UseUnicodePropertiesOption);
  QString plain = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  plain.remove(controls);
  const QRegularExpressionMatch match = link.match(plain);
  if (!match.hasMatch()) return std::nullopt;
  QString candidate = match.captured();
  const auto isTrimmed = [](QChar c) { return QStringLiteral(".,;:)]").contains(c); };
  while (!candidate.isEmpty() && isTrimmed(candidate.front())) candidate.remove(0, 1);
  while (!candidate.isEmpty() && isTrimmed(candidate.back())) candidate.chop(1);
  const QUrl url(candidate, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return std::nullopt;
  return url;
}

void ClaudeSignInDriver::received(const std::string& chunk) {
  transcript_ += chunk;
  auto batch = state_.batch();
  if (!signInURL_) state_.assign(signInURL_, firstURL(transcript_));
  if (!awaitingCode_ && codePrompt().match(QString::fromStdString(transcript_)).hasMatch()) {
    state_.assign(awaitingCode_, true);
  }
  if (codeSentAt_ && isWaiting()) {
    if (std::string rejection = codeRejectionIn(std::string_view(transcript_).substr(*codeSentAt_)); !rejection.empty())
      state_.assign(codeRejection_, std::move(rejection));
  }
}

void ClaudeSignInDriver::exited(std::int32_t code) {
  if (!isWaiting()) return;
  kit::detach(this, [driver = shared_from_this(), code] { return decideExit(driver, code); });
}

QCoro::Task<void> ClaudeSignInDriver::decideExit(std::shared_ptr<ClaudeSignInDriver> driver, std::int32_t code) {
  const std::optional<ClaudeAuthStatus> status = co_await askStatus(driver->status_);
  driver->concludeExit(code, status);
}

void ClaudeSignInDriver::concludeExit(std::int32_t code, const std::optional<ClaudeAuthStatus>& status) {
  if (!isWaiting()) return;
  const bool loggedIn = status.has_value() && status->loggedIn;
  // Re-signing an account that was already signed in proves nothing by the
  // status alone: only a clean exit counts then.
  if (loggedIn && (code == 0 || !alreadySignedIn_)) {
    succeed(*status);
    return;
  }
  std::string sentence = unfinishedSentence;
  if (code != 0) {
    // The program's reason (a refused code, say) says more than ours.
    sentence = failureReason(transcript_, codeSentAt_.value_or(0));
    if (sentence.empty()) sentence = failedSentence;
  } else if (loggedIn) {
    sentence = failedSentence;
  }
  auto batch = state_.batch();
  state_.assign(phase_, Phase::failedWith(std::move(sentence)));
  stop();
}

void ClaudeSignInDriver::succeed(ClaudeAuthStatus status) {
  {
    auto batch = state_.batch();
    state_.assign(confirmedStatus_, std::optional<ClaudeAuthStatus>(std::move(status)));
    state_.assign(phase_, Phase::signedIn());
    stop();
  }
  if (onSignedIn_) {
    const auto action = onSignedIn_;
    action();
  }
}

void ClaudeSignInDriver::stop() {
  tasks_.next();
  state_.assign(awaitingCode_, false);
  state_.assign(codeRejection_, std::string());
  state_.publish();
  if (process_->isRunning()) process_->terminate();
}

QCoro::Task<std::optional<ClaudeAuthStatus>> ClaudeSignInDriver::askStatus(StatusQuery status) {
  if (!status) co_return std::nullopt;
  try {
    co_return co_await status();
  } catch (...) {
    co_return std::nullopt;
  }
}

QCoro::Task<void> ClaudeSignInDriver::pollStatus(kit::Generation::Ticket ticket) {
  const QPointer self(this);
  for (;;) {
    co_await clock_->sleep(pollInterval_, this, ticket);
    if (!self || !tasks_.isCurrent(ticket) || !isWaiting()) co_return;
    const std::optional<ClaudeAuthStatus> status = co_await askStatus(status_);
    if (!self || !tasks_.isCurrent(ticket)) co_return;
    if (status && status->loggedIn && isWaiting()) {
      succeed(*status);
      co_return;
    }
  }
}

QCoro::Task<void> ClaudeSignInDriver::offerCodeField(kit::Generation::Ticket ticket) {
  const QPointer self(this);
  co_await clock_->sleep(codeFieldDelay_, this, ticket);
  if (!self || !tasks_.isCurrent(ticket)) co_return;
  if (isWaiting() && process_->isRunning()) {
    state_.assign(awaitingCode_, true);
    state_.publish();
  }
}

}  // namespace talvo::mac
