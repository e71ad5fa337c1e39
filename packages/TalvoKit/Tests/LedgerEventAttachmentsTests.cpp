/*
 * Checks how LedgerEvent turns attachment and blob fields of its JSON payload into typed images,
 * videos, links, copyable values and digests. The tests build an event in memory, call a reader
 * and compare the result, so they need no shared setup or order. Two questions run through them:
 * which malformed elements are dropped singly and which spoil the whole list, and which event
 * types a reader answers for. The later tests cover the digest lookups, where several payload
 * fields compete and their precedence matters.
 */
#include <gtest/gtest.h>

#include "LedgerEventTestSupport.h"

namespace talvo::kit {
namespace {

using platform::Json;
using testing::eventOf;
using testing::hexDigest;
using Image = LedgerEvent::ImageAttachment;

LedgerEvent reply(Json attachments) { return eventOf("agent_response", {{"attachments", attachments}}); }

TEST(LedgerEventAttachments, ImageReader) {
  // Six elements go in and three come out. The empty digest, the capitalised kind "Image" and the
  // element without a digest are dropped one by one, and the survivors keep their payload order.
  auto event = reply(Json::array({
      {{"kind", "image"}, {"blob_sha256", "d1"}, {"label", "  Chart \n"}, {"content_type", "image/jpeg"},
       {"width", 640}, {"height", 480}},
      {{"kind", "image"}, {"blob_sha256", ""}},
      {{"kind", "image"}, {"blob_sha256", "d2"}, {"label", "   "}, {"width", "640"}, {"height", 2.5}},
      {{"kind", "Image"}, {"blob_sha256", "d3"}},
      {{"kind", "image"}},
      {{"kind", "image"}, {"blob_sha256", "d1"}},
  }));
  const auto images = event.imageAttachments();
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0], (Image{"d1", "image/jpeg", "Chart", 640, 480}));
  EXPECT_EQ(images[0].fileExtension(), "jpg");
  EXPECT_DOUBLE_EQ(*images[0].aspectRatio(), 640.0 / 480.0);
  // A blank label counts as no label. The width "640" is text and the height 2.5 is not whole, so
  // both dimensions are absent, yet the image itself stays.
  EXPECT_EQ(images[1], (Image{"d2", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(images[1].title(), "Image");
  EXPECT_EQ(images[2].sha256, "d1");  // no de-duplication
}

TEST(LedgerEventAttachments, ExtensionsAndAspectRatios) {
  // PNG is the fallback extension. "image/jpeg; q=1" gives "png" and not "jpg", so a content type
  // with parameters does not match its plain form.
  const std::pair<std::optional<std::string>, std::string> imageTypes[] = {
      {"image/png", "png"}, {"image/jpeg", "jpg"}, {"image/gif", "gif"}, {"image/webp", "webp"},
      {"image/heic", "heic"}, {"Image/PNG", "png"}, {"image/jpeg; q=1", "png"}, {std::nullopt, "png"}};
  for (const auto& [type, ext] : imageTypes) {
    EXPECT_EQ((Image{"d", type, {}, {}, {}}).fileExtension(), ext) << type.value_or("(none)");
  }
  // A ratio needs both dimensions, and both must be positive. A zero height would otherwise mean
  // dividing by zero, and a width of -4 would give a negative shape.
  EXPECT_FALSE((Image{"d", {}, {}, 640, 0}).aspectRatio());
  EXPECT_FALSE((Image{"d", {}, {}, -4, 3}).aspectRatio());
  EXPECT_FALSE((Image{"d", {}, {}, 640, {}}).aspectRatio());

  // Videos need full 64-digit digests to be listed at all, hence hexDigest here where images get
  // by with "d". The fallback differs too: video/webm ends up as "mp4".
  auto event = reply(Json::array({
      {{"kind", "video"}, {"blob_sha256", hexDigest()}, {"content_type", "video/quicktime"}},
      {{"kind", "video"}, {"blob_sha256", hexDigest('b')}, {"content_type", "video/x-m4v"}},
      {{"kind", "video"}, {"blob_sha256", hexDigest('c')}, {"content_type", "video/webm"}},
  }));
  const auto videos = event.videoAttachments();
  ASSERT_EQ(videos.size(), 3u);
  EXPECT_EQ(videos[0].fileExtension(), "mov");
  EXPECT_EQ(videos[1].fileExtension(), "m4v");
  EXPECT_EQ(videos[2].fileExtension(), "mp4");
}

TEST(LedgerEventAttachments, VideoReader) {
  const std::string upper(64, 'F');
  // The first digest has 63 characters. The second has 64 but ends in "g", which is not a hex
  // digit. Only the third, 64 capital F's, is a valid digest, so upper case is accepted.
  auto event = eventOf("user_turn", {{"attachments", Json::array({
      {{"kind", "video"}, {"blob_sha256", hexDigest().substr(1)}},
      {{"kind", "video"}, {"blob_sha256", hexDigest().substr(1) + "g"}},
      {{"kind", "video"}, {"blob_sha256", upper}, {"duration", 12.5}, {"width", 1920}, {"height", 1080},
       {"poster_sha", "anything"}, {"label", " Demo "}, {"content_type", "video/mp4"}},
      {{"kind", "image"}, {"blob_sha256", "d1"}},
  })}});
  const auto videos = event.videoAttachments();
  ASSERT_EQ(videos.size(), 1u);
  // The digest keeps its case when it becomes the ID. Lowercasing it here would break this
  // comparison.
  EXPECT_EQ(videos[0].id(), upper);
  EXPECT_EQ(videos[0].duration, 12.5);
  // The poster digest is passed through without the hex check that the video's own digest has to
  // pass.
  EXPECT_EQ(videos[0].posterSHA, "anything");
  EXPECT_EQ(videos[0].title(), "Demo");
  EXPECT_DOUBLE_EQ(*videos[0].aspectRatio(), 1920.0 / 1080.0);
  // A user turn lists videos but not image attachments; its image is still found.
  EXPECT_TRUE(event.imageAttachments().empty());
  EXPECT_EQ(event.imageSHA(), "d1");
  EXPECT_EQ(event.imageSHAs(), std::vector<std::string>{"d1"});
  // The same valid video on a "speech" event yields nothing, so the event type is checked as well
  // as the element.
  EXPECT_TRUE(eventOf("speech", {{"attachments", Json::array({{{"kind", "video"}, {"blob_sha256", upper}}})}})
                  .videoAttachments()
                  .empty());
}

TEST(LedgerEventAttachments, LinkReader) {
  // The path without a scheme, the blank URL and the missing URL are dropped, which leaves four of
  // seven. The first entry has outer whitespace to trim and an inner space that must survive as
  // part of the path.
  auto event = reply(Json::array({
      {{"kind", "link"}, {"url", "  https://example.com/a b?q=1 \n"}},
      {{"kind", "link"}, {"url", "https://example.com/docs"}, {"label", " Docs "}},
      {{"kind", "link"}, {"url", "/just/a/path"}},
      {{"kind", "link"}, {"url", "mailto:someone@example.com"}},
      {{"kind", "link"}, {"url", "javascript:alert(1)"}},
      {{"kind", "link"}, {"url", "  "}},
      {{"kind", "link"}},
  }));
  const auto links = event.linkAttachments();
  ASSERT_EQ(links.size(), 4u);  // every scheme stays; opening decides
  EXPECT_EQ(links[0].url.toString(QUrl::FullyEncoded), QStringLiteral("https://example.com/a%20b?q=1"));
  // Without a label the title is host plus decoded path. The query "?q=1" is left out and the
  // space is shown as a space, not as %20.
  EXPECT_EQ(links[0].title(), "example.com/a b");
  EXPECT_EQ(links[1].url, QUrl(QStringLiteral("https://example.com/docs")));
  EXPECT_EQ(links[1].title(), "Docs");
  EXPECT_EQ(links[2].url.scheme(), QStringLiteral("mailto"));
  EXPECT_EQ(links[3].url.scheme(), QStringLiteral("javascript"));

  auto trimmed = reply(Json::array({{{"kind", "link"}, {"url", " https://example.com/x \n"}}}));
  ASSERT_EQ(trimmed.linkAttachments().size(), 1u);
  EXPECT_EQ(trimmed.linkAttachments()[0].url, QUrl(QStringLiteral("https://example.com/x")));
}

TEST(LedgerEventAttachments, LinkTitles) {
  struct Case {
    const char* url;
    std::optional<std::string> label;
    std::string title;
    bool files;
  };
  const Case cases[] = {
      {"https://example.com/", std::nullopt, "example.com", false},
      {"https://example.com", std::nullopt, "example.com", false},
      {"https://example.com/a%20b/c", std::nullopt, "example.com/a b/c", false},
      {"https://example.com/x", "Label", "Label", false},
      {"shareddocuments:///Users/me/Report.pdf", std::nullopt, "Report.pdf", true},
      {"SharedDocuments:///Users/me/folder/", std::nullopt, "folder", true},
      {"shareddocuments:///", std::nullopt, "shareddocuments:///", true},
      {"mailto:a@example.com", std::nullopt, "mailto:a@example.com", false},
  };
  for (const auto& c : cases) {
    LedgerEvent::LinkAttachment link{c.label, QUrl(QString::fromUtf8(c.url))};
    EXPECT_EQ(link.title(), c.title) << c.url;
    // The capitalised "SharedDocuments" row must also count as a files link. QUrl lowercases
    // schemes when it parses, so scheme comparisons should use lower case.
    EXPECT_EQ(link.isFilesLink(), c.files) << c.url;
  }
}

TEST(LedgerEventAttachments, CopyableReader) {
  // Copyable text is kept exactly, because whitespace may be part of what gets copied. Three
  // spaces are a valid value, and only the empty text is dropped.
  auto event = reply(Json::array({
      {{"kind", "copyable"}, {"text", "   "}, {"label", ""}},
      {{"kind", "copyable"}, {"text", "s3cret"}, {"sensitive", "true"}},
      {{"kind", "copyable"}, {"text", "s3cret"}, {"sensitive", 1}, {"label", " Key "}},
      {{"kind", "copyable"}, {"text", ""}},
  }));
  const auto values = event.copyableAttachments();
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], (LedgerEvent::CopyableAttachment{"", "   ", false}));
  // The flag reads the number 1 as true but not the text "true", so this value is listed as not
  // sensitive.
  EXPECT_FALSE(values[1].sensitive);
  // The label " Key " keeps its spaces, unlike image, video and link labels, which are trimmed.
  EXPECT_EQ(values[2], (LedgerEvent::CopyableAttachment{" Key ", "s3cret", true}));
}

TEST(LedgerEventAttachments, OneNonObjectElementEmptiesEveryList) {
  // The image object would be valid by itself. The string next to it makes the whole attachments
  // array unusable, which is stricter than the skipping of bad objects in the tests above.
  auto event = reply(Json::array({{{"kind", "image"}, {"blob_sha256", "d"}}, "oops"}));
  EXPECT_TRUE(event.imageAttachments().empty());
  EXPECT_TRUE(event.videoAttachments().empty());
  EXPECT_TRUE(event.linkAttachments().empty());
  EXPECT_TRUE(event.copyableAttachments().empty());
  // Only agent replies carry image, link and copyable attachments.
  auto turn = eventOf("image_message", {{"attachments", Json::array({{{"kind", "copyable"}, {"text", "x"}}})}});
  EXPECT_TRUE(turn.copyableAttachments().empty());
}

TEST(LedgerEventAttachments, BlobRefs) {
  // An empty object carries neither digest nor role and is skipped, while a ref with just a role
  // is kept.
  auto refs = eventOf("speech", {{"blob_refs", Json::array({Json::object(), {{"role", "audio"}}})}}).blobRefs();
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, (std::vector<LedgerEvent::BlobRef>{{std::nullopt, "audio"}}));
  // When no ref is left the result is nullopt, not an empty vector, so callers have a single
  // "nothing here" state to test for.
  EXPECT_FALSE(eventOf("speech", {{"blob_refs", Json::array()}}).blobRefs());
  EXPECT_FALSE(eventOf("speech", {{"blob_refs", Json::array({Json::object()})}}).blobRefs());
  EXPECT_FALSE(eventOf("speech", {{"blob_refs", Json::array({Json::object(), 3})}}).blobRefs());
  EXPECT_FALSE(eventOf("speech", "not json").blobRefs());
  // An empty digest is still a present value. It is kept as "" and not turned into nullopt.
  EXPECT_EQ(LedgerEvent::BlobRef::fromDict({{"sha256", ""}}), (LedgerEvent::BlobRef{"", std::nullopt}));
}

