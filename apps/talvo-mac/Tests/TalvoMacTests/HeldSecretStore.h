#pragma once
// A keyring that holds every call until the test lets it answer: a locked
// keyring showing its prompt, or one that hangs.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "TalvoMac/Platform/SecretStore.h"

namespace talvo::mac::testing {

class HeldSecretStore final : public SecretStore {
 public:
  explicit HeldSecretStore(std::shared_ptr<SecretStore> inner) : inner_(std::move(inner)) {}

  SecretResult read(const QString& service, const QString& account) override {
    hold();
    return inner_->read(service, account);
  }
  SecretResult update(const QString& service, const QString& account, const QByteArray& value) override {
    hold();
    return inner_->update(service, account, value);
  }
  SecretResult add(const QString& service, const QString& account, const QByteArray& value) override {
    hold();
    return inner_->add(service, account, value);
  }

  /// How many calls wait for an answer now.
  int waiting() const {
    const std::lock_guard lock(mutex_);
    return waiting_;
  }
  /// Every call waiting or still to come answers.
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void hold() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // Bounded, so that a caller on the GUI thread fails its test instead of hanging it.
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
    --waiting_;
  }

  std::shared_ptr<SecretStore> inner_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool released_ = false;
};

}  // namespace talvo::mac::testing
