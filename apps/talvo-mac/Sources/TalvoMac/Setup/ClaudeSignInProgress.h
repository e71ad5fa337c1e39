#pragma once
// What the Claude Code account block shows while a browser sign-in waits:
// the wait, the sign-in link, the code field when the page may show a code
// (with the program's refusal of the last code), and Cancel. The typed code,
// and the last one sent until it is taken or refused, are its only state.
#include <functional>
#include <memory>

#include <QPointer>
#include <QWidget>

#include "TalvoMac/Style/SharedSpeaker.h"

class QLineEdit;
class QPushButton;

namespace talvo::mac {

class ClaudeSignInDriver;
class InlineNotice;
class Opener;

class ClaudeSignInProgress : public QWidget {
  Q_OBJECT

 public:
  /// `nothingOpened` is told of the sign-in page as ClaudeAccountRows::link
  /// tells. Without `waitLine` the rows begin at the link: the embedding says
  /// what waits in its own words.
  ClaudeSignInProgress(std::shared_ptr<ClaudeSignInDriver> driver, std::function<void()> cancel, Opener& opener,
                       std::function<void(const QString&)> nothingOpened, bool waitLine = true,
                       QWidget* parent = nullptr);

  const std::shared_ptr<ClaudeSignInDriver>& driver() const { return driver_; }
  QLineEdit* codeField() const { return code_; }
  QPushButton* cancelButton() const { return cancelButton_; }
  /// "Open sign-in page", once the sign-in has shown its link; null before.
  QPushButton* linkButton() const { return link_; }

  /// Says what waits (the wait line), once: for the keyboard arriving in the
  /// rows, where it hears only the control it lands on. Nothing without a wait line.
  void sayWhatWaits();

 private:
  void update();
  void submitCode();

  std::shared_ptr<ClaudeSignInDriver> driver_;
  std::function<void()> cancel_;
  Opener& opener_;
  std::function<void(const QString&)> nothingOpened_;
  /// The wait line's text; empty without one.
  QString waitText_;
  bool waitSaid_ = false;
  QWidget* linkRow_;
  QWidget* codeRows_;
  /// The program's refusal of the last code, under the field, while there is one.
  QPointer<InlineNotice> rejection_;
  QLineEdit* code_;
  /// The last code sent, given back to the field if the program refuses it.
  QString sent_;
  // The same sign-in shows in several places (a sheet and the window's strip): its news is said once.
  SharedSpeaker voice_{this, driver_.get()};
  QPushButton* continue_;
  QPushButton* cancelButton_;
  QPushButton* link_ = nullptr;
};

}  // namespace talvo::mac
