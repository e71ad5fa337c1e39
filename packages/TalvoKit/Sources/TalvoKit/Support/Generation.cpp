/*
 * Decides whether a ticket is still the newest by comparing its number with a counter in shared
 * state. The Generation owns that state; tickets and watches refer to it weakly, so once it is
 * gone a ticket reads as not current.
 */
#include "TalvoKit/Support/Generation.h"

#include <utility>

#include "TalvoKit/Support/GenerationState.h"

namespace talvo::kit {

bool Generation::Ticket::isCurrent() const {
  const auto state = state_.lock();
  return state && state->value == value_;
}

Generation::Watch Generation::Ticket::onEnd(std::function<void()> ended) const {
  const auto state = state_.lock();
  if (!state || state->value != value_) {
    // Runs before onEnd returns, so the caller does not have its Watch yet.
    ended();
    return Watch();
  }
  const std::uint64_t id = state->watch(std::move(ended));
  return Watch(state, id);
}

Generation::Watch::Watch(Watch&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Generation::Watch& Generation::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Generation::Watch::~Watch() { release(); }

void Generation::Watch::release() {
  // Id 0 marks an empty or moved-from watch.
  if (const auto state = state_.lock(); state && id_ != 0) state->unwatch(id_);
  state_.reset();
  id_ = 0;
}

Generation::Generation() : state_(std::make_shared<detail::GenerationState>()) {}

Generation::~Generation() {
  // Raised before waking, so a waker that asks isCurrent() already gets false.
  ++state_->value;
  state_->wakeAll();
}

Generation::Ticket Generation::next() {
  const std::uint64_t value = ++state_->value;
  state_->wakeAll();
  return Ticket(state_, value);
}

Generation::Ticket Generation::current() const { return Ticket(state_, state_->value); }

bool Generation::isCurrent(const Ticket& ticket) const {
  return ticket.state_.lock() == state_ && ticket.value_ == state_->value;
}

}  // namespace talvo::kit
