/*
 * Runs one-shot timers on Qt's event loop or in virtual time. The manual timer keeps its entries
 * unsorted; advance() repeatedly takes the earliest due one, sets the clock to its deadline and
 * fires it.
 */
#include "TalvoKit/Backend/StreamTimer.h"

#include <algorithm>

#include <QObject>
#include <QTimer>

namespace talvo::kit {

StreamTimer::Instant SystemStreamTimer::now() const { return std::chrono::steady_clock::now(); }

void SystemStreamTimer::singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) {
  QTimer::singleShot(delay, Qt::PreciseTimer, context, std::move(fire));
}

void ManualStreamTimer::singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) {
  // A negative delay counts as zero; even then the timer waits for the next advance().
  entries_.push_back({now_ + std::max(delay, std::chrono::milliseconds(0)), nextOrder_++, context, std::move(fire)});
}

void ManualStreamTimer::advance(std::chrono::milliseconds duration) {
  const Instant target = now_ + duration;
  for (;;) {
    // Callbacks may add timers, so look for the earliest due one afresh each time.
    auto due = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->deadline > target) continue;
      if (due == entries_.end() || it->deadline < due->deadline ||
          (it->deadline == due->deadline && it->order < due->order)) {
        due = it;
      }
    }
    if (due == entries_.end()) break;
    // Taken out before it fires, since a callback that adds a timer may reallocate entries_.
    // Within advance(100), a timer due at 50 that adds one of 30 sees that fire at 80.
    Entry entry = std::move(*due);
    entries_.erase(due);
    now_ = std::max(now_, entry.deadline);
    // An entry whose context is gone is dropped unfired.
    if (entry.context) entry.fire();
  }
  now_ = target;
}

std::vector<std::chrono::milliseconds> ManualStreamTimer::pendingDelays() const {
  std::vector<std::chrono::milliseconds> delays;
  for (const auto& entry : entries_) {
    if (entry.context) delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(entry.deadline - now_));
  }
  std::sort(delays.begin(), delays.end());
  return delays;
}

}  // namespace talvo::kit
