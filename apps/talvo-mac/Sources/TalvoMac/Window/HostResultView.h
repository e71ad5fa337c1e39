#pragma once
// The host result strip: a progress line while a context command or the tool
// search runs (with the Claude sign-in a start waits on: its link and code
// field), then the command's output or error with a dismiss button. Every
// strip over one HostManager shows the same result; dismissing clears it in
// all of them. Hidden while there is nothing to show.
#include <QWidget>

#include "TalvoMac/Style/SharedSpeaker.h"

class QLabel;
class QScrollArea;
class QToolButton;

namespace talvo::kit {
class ActivityIndicator;
}

namespace talvo::mac {

class ClaudeSignInProgress;
class CommandSignInView;
class HostManager;
class SymbolView;
class TalvoLabel;

class HostResultView : public QWidget {
  Q_OBJECT
 public:
  enum class Shown { nothing, progress, result };

  explicit HostResultView(HostManager& host, QWidget* parent = nullptr);

  Shown shown() const { return shown_; }
  QString progressText() const;
  QString message() const;
  QString symbol() const;
  QToolButton* dismissButton() const { return dismiss_; }
  QScrollArea* messageArea() const { return scroll_; }
  /// The sign-in the running start waits on, while it waits.
  ClaudeSignInProgress* signIn() const;

 private:
  void refresh();

  HostManager& host_;
  Shown shown_ = Shown::nothing;
  QWidget* progressRow_;
  TalvoLabel* progressLabel_;
  CommandSignInView* signIn_;
  QWidget* resultRow_;
  SymbolView* symbol_;
  QScrollArea* scroll_;
  QLabel* message_;
  QToolButton* dismiss_;
  // Strips in two windows (the main one and the tray panel's) say a result once.
  SharedSpeaker voice_{this, &host_};
};

}  // namespace talvo::mac
