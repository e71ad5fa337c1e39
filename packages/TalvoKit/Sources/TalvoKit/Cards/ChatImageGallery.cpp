/*
 * Collects the images of a conversation into one flat list and finds the index to start at. The
 * constructor gathers items event by event in the given order, then looks for the opened event's
 * image by event ID and digest. If the events lack it, the list shrinks to the opened event's
 * images, and failing that to one unlabelled item, so the list is never empty and the start index
 * is valid.
 */
#include "TalvoKit/Cards/ChatImageGallery.h"

#include <algorithm>
#include <unordered_set>

namespace talvo::kit {

ChatImageGallery::Item::Item(std::string eventID_, std::size_t position, std::string sha256_,
                             std::optional<std::string> label_)
    : id(eventID_ + "#" + std::to_string(position)),
      eventID(std::move(eventID_)),
      sha256(std::move(sha256_)),
      label(std::move(label_)) {}

std::vector<ChatImageGallery::Item> ChatImageGallery::items(const LedgerEvent& event) {
  std::vector<Item> result;
  if (event.eventType() == "agent_response") {
    const auto attachments = event.imageAttachments();
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      result.emplace_back(event.id(), i, attachments[i].sha256, attachments[i].label);
    }
  } else {
    const auto shas = event.imageSHAs();
    for (std::size_t i = 0; i < shas.size(); ++i) result.emplace_back(event.id(), i, shas[i], std::nullopt);
  }
  return result;
}

ChatImageGallery::ChatImageGallery(const std::vector<LedgerEvent>& events, const LedgerEvent& opened,
                                   const std::string& sha256) {
  std::unordered_set<std::string> seen;
  for (const auto& event : events) {
    // An event ID listed twice contributes its images once, which keeps item ids unique.
    if (!seen.insert(event.id()).second) continue;
    auto eventItems = items(event);
    items_.insert(items_.end(), std::make_move_iterator(eventItems.begin()),
                  std::make_move_iterator(eventItems.end()));
  }
  const auto fromOpened = [&](const Item& item) { return item.eventID == opened.id(); };
  if (std::none_of(items_.begin(), items_.end(), fromOpened)) items_ = items(opened);

  for (std::size_t i = 0; i < items_.size(); ++i) {
    // When an event holds the same digest twice, the first occurrence becomes the start.
    if (items_[i].eventID == opened.id() && items_[i].sha256 == sha256) {
      startIndex_ = i;
      return;
    }
  }
  items_ = {Item(opened.id(), 0, sha256, std::nullopt)};
  startIndex_ = 0;
}

std::string ChatImageGallery::counter(std::size_t index) const {
  return std::to_string(index + 1) + " of " + std::to_string(items_.size());
}

std::string ChatImageGallery::accessibilityPosition(std::size_t index) const {
  return "image " + counter(index);
}

}  // namespace talvo::kit
