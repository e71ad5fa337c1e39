#pragma once
// The assign / publish pattern of the models: setters record whether anything
// changed and publish() announces it once, so a batch of assignments gives
// exactly one changed().
#include <functional>
#include <utility>

namespace talvo::kit {

class ModelState {
 public:
  /// `announce` emits the model's changed() signal.
  explicit ModelState(std::function<void()> announce) : announce_(std::move(announce)) {}
  ModelState(const ModelState&) = delete;
  ModelState& operator=(const ModelState&) = delete;

  /// Stores the value when it differs; returns whether it did.
  template <class T, class U>
  bool assign(T& field, U&& value) {
    if (field == value) return false;
    field = std::forward<U>(value);
    dirty_ = true;
    return true;
  }
  /// For changes that assign() cannot see (an element edited in place).
  void markChanged() { dirty_ = true; }
  bool hasChanges() const { return dirty_; }

  /// Announces the changes made since the last announcement, if any; inside
  /// a batch it waits for the batch's end.
  void publish() {
    if (batchDepth_ > 0 || !dirty_) return;
    dirty_ = false;
    announce_();
  }

  /// Defers publish() until the outermost batch ends, which then publishes.
  /// Scope it to synchronous code: a batch held across a co_await holds back
  /// everything announced meanwhile.
  class [[nodiscard]] Batch {
   public:
    explicit Batch(ModelState& state) : state_(&state) { ++state_->batchDepth_; }
    ~Batch() {
      if (--state_->batchDepth_ == 0) state_->publish();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    ModelState* state_;
  };
  Batch batch() { return Batch(*this); }

 private:
  std::function<void()> announce_;
  bool dirty_ = false;
  int batchDepth_ = 0;
};

}  // namespace talvo::kit
