#pragma once
// Superseded work carries a ticket; a late result whose ticket is no longer
// current is dropped. Sleeps on an AsyncClock that hold a ticket end early
// when their generation moves on.
#include <cstdint>
#include <functional>
#include <memory>

namespace talvo::kit {

namespace detail {
struct GenerationState;
}

class Generation {
 public:
  class Ticket;

  /// A function called when a ticket stops being current; dropping the watch
  /// stops it. Same thread as its generation.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&& other) noexcept;
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    friend class Ticket;
    Watch(std::weak_ptr<detail::GenerationState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    void release();
    std::weak_ptr<detail::GenerationState> state_;
    std::uint64_t id_ = 0;
  };

  class Ticket {
   public:
    /// A ticket of no generation: never current.
    Ticket() = default;
    std::uint64_t value() const { return value_; }
    /// Whether no later ticket was drawn and the generation still exists.
    bool isCurrent() const;
    /// Calls `ended` once when this ticket stops being current: from next()
    /// or the generation's destruction, or at once when it already has.
    [[nodiscard]] Watch onEnd(std::function<void()> ended) const;
    friend bool operator==(const Ticket& a, const Ticket& b) {
      return a.value_ == b.value_ && !a.state_.owner_before(b.state_) && !b.state_.owner_before(a.state_);
    }

   private:
    friend class Generation;
    friend class SleepAwaiter;
    Ticket(std::weak_ptr<detail::GenerationState> state, std::uint64_t value)
        : state_(std::move(state)), value_(value) {}
    std::weak_ptr<detail::GenerationState> state_;
    std::uint64_t value_ = 0;
  };

  Generation();
  /// Supersedes every ticket, as next() does.
  ~Generation();
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;

  /// A new current ticket; every earlier one stops being current and the
  /// sleeps that hold one end early.
  Ticket next();
  Ticket current() const;
  bool isCurrent(const Ticket& ticket) const;

 private:
  std::shared_ptr<detail::GenerationState> state_;
};

}  // namespace talvo::kit
