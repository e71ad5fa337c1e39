#pragma once
// Helpers of the voice device tests.
#include <chrono>
#include <functional>

#include <QByteArray>
#include <QTimer>

namespace talvo::mac::testing {

/// Runs the event loop until `done` holds; false when `limit` passed first
/// (a hang guard only: a loaded machine answers late).
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::minutes(2));

/// A 2 ms timer on the GUI thread: beats counted while a call was outstanding
/// show that the call left the thread free.
class GuiBeat {
 public:
  GuiBeat() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { ++beats_; });
    timer_.start(2);
  }
  int beats() const { return beats_; }

 private:
  QTimer timer_;
  int beats_ = 0;
};

/// The clip with a stretch of its middle zeroed: it opens and decodes, up to there.
QByteArray brokenInTheMiddle(QByteArray clip);

}  // namespace talvo::mac::testing
