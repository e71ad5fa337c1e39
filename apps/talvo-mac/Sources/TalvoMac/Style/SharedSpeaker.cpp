/*
 * Decides which of several widgets sharing a source speaks, using one process-wide list that
 * constructors append to and destructors remove from. The choice is made afresh on each call, so
 * it follows windows as they are shown or activated.
 */
#include "TalvoMac/Style/SharedSpeaker.h"

#include <algorithm>
#include <vector>

namespace talvo::mac {

namespace {

/// Every speaker with a source, oldest first (the GUI thread's alone).
std::vector<const SharedSpeaker*>& sharedSpeakers() {
  static std::vector<const SharedSpeaker*> speakers;
  return speakers;
}

}  // namespace

SharedSpeaker::SharedSpeaker(QWidget* speaker, const void* source) : speaker_(speaker), source_(source) {
  if (source_ != nullptr) sharedSpeakers().push_back(this);
}

// Without a source it was never listed, and the erase finds nothing.
SharedSpeaker::~SharedSpeaker() { std::erase(sharedSpeakers(), this); }

bool SharedSpeaker::speaks() const {
  const auto shown = [](const SharedSpeaker* speaker) { return speaker->speaker_ && speaker->speaker_->isVisible(); };
  if (!shown(this)) return false;
  if (source_ == nullptr) return true;
  const SharedSpeaker* chosen = nullptr;
  for (const SharedSpeaker* other : sharedSpeakers()) {
    if (other->source_ != source_ || !shown(other)) continue;
    // An active window wins at once, even over an older speaker already chosen.
    if (other->speaker_->isActiveWindow()) return other == this;
    if (chosen == nullptr) chosen = other;
  }
  return chosen == this;
}

}  // namespace talvo::mac