TEST(LedgerEventAttachments, ImageSHAByType) {
  struct Case {
    const char* type;
    Json payload;
    std::optional<std::string> expected;
  };
  // The audio ref comes first on purpose: getting "frm" proves that the role picks the ref, not
  // its position. The capitals show that role matching ignores case.
  const Json frameRefs = Json::array({{{"sha256", "aud"}, {"role", "AUDIO"}}, {{"sha256", "frm"}, {"role", "FRAME"}}});
  // Precedence depends on the type. An image_message takes image_sha256 over image_blob_sha256,
  // while a user_turn does the reverse. A present but empty digest is returned as "", attachments
  // and refs without a digest are passed over, and an agent_response gives nothing even with
  // image_sha256 set.
  const Case cases[] = {
      {"image_message", {{"image_sha256", "m"}, {"image_blob_sha256", "x"}}, "m"},
      {"user_turn", {{"image_sha256", "b"}, {"image_blob_sha256", "a"}}, "a"},
      {"user_turn", {{"image_sha256", ""}}, ""},
      {"user_turn",
       {{"attachments", Json::array({{{"kind", "image"}}, {{"kind", "image"}, {"blob_sha256", "att"}}})}},
       "att"},
      {"speech", {{"blob_refs", frameRefs}}, "frm"},
      {"speech", {{"blob_refs", frameRefs}, {"image_sha256", "own"}}, "own"},
      {"speech", {{"blob_refs", Json::array({{{"role", "image"}}, {{"sha256", "i"}, {"role", "Image"}}})}}, "i"},
      {"agent_response", {{"image_sha256", "m"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(eventOf(c.type, c.payload).imageSHA(), c.expected) << c.payload.dump();
}

TEST(LedgerEventAttachments, ImageSHAsOrder) {
  // Input order is 2, 1, no position, 0, and the result is none, zero, one, two. An image without
  // a position therefore sorts ahead of position 1 and, listed first here, ahead of 0. The last
  // element has no digest and disappears.
  auto ordered = eventOf("user_turn", {{"images", Json::array({
      {{"blob_sha256", "two"}, {"position", 2}},
      {{"blob_sha256", "one"}, {"position", 1}},
      {{"blob_sha256", "none"}},
      {{"blob_sha256", "zero"}, {"position", 0}},
      {{"position", 1}},
  })}});
  EXPECT_EQ(ordered.imageSHAs(), (std::vector<std::string>{"none", "zero", "one", "two"}));

  auto fromAttachments = eventOf("user_turn", {{"attachments", Json::array({
      {{"kind", "image"}, {"blob_sha256", "a"}}, {{"kind", "video"}, {"blob_sha256", "v"}},
      {{"kind", "image"}, {"blob_sha256", "b"}}})}});
  // Attachments have no position field here, so their payload order is the result, with the video
  // left out.
  EXPECT_EQ(fromAttachments.imageSHAs(), (std::vector<std::string>{"a", "b"}));

  // The images array is present but holds no usable digest, so the lookup must go on to
  // image_sha256 and not stop with an empty list.
  auto emptyImages = eventOf("user_turn", {{"images", Json::array({{{"position", 1}}})}, {"image_sha256", "s"}});
  EXPECT_EQ(emptyImages.imageSHAs(), std::vector<std::string>{"s"});
  EXPECT_EQ(eventOf("image_message", {{"image_sha256", "m"}}).imageSHAs(), std::vector<std::string>{"m"});
  EXPECT_TRUE(eventOf("agent_response", Json::object()).imageSHAs().empty());
}

}  // namespace
}  // namespace talvo::kit
