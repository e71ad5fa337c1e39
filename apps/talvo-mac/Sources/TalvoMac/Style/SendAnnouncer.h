#pragma once
// What a screen reader hears of a sender's turn beyond what it shows: that a
// turn in flight for long is still under way, a failure as it appears, and,
// when a failure goes because its turn showed up after all, the failure taken
// back and that the turn was sent after all. Typed and spoken turns alike.
#include <memory>
#include <optional>

#include <QString>

#include "TalvoMac/Style/SharedSpeaker.h"

class QWidget;

namespace talvo::mac {

class SendAnnouncer {
 public:
  /// What the sender shows now, each as the words to say.
  struct News {
    /// While its turn has been in flight for long ("Still sending to …").
    std::optional<QString> slow;
    /// While its send has failed.
    std::optional<QString> failure;
    /// Said when a failure goes: its turn was delivered after all. None when
    /// the failure went otherwise (a new send took its place).
    std::optional<QString> afterAll;
  };

  /// Speaks in `speaker`'s window while `speaker` is shown: a failure already
  /// there when the speaker is built is not news. Announcers of one `source`
  /// (views of the same sender in several windows) say its news once.
  explicit SendAnnouncer(QWidget* speaker, const void* source = nullptr);

  /// Says what is news since the last update.
  void update(News news);

 private:
  QWidget* speaker_;
  SharedSpeaker voice_;
  // What the last update showed; a slow notice checks it when it is due.
  std::shared_ptr<News> shown_;
};

}  // namespace talvo::mac
