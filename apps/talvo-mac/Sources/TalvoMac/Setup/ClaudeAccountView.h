#pragma once
// The Claude Code block of the settings and the setup guide: install rows,
// the waiting sign-in, the signed-in account with its plan and expiry, or
// the signed-out rows. Everything shown comes from the account model.
#include <functional>
#include <memory>

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/Style/SharedSpeaker.h"

class QPushButton;

namespace talvo::mac {

class ClaudeAccountModel;
class ClaudeSignInDriver;
class ClaudeSignInProgress;
class InlineNotice;
class Opener;

class ClaudeAccountView : public QWidget {
  Q_OBJECT

 public:
  /// Claude's plan upgrade page (a build setting).
  static QUrl upgradeURL();
  /// Less than this before the expiry, the view asks to sign in again.
  static constexpr std::chrono::seconds expiryWarning{259'200};

  /// `clock` gives the current time when rows are built (BootClock by default).
  /// `hostNews` is the host model whose results a window may say already
  /// (Settings): an installation's failure, the host's too, is said once.
  ClaudeAccountView(ClaudeAccountModel& account, Opener& opener, std::shared_ptr<kit::AsyncClock> clock = {},
                    const void* hostNews = nullptr, QWidget* parent = nullptr);

 private:
  enum class RowSet { install, signingIn, signedIn, signedOut };
  RowSet rowSet() const;
  /// What the current rows show; rows are rebuilt only when it changes, so a
  /// typed code and an open "Details" survive unrelated updates.
  QString signature() const;
  void update();
  void rebuild();
  void buildInstallRows(QWidget* rows);
  void buildSignedOutRows(QWidget* rows);
  void buildSignedInRows(QWidget* rows);
  void addFailureNotice(QWidget* rows);
  /// Says how a sign-in shown waiting here ended, once its rows show it: the
  /// account it signed in to, or its failure with the reason.
  void sayHowItEnded();
  /// Says an installation shown running here failed, once its rows show it.
  void sayInstallFailed();
  void updateEnabled();
  /// Where the keyboard goes in the rows: the sign-in's code field once it
  /// asks for a code, else its link, else its Cancel; the rows' button.
  QWidget* keyboardStop() const;
  /// Puts the keyboard on keyboardStop() and remembers that it did.
  void placeKeyboard();
  /// Moves the keyboard it placed on when a better stop has come.
  void followKeyboard();
  /// Shows what a link's click tells in the notice under the rows.
  std::function<void(const QString&)> nothingOpenedTeller();

  ClaudeAccountModel& account_;
  Opener& opener_;
  std::shared_ptr<kit::AsyncClock> clock_;
  QWidget* rows_ = nullptr;
  /// Under the rows, through rebuilds: what no program opened, while there is one.
  QPushButton* installButton_ = nullptr;
  /// The rows' own button (install, sign in, sign in again); null in the sign-in's rows.
  QPushButton* rowsButton_ = nullptr;
  QPointer<ClaudeSignInProgress> signIn_;
  /// The sign-in these rows last showed waiting: how it ends is news here.
  std::weak_ptr<ClaudeSignInDriver> followed_;
  /// "Claude account, …" of the signed-in rows; null in the other rows.
  QWidget* accountRow_ = nullptr;
  /// The failed sign-in's sentence; null while the rows show none.
  InlineNotice* failureNotice_ = nullptr;
  /// "Installing Claude Code from Anthropic…" and "Claude Code didn’t
  /// install. …" while the rows show them; null otherwise.
  QWidget* installingRow_ = nullptr;
  InlineNotice* installNotice_ = nullptr;
  /// The rows last showed an installation running: how it ends is news here.
  bool installFollowed_ = false;
  // The setup guide and Settings may both show the block: its news is said once.
  SharedSpeaker voice_{this, &account_};
  SharedSpeaker installVoice_;
  /// Where placeKeyboard() last put the keyboard.
  QPointer<QWidget> placedFocus_;
  QString signature_;
};

}  // namespace talvo::mac
