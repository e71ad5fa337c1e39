#pragma once
// The browser sign-in that a start or restart waits on, where the command's
// progress shows: the command strip, and the new-context sheet, which puts
// the command's own sentence first. It names the context that waits and
// counts down the time left on the host's clock (a screen reader hears the
// minutes, not every second), then offers the sign-in's link, code field and
// Cancel. Hidden while no command waits on a sign-in.
//
// In the active window, with the keyboard on nothing (a form disabled while
// the command runs), the block takes the keyboard: the code field once the
// sign-in asks for a code, the wait line until then.
#include <cstdint>
#include <functional>

#include <QPointer>
#include <QWidget>

namespace talvo::mac {

class ClaudeSignInProgress;
class HostManager;
class TalvoLabel;

class CommandSignInView : public QWidget {
  Q_OBJECT
 public:
  /// `withSentence`: the host's progress sentence heads the block, for a
  /// place that shows no progress line of its own.
  CommandSignInView(HostManager& host, bool withSentence, QWidget* parent = nullptr);

  /// Shows only the sign-in of a command `ours` says is this place's (a
  /// sheet's own start); by default every command's.
  void showOnly(std::function<bool()> ours);

  /// The sign-in's rows while one waits; null otherwise.
  ClaudeSignInProgress* signIn() const;
  /// "talvo waits for this sign-in · 4m 59s left".
  TalvoLabel* waitLine() const { return waitLine_; }

  /// What the wait line shows, and what it says to a screen reader (whole
  /// minutes, rounded up), with `seconds` left.
  static QString shownWait(const QString& context, long long seconds);
  static QString spokenWait(const QString& context, long long seconds);

 private:
  void refresh();
  /// Shows the time left and asks to be called again when it next changes.
  void tick();
  /// Takes the keyboard when the window's focus is on nothing (or still where
  /// this view put it); whether it did.
  bool offerFocus();
  /// Says the command's sentence and the wait line, once per sign-in.
  void sayWhatWaits();

  HostManager& host_;
  std::function<bool()> ours_;
  TalvoLabel* sentence_ = nullptr;
  TalvoLabel* waitLine_;
  QWidget* rows_;
  QPointer<ClaudeSignInProgress> signIn_;
  QPointer<QWidget> placedFocus_;
  /// Moves on with each sign-in, so an older one's tick does nothing.
  std::uint64_t attempt_ = 0;
  long long spokenMinutes_ = -1;
  bool waitSaid_ = false;
};

}  // namespace talvo::mac
