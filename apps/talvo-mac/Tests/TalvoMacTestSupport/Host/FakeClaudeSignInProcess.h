#pragma once
// A scripted sign-in child for tests: the test writes its output and ends it.
#include <optional>
#include <string>
#include <vector>

#include "TalvoMac/Host/ClaudeSignInProcess.h"
#include "TalvoMac/Host/HostError.h"

namespace talvo::mac {

class FakeClaudeSignInProcess final : public ClaudeSignInProcess {
 public:
  /// start() throws a HostError with this sentence.
  std::optional<std::string> launchFailure;
  /// Every text sent, in order.
  std::vector<std::string> sent;
  int starts = 0;
  int terminations = 0;

  bool isRunning() const override { return running_; }
  void start(Output output, Exit exit) override {
    ++starts;
    if (launchFailure) throw HostError(*launchFailure);
    output_ = std::move(output);
    exit_ = std::move(exit);
    running_ = true;
  }
  void send(const std::string& text) override {
    if (running_) sent.push_back(text);
  }
  /// Counts the request; the child ends only when the test calls finish().
  void terminate() override { ++terminations; }

  void write(const std::string& chunk) {
    if (output_) output_(chunk);
  }
  void finish(std::int32_t status) {
    running_ = false;
    if (exit_) exit_(status);
  }

 private:
  bool running_ = false;
  Output output_;
  Exit exit_;
};

}  // namespace talvo::mac
