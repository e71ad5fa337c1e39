/*
 * Stateless helpers for the voice tests: one waits on the event loop, the other damages a clip.
 */
#include "Voice/VoiceTestSupport.h"

#include "KitTestSupport.h"

namespace talvo::mac::testing {

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return kit::testing::waitUntil(done, limit);
}

QByteArray brokenInTheMiddle(QByteArray clip) {
  // Of 9000 bytes, 3000 to 3599 are zeroed. The clip is a copy, so the caller's stays whole.
  const qsizetype from = clip.size() / 3;
  for (qsizetype i = from; i < from + 600 && i < clip.size(); ++i) clip[i] = '\0';
  return clip;
}

}  // namespace talvo::mac::testing
