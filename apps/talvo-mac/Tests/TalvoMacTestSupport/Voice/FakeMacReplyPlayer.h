#pragma once
// Stands in for the reply player where tests drive the voice controller: it
// records what it was given and the test ends each reply.
#include <exception>
#include <utility>
#include <vector>

#include "TalvoMac/Voice/MacPlaying.h"

namespace talvo::mac {

class FakeMacReplyPlayer : public MacPlaying {
 public:
  /// Thrown by play() when set; the clip is then not recorded.
  std::exception_ptr playError;
  std::vector<QByteArray> played;
  int stopCount = 0;

  bool playing() const { return static_cast<bool>(completion_); }
  /// Ends the current reply as the live player would; nothing when none plays.
  void finish(bool success) {
    auto completion = std::exchange(completion_, nullptr);
    if (completion) completion(success);
  }

  QCoro::Task<void> play(QByteArray audio, std::function<void(bool)> completion) override {
    completion_ = nullptr;
    if (playError) std::rethrow_exception(playError);
    played.push_back(std::move(audio));
    completion_ = std::move(completion);
    co_return;
  }
  void stop() override {
    ++stopCount;
    completion_ = nullptr;
  }

 private:
  std::function<void(bool)> completion_;
};

}  // namespace talvo::mac
