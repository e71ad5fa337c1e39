#pragma once
// Shared state behind a Generation, its tickets and the sleeps they end.
#include <cstdint>
#include <functional>
#include <map>

namespace talvo::kit::detail {

struct GenerationState {
  std::uint64_t value = 0;
  std::uint64_t nextWaker = 0;
  std::map<std::uint64_t, std::function<void()>> wakers;

  std::uint64_t watch(std::function<void()> wake) {
    const std::uint64_t id = ++nextWaker;
    wakers.emplace(id, std::move(wake));
    return id;
  }
  void unwatch(std::uint64_t id) { wakers.erase(id); }
  void wakeAll() {
    // A waker may watch or unwatch again: call a detached list.
    auto pending = std::move(wakers);
    wakers.clear();
    for (auto& [id, wake] : pending) wake();
  }
};

}  // namespace talvo::kit::detail
