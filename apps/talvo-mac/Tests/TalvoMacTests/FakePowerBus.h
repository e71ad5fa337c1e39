#pragma once
// The idle-sleep inhibitor's system side for tests: always on mains power;
// each inhibitor is a pipe whose read end it keeps until it goes.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "TalvoHostRuntime/System/RuntimePowerAssertion.h"

namespace talvo::mac::testing {

class FakePowerBus final : public runtime::RuntimePowerBus {
 public:
  ~FakePowerBus() override {
    for (int fd : readEnds_) ::close(fd);
  }
  std::optional<std::string> powerSourceType() override { return std::string(runtime::RuntimePowerAssertion::acPower); }
  int inhibitIdleSleep(const std::string&, const std::string&) override {
    std::lock_guard lock(mutex_);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    readEnds_.push_back(ends[0]);
    return ends[1];
  }
  std::unique_ptr<runtime::RuntimePowerHold> inhibitDesktopSuspend(const std::string&) override { return nullptr; }
  void watchPowerSource(const std::function<void()>&, std::stop_token) override {}

 private:
  std::mutex mutex_;
  std::vector<int> readEnds_;
};

}  // namespace talvo::mac::testing
