#include "TalvoKit/Support/Generation.h"

#include "TalvoKit/Support/GenerationState.h"

namespace talvo::kit {

bool Generation::Ticket::isCurrent() const {
  const auto state = state_.lock();
  return state && state->value == value_;
}

Generation::Generation() : state_(std::make_shared<detail::GenerationState>()) {}

Generation::~Generation() {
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
