#pragma once
// Browsing the images of a conversation one at a time, starting at the one
// the user opened.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "TalvoKit/Backend/LedgerEvent.h"

namespace talvo::kit {

class ChatImageGallery {
 public:
  struct Item {
    Item(std::string eventID, std::size_t position, std::string sha256,
         std::optional<std::string> label);

    std::string id;  // event ID, "#", position within the event
    std::string eventID;
    std::string sha256;
    std::optional<std::string> label;

    std::string title() const { return label.value_or("Image"); }
    bool operator==(const Item&) const = default;
  };

  /// The images of one event: an agent reply's image attachments (with
  /// labels), otherwise the event's image digests.
  static std::vector<Item> items(const LedgerEvent& event);

  /// events: the conversation in display order; opened: the event whose image
  /// was opened; sha256: that image's digest.
  ChatImageGallery(const std::vector<LedgerEvent>& events, const LedgerEvent& opened,
                   const std::string& sha256);

  const std::vector<Item>& items() const { return items_; }
  std::size_t startIndex() const { return startIndex_; }

  /// "2 of 5" for index 1 of five.
  std::string counter(std::size_t index) const;
  /// "image 2 of 5" for index 1 of five.
  std::string accessibilityPosition(std::size_t index) const;

  bool operator==(const ChatImageGallery&) const = default;

 private:
  std::vector<Item> items_;
  std::size_t startIndex_ = 0;
};

}  // namespace talvo::kit
