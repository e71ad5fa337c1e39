/*
 * Checks how image attachments on ledger events become gallery items, and where a gallery built
 * from a conversation starts. Two helpers build the events: replies carry attachments with
 * optional labels, user turns carry an images array. The tests then compare whole item lists, item
 * ids and the start index for the opened event and blob hash.
 */
#include <gtest/gtest.h>

#include "LedgerEventTestSupport.h"
#include "TalvoKit/Cards/ChatImageGallery.h"

namespace talvo::kit {
namespace {

using platform::Json;
using testing::eventOf;
using Item = ChatImageGallery::Item;

LedgerEvent replyWithImages(const std::string& id, std::vector<std::pair<std::string, const char*>> images) {
  Json attachments = Json::array();
  for (const auto& [sha, label] : images) {
    Json a = {{"kind", "image"}, {"blob_sha256", sha}};
    // A null label leaves the key out of the JSON, so the item is expected to carry no label at
    // all.
    if (label) a["label"] = label;
    attachments.push_back(a);
  }
  return eventOf("agent_response", {{"attachments", attachments}}, id);
}

LedgerEvent turnWithImages(const std::string& id, std::vector<std::string> shas) {
  Json images = Json::array();
  for (std::size_t i = 0; i < shas.size(); ++i) images.push_back({{"blob_sha256", shas[i]}, {"position", i}});
  return eventOf("user_turn", {{"images", images}}, id);
}

TEST(ChatImageGallery, ItemsOfEvents) {
  const auto reply = replyWithImages("r1", {{"a", "Chart"}, {"b", nullptr}});
  EXPECT_EQ(ChatImageGallery::items(reply),
            (std::vector<Item>{Item("r1", 0, "a", "Chart"), Item("r1", 1, "b", std::nullopt)}));
  EXPECT_EQ(ChatImageGallery::items(reply)[0].id, "r1#0");
  EXPECT_EQ(ChatImageGallery::items(reply)[1].title(), "Image");
  // A user turn may hold its images under attachments too, but the label there is dropped, unlike
  // in a reply.
  const auto turn = eventOf("user_turn", {{"attachments", Json::array({{{"kind", "image"}, {"blob_sha256", "c"},
                                                                        {"label", "ignored"}}})}}, "t1");
  EXPECT_EQ(ChatImageGallery::items(turn), (std::vector<Item>{Item("t1", 0, "c", std::nullopt)}));
  EXPECT_TRUE(ChatImageGallery::items(eventOf("agent_response", {{"message", "no images"}})).empty());
}

TEST(ChatImageGallery, WholeConversationStartingAtOpened) {
  const auto t1 = turnWithImages("t1", {"a", "b"});
  const auto r1 = replyWithImages("r1", {{"c", nullptr}});
  const auto none = eventOf("agent_response", {{"message", "x"}}, "n1");
  // t1 gives items 0 and 1, the message without images gives none and r1 gives item 2, so the
  // gallery starts at 2.
  ChatImageGallery gallery({t1, none, r1, t1}, r1, "c");
  ASSERT_EQ(gallery.items().size(), 3u);  // t1 counted once, at its first place
  EXPECT_EQ(gallery.items()[2].eventID, "r1");
  EXPECT_EQ(gallery.startIndex(), 2u);
  EXPECT_EQ(gallery.counter(0), "1 of 3");
  EXPECT_EQ(gallery.accessibilityPosition(2), "image 3 of 3");
}

TEST(ChatImageGallery, OpenedOutsideTheConversation) {
  const auto t1 = turnWithImages("t1", {"a"});
  const auto opened = turnWithImages("t9", {"x", "y"});
  // An opened event that is not in the list replaces it: only t9's own images are shown, and "y"
  // is the second of them.
  ChatImageGallery gallery({t1}, opened, "y");
  EXPECT_EQ(gallery.items(), (std::vector<Item>{Item("t9", 0, "x", std::nullopt), Item("t9", 1, "y", std::nullopt)}));
  EXPECT_EQ(gallery.startIndex(), 1u);
}

TEST(ChatImageGallery, UnknownHashFallsBackToOneImage) {
  const auto t1 = turnWithImages("t1", {"a", "b"});
  // A hash the opened event lacks drops the whole list for one item, made of that event's id,
  // index 0 and the requested hash.
  ChatImageGallery gallery({t1}, t1, "zzz");
  EXPECT_EQ(gallery.items(), (std::vector<Item>{Item("t1", 0, "zzz", std::nullopt)}));
  EXPECT_EQ(gallery.startIndex(), 0u);

  const auto empty = eventOf("agent_response", {{"message", "x"}}, "r0");
  EXPECT_EQ(ChatImageGallery({empty}, empty, "h").items(), (std::vector<Item>{Item("r0", 0, "h", std::nullopt)}));
}

TEST(ChatImageGallery, SameHashTwiceStartsAtFirst) {
  const auto t1 = turnWithImages("t1", {"a", "a"});
  // Equal hashes stay separate items, told apart by the index in their id.
  ChatImageGallery gallery({t1}, t1, "a");
  ASSERT_EQ(gallery.items().size(), 2u);
  EXPECT_EQ(gallery.items()[1].id, "t1#1");
  EXPECT_EQ(gallery.startIndex(), 0u);
  EXPECT_EQ(gallery, ChatImageGallery({t1, t1}, t1, "a"));
}

}  // namespace
}  // namespace talvo::kit
