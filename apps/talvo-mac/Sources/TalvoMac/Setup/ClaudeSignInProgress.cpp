#include "TalvoMac/Setup/ClaudeSignInProgress.h"

#include <utility>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoMac/Host/ClaudeSignInDriver.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMac/Setup/ClaudeAccountRows.h"
#include "TalvoMac/Style/FocusChain.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoStyle.h"
#include "TalvoPlatform/Text.h"

namespace talvo::mac {

namespace {

/// The code field keeps its Return: the code is sent from here, and a dialog
/// around the block (Settings) would otherwise press its own default button
/// with it, closing over the sign-in's answer.
class CodeField final : public QLineEdit {
 protected:
  void keyPressEvent(QKeyEvent* event) override {
    QLineEdit::keyPressEvent(event);
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) event->accept();
  }
};

}  // namespace

ClaudeSignInProgress::ClaudeSignInProgress(std::shared_ptr<ClaudeSignInDriver> driver, std::function<void()> cancel,
                                           Opener& opener, std::function<void(const QString&)> nothingOpened,
                                           bool waitLine, QWidget* parent)
    : QWidget(parent),
      driver_(std::move(driver)),
      cancel_(std::move(cancel)),
      opener_(opener),
      nothingOpened_(std::move(nothingOpened)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  if (waitLine) {
    waitText_ = QStringLiteral("Finish signing in with your Claude account in your browser.");
    layout->addWidget(ClaudeAccountRows::busy(waitText_));
  }

  linkRow_ = new QWidget;
  auto* linkLayout = new QVBoxLayout(linkRow_);
  linkLayout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(linkRow_);

  codeRows_ = new QWidget;
  auto* codeLayout = new QVBoxLayout(codeRows_);
  codeLayout->setContentsMargins(0, 0, 0, 0);
  codeLayout->setSpacing(4);
  auto* field = new QWidget;
  auto* fieldLayout = new QHBoxLayout(field);
  fieldLayout->setContentsMargins(0, 0, 0, 0);
  const QString hintText = QStringLiteral("If the page shows a code, paste it here.");
  code_ = new CodeField;
  code_->setPlaceholderText(QStringLiteral("Code from the sign-in page"));
  code_->setAccessibleName(QStringLiteral("Code from the sign-in page"));
  // What the line under it says, for whoever arrives on the field by the keyboard.
  code_->setAccessibleDescription(hintText);
  code_->setMinimumWidth(180);
  fieldLayout->addStretch(1);
  fieldLayout->addWidget(code_, 2);
  continue_ = new QPushButton(QStringLiteral("Continue"));
  setButtonAppearance(continue_, true);
  continue_->setAccessibleName(QStringLiteral("Send the sign-in code to Claude Code"));
  fieldLayout->addWidget(continue_);
  fieldLayout->addStretch(1);
  codeLayout->addWidget(field);
  auto* hint = new TalvoLabel(hintText, TextStyle::caption, QFont::Normal, TalvoPalette::Role::text2);
  hint->setAlignment(Qt::AlignHCenter);
  hint->setWordWrap(true);
  codeLayout->addWidget(hint);
  layout->addWidget(codeRows_);

  cancelButton_ = new QPushButton(QStringLiteral("Cancel"));
  setButtonAppearance(cancelButton_, false);
  cancelButton_->setAccessibleName(QStringLiteral("Cancel Claude sign-in"));
  layout->addWidget(ClaudeAccountRows::trailing(cancelButton_));

  // Return submits whatever is typed (the driver drops a blank code); the
  // button only a code that is not blank.
  connect(code_, &QLineEdit::returnPressed, this, &ClaudeSignInProgress::submitCode);
  connect(continue_, &QPushButton::clicked, this, &ClaudeSignInProgress::submitCode);
  connect(code_, &QLineEdit::textChanged, this, [this](const QString& text) {
    continue_->setEnabled(!platform::trimWhitespace(text.toStdString()).empty());
  });
  continue_->setEnabled(false);
  connect(cancelButton_, &QPushButton::clicked, this, [this] {
    if (cancel_) cancel_();
  });
  connect(driver_.get(), &ClaudeSignInDriver::changed, this, &ClaudeSignInProgress::update);
  update();
}

void ClaudeSignInProgress::update() {
  bool rowsAdded = false;
  // The link row is rebuilt only when the link first appears; it never changes after.
  if (driver_->signInURL() && linkRow_->layout()->count() == 0) {
    link_ = ClaudeAccountRows::link(QStringLiteral("Open sign-in page"), *driver_->signInURL(), opener_,
                                    nothingOpened_);
    linkRow_->layout()->addWidget(ClaudeAccountRows::labelledLink(QStringLiteral("Browser didn’t open?"), link_));
    rowsAdded = true;
  }
  linkRow_->setVisible(driver_->signInURL().has_value());
  codeRows_->setVisible(driver_->awaitingCode());
  const QString rejection = QString::fromStdString(driver_->codeRejection());
  const bool refused = !rejection.isEmpty() && (!rejection_ || rejection_->text() != rejection);
  if (rejection.isEmpty()) {
    delete rejection_.data();
  } else if (!rejection_) {
    rejection_ = new InlineNotice(rejection);
    // Reached by Tab from the field it concerns.
    kit::makeTextStop(rejection_);
    // Under the field, above the hint.
    static_cast<QVBoxLayout*>(codeRows_->layout())->insertWidget(1, rejection_);
    rejection_->show();  // the layout would show it only on a later turn
    rowsAdded = true;
  } else if (rejection_->text() != rejection) {
    rejection_->setText(rejection);
  }
  // Rows that come late join Tab's order where they show.
  if (rowsAdded) followLayoutOrder(this);
  if (refused) {
    // The code was not taken: it comes back to be mended, unless another is typed already.
    if (code_->text().isEmpty() && !sent_.isEmpty()) code_->setText(sent_);
    if (voice_.speaks()) kit::announce(this, rejection);
  }
}

void ClaudeSignInProgress::sayWhatWaits() {
  if (waitText_.isEmpty() || !voice_.speaks() || std::exchange(waitSaid_, true)) return;
  kit::announce(this, waitText_);
}

void ClaudeSignInProgress::submitCode() {
  if (!platform::trimWhitespace(code_->text().toStdString()).empty()) sent_ = code_->text();
  driver_->submit(code_->text().toStdString());
  code_->clear();
}

}  // namespace talvo::mac
