// Attachment views of a ledger event: blobs, images, videos, links and
// copyable values, read from the decoded payload object.
#include <algorithm>
#include <functional>

#include "TalvoKit/Backend/LedgerEvent.h"
#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoKit/Backend/TextLinks.h"
#include "TalvoPlatform/Text.h"

namespace talvo::kit {

using platform::Json;
namespace lenient = platform::lenient;

namespace {

/// Trimmed label, absent when nothing is left.
std::optional<std::string> trimmedLabel(const Json& object) {
  auto label = lenient::string(object, "label");
  if (!label) return std::nullopt;
  // A label of blanks only counts as absent, which lets title() fall back to its default instead
  // of showing an empty line.
  auto trimmed = platform::trimWhitespace(*label);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Both sides must be present and positive, which also rules out division by zero. The casts come
// before the division: 1920 by 1080 gives about 1.78, where integer division would give 1.
std::optional<double> ratio(const std::optional<std::int64_t>& width,
                            const std::optional<std::int64_t>& height) {
  if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  return static_cast<double>(*width) / static_cast<double>(*height);
}

// Keeps the payload's order and skips each object for which the reader returns nothing. A missing
// payload, a missing list or a list with a non-object element gives an empty result, so callers
// need not tell these cases apart.
template <class T>
std::vector<T> readAttachments(const Json* payloadObject,
                               const std::function<std::optional<T>(const Json&)>& reader) {
  std::vector<T> result;
  if (!payloadObject) return result;
  const Json* list = payload::listOfObjects(*payloadObject, "attachments");
  if (!list) return result;
  for (const auto& object : *list) {
    if (auto attachment = reader(object)) result.push_back(std::move(*attachment));
  }
  return result;
}

bool hasKind(const Json& object, std::string_view kind) {
  // Compares an optional with text, so an object without a "kind" string matches no kind. Case
  // counts: "Image" is not "image".
  return lenient::string(object, "kind") == kind;
}

}  // namespace

std::optional<LedgerEvent::BlobRef> LedgerEvent::BlobRef::fromDict(const Json& dict) {
  BlobRef ref{lenient::string(dict, "sha256"), lenient::string(dict, "role")};
  // One of the two fields is enough to keep a reference, so users of the result must test the
  // field they need, as imageSHA() does.
  if (!ref.sha256 && !ref.role) return std::nullopt;
  return ref;
}

std::string LedgerEvent::ImageAttachment::fileExtension() const {
  // An absent content type compares unequal to each of these texts and ends at the "png" default.
  // The match is exact, so a type with parameters after it also gets the default.
  if (contentType == "image/png") return "png";
  if (contentType == "image/jpeg") return "jpg";
  if (contentType == "image/gif") return "gif";
  if (contentType == "image/webp") return "webp";
  if (contentType == "image/heic") return "heic";
  return "png";
}

std::optional<double> LedgerEvent::ImageAttachment::aspectRatio() const {
  return ratio(width, height);
}

std::string LedgerEvent::ImageAttachment::title() const { return label.value_or("Image"); }

std::string LedgerEvent::VideoAttachment::fileExtension() const {
  // MP4 is the answer for an absent or unlisted content type too.
  if (contentType == "video/quicktime") return "mov";
  if (contentType == "video/x-m4v") return "m4v";
  return "mp4";
}

std::optional<double> LedgerEvent::VideoAttachment::aspectRatio() const {
  return ratio(width, height);
}

std::string LedgerEvent::VideoAttachment::title() const { return label.value_or("Video"); }

bool LedgerEvent::LinkAttachment::isFilesLink() const {
  return url.scheme().toLower() == QStringLiteral("shareddocuments");
}

// Falls through from the most readable name to the least: the label, the last path component of a
// files link, the host with its path, and finally the whole URL.
std::string LedgerEvent::LinkAttachment::title() const {
  if (label) return *label;
  if (isFilesLink()) {
    // The last path component, ignoring trailing slashes; the root has none.
    QString path = url.path(QUrl::FullyDecoded);
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
    // For "/a/b//" the loop leaves "/a/b", and the last section is "b". The loop stops at a single
    // "/", which is then passed over so that the root does not become a title.
    const QString last = path == QStringLiteral("/") ? path : path.section(QLatin1Char('/'), -1);
    if (!last.isEmpty() && last != QStringLiteral("/")) return last.toStdString();
  }
  // A lone "/" is not appended, so the root page of a site shows just its host. URLs without a
  // host, such as those of the mailto scheme, go on to the full text.
  const QString host = url.host(QUrl::FullyEncoded);
  if (!host.isEmpty()) {
    const QString path = url.path(QUrl::FullyDecoded);
    return (path == QStringLiteral("/") ? host : host + path).toStdString();
  }
  return url.toString(QUrl::FullyEncoded).toStdString();
}

std::optional<QUrl> LedgerEvent::CopyableAttachment::linkURL() const {
  if (sensitive) return std::nullopt;
  return TextLinks::webURL(QString::fromStdString(text));
}

// A returned list has at least one entry: an absent payload, an unusable list and one whose
// entries all fail to decode give no value alike.
std::optional<std::vector<LedgerEvent::BlobRef>> LedgerEvent::blobRefs() const {
  const Json* object = payloadObject();
  if (!object) return std::nullopt;
  const Json* list = payload::listOfObjects(*object, "blob_refs");
  if (!list) return std::nullopt;
  std::vector<BlobRef> refs;
  for (const auto& element : *list) {
    if (auto ref = BlobRef::fromDict(element)) refs.push_back(std::move(*ref));
  }
  if (refs.empty()) return std::nullopt;
  return refs;
}

// The event type selects which keys are read, and within a type the first match wins. For a user
// turn the two top-level keys come before the attachments, so a turn with both reports the
// top-level one. Types not handled here have no image.
std::optional<std::string> LedgerEvent::imageSHA() const {
  const Json* object = payloadObject();
  if (!object) return std::nullopt;
  if (eventType_ == "image_message") return lenient::string(*object, "image_sha256");
  if (eventType_ == "user_turn") {
    if (auto sha = lenient::string(*object, "image_blob_sha256")) return sha;
    if (auto sha = lenient::string(*object, "image_sha256")) return sha;
    if (const Json* list = payload::listOfObjects(*object, "attachments")) {
      for (const auto& element : *list) {
        if (!hasKind(element, "image")) continue;
        if (auto sha = lenient::string(element, "blob_sha256")) return sha;
      }
    }
    return std::nullopt;
  }
  if (eventType_ == "speech") {
    if (auto sha = lenient::string(*object, "image_sha256")) return sha;
    // Speech events fall back to the blob references, where a role of "frame" or "image" in any
    // letter case marks the picture. The first entry with both a role and a digest that matches is
    // taken.
    if (auto refs = blobRefs()) {
      for (const auto& ref : *refs) {
        if (!ref.role || !ref.sha256) continue;
        const auto role = platform::toLower(*ref.role);
        if (role == "frame" || role == "image") return ref.sha256;
      }
    }
  }
  return std::nullopt;
}

// A user turn with a non-empty "images" list is read from that list, and "attachments" is
// consulted only when there is none. If the chosen list yields no digest, the single result of
// imageSHA() is used, which can still come from an attachment.
std::vector<std::string> LedgerEvent::imageSHAs() const {
  const Json* object = payloadObject();
  if (object && eventType_ == "user_turn") {
    if (const Json* images = payload::listOfObjects(*object, "images"); images && !images->empty()) {
      // Sorts pointers into the cached payload rather than copies of the JSON; the event holds the
      // cache, so they stay valid throughout.
      std::vector<const Json*> ordered;
      for (const auto& element : *images) ordered.push_back(&element);
      // A missing position counts as 0, and the stable sort keeps equal positions in payload
      // order. Entries a, b and c with positions 2, none and 1 come out as b, c, a.
      std::stable_sort(ordered.begin(), ordered.end(), [](const Json* a, const Json* b) {
        return lenient::integer(*a, "position").value_or(0) <
               lenient::integer(*b, "position").value_or(0);
      });
      std::vector<std::string> shas;
      for (const Json* element : ordered) {
        if (auto sha = lenient::string(*element, "blob_sha256")) shas.push_back(std::move(*sha));
      }
      if (!shas.empty()) return shas;
    } else if (const Json* list = payload::listOfObjects(*object, "attachments")) {
      std::vector<std::string> shas;
      for (const auto& element : *list) {
        if (!hasKind(element, "image")) continue;
        if (auto sha = lenient::string(element, "blob_sha256")) shas.push_back(std::move(*sha));
      }
      if (!shas.empty()) return shas;
    }
  }
  // Reached by other event types as well, so a result from here holds at most one digest.
  if (auto sha = imageSHA()) return {*sha};
  return {};
}

// Limited to agent replies; pictures in user turns are read through imageSHAs() instead. An entry
// without a non-empty digest is skipped, and the remaining fields may be absent.
std::vector<LedgerEvent::ImageAttachment> LedgerEvent::imageAttachments() const {
  if (eventType_ != "agent_response") return {};
  return readAttachments<ImageAttachment>(
      payloadObject(), [](const Json& object) -> std::optional<ImageAttachment> {
        if (!hasKind(object, "image")) return std::nullopt;
        auto sha = lenient::string(object, "blob_sha256");
        if (!sha || sha->empty()) return std::nullopt;
        return ImageAttachment{std::move(*sha), lenient::string(object, "content_type"),
                               trimmedLabel(object), lenient::integer(object, "width"),
                               lenient::integer(object, "height")};
      });
}

// Accepts user turns as well as agent replies, unlike the other attachment lists. An entry whose
// digest fails the SHA-256 test is left out.
std::vector<LedgerEvent::VideoAttachment> LedgerEvent::videoAttachments() const {
  if (eventType_ != "agent_response" && eventType_ != "user_turn") return {};
  return readAttachments<VideoAttachment>(
      payloadObject(), [](const Json& object) -> std::optional<VideoAttachment> {
        if (!hasKind(object, "video")) return std::nullopt;
        auto sha = lenient::string(object, "blob_sha256");
        if (!sha || !TalvoBackend::isSha256Digest(*sha)) return std::nullopt;
        // The default constructor is private with LedgerEvent as a friend, so the fields are
        // assigned one by one after the digest has been checked.
        VideoAttachment video;
        video.sha256 = std::move(*sha);
        video.contentType = lenient::string(object, "content_type");
        video.duration = lenient::number(object, "duration");
        video.width = lenient::integer(object, "width");
        video.height = lenient::integer(object, "height");
        video.posterSHA = lenient::string(object, "poster_sha");
        video.label = trimmedLabel(object);
        return video;
      });
}

std::vector<LedgerEvent::LinkAttachment> LedgerEvent::linkAttachments() const {
  if (eventType_ != "agent_response") return {};
  return readAttachments<LinkAttachment>(
      payloadObject(), [](const Json& object) -> std::optional<LinkAttachment> {
        if (!hasKind(object, "link")) return std::nullopt;
        auto text = lenient::string(object, "url");
        if (!text) return std::nullopt;
        // Every scheme stays in the model; opening decides what is safe. Stray
        // spaces inside are percent-encoded rather than rejected.
        QUrl url(QString::fromStdString(platform::trimWhitespace(*text)), QUrl::TolerantMode);
        // A scheme is required, so relative text such as "report.pdf" is dropped even though it
        // parses as a valid URL.
        if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
        return LinkAttachment{trimmedLabel(object), std::move(url)};
      });
}

std::vector<LedgerEvent::CopyableAttachment> LedgerEvent::copyableAttachments() const {
  if (eventType_ != "agent_response") return {};
  return readAttachments<CopyableAttachment>(
      payloadObject(), [](const Json& object) -> std::optional<CopyableAttachment> {
        if (!hasKind(object, "copyable")) return std::nullopt;
        auto text = lenient::string(object, "text");
        // Only truly empty text is refused. The text is not trimmed, since it is the value to be
        // copied and blanks may belong to it.
        if (!text || text->empty()) return std::nullopt;
        // The label is taken untrimmed here, unlike in the other attachments. A missing
        // "sensitive" flag reads as false, which lets linkURL() look for a link in the text.
        return CopyableAttachment{lenient::string(object, "label"), std::move(*text),
                                  lenient::flag(object, "sensitive").value_or(false)};
      });
}

}  // namespace talvo::kit
