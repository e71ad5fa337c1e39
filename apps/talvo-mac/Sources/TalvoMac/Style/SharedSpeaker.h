#pragma once
// News that several views show at once (the main window's and the tray
// panel's voice controls, their command strips) is said once: by the view in
// the window the user is in, else by the first one shown.
#include <QPointer>
#include <QWidget>

namespace talvo::mac {

class SharedSpeaker {
 public:
  /// `speaker` shows the news of `source`; without a source it speaks alone.
  SharedSpeaker(QWidget* speaker, const void* source);
  ~SharedSpeaker();
  SharedSpeaker(const SharedSpeaker&) = delete;
  SharedSpeaker& operator=(const SharedSpeaker&) = delete;

  /// Whether the speaker says the source's news now: it is shown, and no other
  /// shown speaker of the source comes before it (one in the active window
  /// before one elsewhere, then the first made).
  bool speaks() const;

 private:
  QPointer<QWidget> speaker_;
  const void* source_;
};

}  // namespace talvo::mac
