/*
 * These tests drive the attachment cache, directly and through a ConversationStore or image rows,
 * against a scripted HTTP backend and a real folder on disk. A test scripts the backend's answer
 * first, then asks for a blob by its SHA-256 digest, and judges the result by the returned path,
 * the files in the folder and the number of blob requests. Downloads that must be watched midway
 * are started without being awaited: the test sends part of the body, waits until that much is in
 * the .tmp file, then changes something and lets the rest arrive. The fixture holds the backend,
 * network session and folder that the tests share.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <QNetworkAccessManager>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "QtPrinting.h"
#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "TalvoMac/App/ConversationStore.h"
#include "TalvoMac/Conversation/AttachmentActions.h"
#include "TalvoMac/Conversation/ImageAttachmentRow.h"
#include "TalvoMacTestSupport/Platform/FakeClipboard.h"
#include "TalvoMacTestSupport/Platform/FakeOpener.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Json.h"
#include "testing/FakeBackend.h"

namespace talvo::mac {
namespace {

namespace fs = std::filesystem;
using kit::testing::runTask;
using platform::Json;
using talvo::testing::FakeBackend;
using talvo::testing::ScriptedAnswer;

const std::string kBytes = "\x89PNG not really an image";
// Computed from kBytes, so kBytes has to be defined above it in this file to be initialised first.
const std::string kDigest = platform::sha256Hex(kBytes);

// The type is the same generic one for every blob, so the extension a test expects can only come
// from the attachment's own content type, not from the reply.
ScriptedAnswer blob(int status, std::string body) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.contentType = "application/octet-stream";
  return a;
}

std::string blobPath(const std::string& digest) { return "/api/v1/blobs/" + digest; }

// Without a content type the attachment leaves the type unknown, which the store turns into a png
// name.
kit::LedgerEvent::ImageAttachment image(std::string digest, std::optional<std::string> contentType = std::nullopt) {
  kit::LedgerEvent::ImageAttachment attachment;
  attachment.sha256 = std::move(digest);
  attachment.contentType = std::move(contentType);
  return attachment;
}

// Goes through the event parser instead of filling a struct. Neither the parsed event nor the
// first element is checked, so the entry must stay one that fromDict accepts and finds a video in.
kit::LedgerEvent::VideoAttachment video(const std::string& digest, const std::string& contentType) {
  const Json payload{{"message", "clip"},
                     {"attachments", Json::array({Json{{"kind", "video"},
                                                       {"blob_sha256", digest},
                                                       {"content_type", contentType}}})}};
  const Json entry{{"id", "v1"},
                   {"event_type", "agent_response"},
                   {"created_at", "2026-03-01T10:00:00Z"},
                   {"payload", payload}};
  return kit::LedgerEvent::fromDict(entry)->videoAttachments().at(0);
}

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, so
// comparing with non-empty bytes also proves that the file exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Bytes that differ all along, so a piece out of place changes the digest.
std::string patternedBytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The values run 0, 7, 14 up to 245 at i = 35, then 252 % 251 = 1 at i = 36. The pattern repeats
  // only every 251 bytes, which does not divide the 1000-byte or power-of-two pieces the tests
  // send.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}

// What one waiter ended up with. An empty file alone is ambiguous, since it is also the starting
// state, so tests wait for done before they read the other two fields.
struct DownloadOutcome {
  bool done = false;
  std::optional<QString> file;
  std::string failure;
};

// Callers drop the returned task: the coroutine runs at once up to its first suspension and is
// finished later by the event loop. Cache, api, digest and ticket are taken by value so they live
// in the coroutine frame, but outcome is a bare pointer and must outlive the download.
QCoro::Task<void> awaitCachedDownload(AttachmentCache cache, kit::TalvoAPI api, std::string digest,
                                      std::optional<kit::Generation::Ticket> waiter, DownloadOutcome* outcome) {
  try {
    outcome->file = co_await cache.download(std::move(api), std::move(digest), "png", std::move(waiter));
  } catch (...) {
    // The exception is turned into its user-facing sentence here, because nobody awaits the task
    // and could catch it. It also lets tests compare what different waiters were told.
    outcome->failure = kit::userSentence(std::current_exception());
  }
  // Set last and on both paths, so a wait on done ends after a failure too and never sees a
  // half-filled outcome.
  outcome->done = true;
}

class AttachmentCacheTest : public testing::AppTest {
 protected:
  // A second store on the same backend, session and stream but with its own cache; std::nullopt
  // stands for having no caches folder.
  ConversationStore makeStore(std::optional<QString> cacheFolder) {
    return ConversationStore(kit::TalvoAPI(QUrl(QString::fromStdString(backend.url())), &session), &stream,
                             nullptr, AttachmentCache(std::move(cacheFolder)));
  }

  // Counts blob paths only, so other requests to the backend do not disturb the expected numbers.
  std::size_t blobRequests() const {
    std::size_t count = 0;
    for (const auto& request : backend.requests()) count += request.path.starts_with("/api/v1/blobs/") ? 1 : 0;
    return count;
  }

  static void makeFileAt(const fs::path& path) { std::ofstream(path) << "partial"; }

  std::vector<std::string> partialFiles() const {
    std::vector<std::string> names = filesInFolder();
    std::erase_if(names, [](const std::string& name) { return !name.ends_with(".tmp"); });
    return names;
  }

  // Meant for polling. It gives 0 while there is no partial file, and the error_code overload
  // keeps a file that vanishes between listing and measuring from throwing; the error value then
  // simply fails the comparison and the poll goes on.
  std::uintmax_t partialSize() const {
    const std::vector<std::string> partial = partialFiles();
    std::error_code ignored;
    return partial.empty() ? 0 : fs::file_size(folder / partial.front(), ignored);
  }

  // A missing folder counts as empty, so "nothing left behind" holds whether or not the folder was
  // ever made. Dot files are included, and the order is unspecified, so a test expecting several
  // names must sort them.
  std::vector<std::string> filesInFolder() const {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
    return names;
  }

  FakeBackend backend;
  QNetworkAccessManager session;
  kit::LedgerStreamClient stream{std::make_shared<kit::ManualAsyncClock>()};
  const fs::path folder = profile.cacheHome() / "Talvo" / "agent-images";
  // The initialiser uses backend, session, stream and folder, so all four must stay declared above
  // the store. They are also destroyed after it.
  ConversationStore store{kit::TalvoAPI(QUrl(QString::fromStdString(backend.url())), &session), &stream, nullptr,
                          AttachmentCache(QString::fromStdString(folder.string()))};
};

TEST_F(AttachmentCacheTest, DownloadsOnceIntoAnOwnerOnlyFileNamedByDigestAndExtension) {
  struct Case {
    const char* name;
    bool isVideo;
    const char* contentType;
    const char* extension;
  };
  // The cases build on each other in one folder. The first fetches the png, the second finds that
  // png, and jpg, mp4 and mov are each fetched once, so five cases make 1, 1, 2, 3 and 4 requests
  // in total. The same digest under another extension is a separate file with its own download.
  const Case cases[] = {
      {"image without a type", false, nullptr, "png"},
      {"image/jpg is not in the table", false, "image/jpg", "png"},
      {"image/jpeg", false, "image/jpeg", "jpg"},
      {"video/webm is not in the table", true, "video/webm", "mp4"},
      {"video/quicktime", true, "video/quicktime", "mov"},
  };
  backend.answer("GET", blobPath(kDigest), blob(200, kBytes));
  std::size_t expectedRequests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fetch = [&] {
      if (c.isVideo) return runTask(store.videoFile(video(kDigest, c.contentType)));
      // The null check has to come before the conversion, since a std::string cannot be built from
      // a null pointer.
      return runTask(store.imageFile(
          image(kDigest, c.contentType ? std::optional<std::string>(c.contentType) : std::nullopt)));
    };
    const fs::path expected = folder / (kDigest + "." + c.extension);
    // An image of another type may already have put the png in place.
    if (!fs::exists(expected)) ++expectedRequests;
    const auto first = fetch();
    ASSERT_EQ(first, QString::fromStdString(expected.string()));
    EXPECT_EQ(readFile(expected), kBytes);
    EXPECT_EQ(blobRequests(), expectedRequests);
    // Present now: answered from disk.
    EXPECT_EQ(fetch(), first);
    EXPECT_EQ(blobRequests(), expectedRequests);
  }
  struct stat file {};
  ASSERT_EQ(::stat((folder / (kDigest + ".png")).c_str(), &file), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others. The folder below also needs the search bit, hence 0700.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  struct stat dir {};
  ASSERT_EQ(::stat(folder.c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_EQ(expectedRequests, 4u);
}

// The planted content does not match the digest and the backend would answer 500, so getting the
// path back shows that presence alone makes a hit: the file is neither hashed again nor fetched.
TEST_F(AttachmentCacheTest, APresentFileIsAHitWithoutARequest) {
  fs::create_directories(folder);
  std::ofstream(folder / (kDigest + ".gif")) << "whatever is there";
  backend.answer("GET", blobPath(kDigest), blob(500, ""));

  EXPECT_EQ(runTask(store.imageFile(image(kDigest, "image/gif"))),
            QString::fromStdString((folder / (kDigest + ".gif")).string()));
  EXPECT_EQ(blobRequests(), 0u);
}

TEST_F(AttachmentCacheTest, ADigestThatIsNotSixtyFourHexDigitsNamesNoFile) {
  // A file planted where a path-like digest would point, inside and outside the folder.
  fs::create_directories(folder);
  // With ".png" appended, "../secret" taken from the cache folder resolves to exactly this file,
  // so a digest used unchecked would find it.
  std::ofstream(profile.cacheHome() / "Talvo" / "secret.png") << "not ours";
  const std::string traversal = "../secret";
  // "../secret" is 9 characters, so 55 letters bring it to 64. It has the right length and can
  // only be refused for its characters.
  const std::string padded = "../secret" + std::string(64 - 9, 'a');
  std::ofstream(folder / (padded + ".png")) << "not ours either";

  const std::string digests[] = {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", traversal,
                                 padded, ""};
  for (const std::string& digest : digests) {
    SCOPED_TRACE(digest);
    EXPECT_EQ(runTask(store.imageFile(image(digest))), std::nullopt);
  }
  // Refusal happens before any network traffic: none of the six digests reached the backend.
  EXPECT_TRUE(backend.requests().empty());
  // Either case is a digest.
  std::string upper = kDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest is used as it was given, in the request path as well as in the file name, while the
  // check of the bytes has to accept the upper-case spelling.
  backend.answer("GET", blobPath(upper), blob(200, kBytes));
  EXPECT_EQ(runTask(store.imageFile(image(upper))), QString::fromStdString((folder / (upper + ".png")).string()));
}

// The reply is a normal 200, so only hashing the body can reveal the mismatch. The store reports
// it as no file, and the partial file is removed as well.
TEST_F(AttachmentCacheTest, BytesThatDoNotMatchTheDigestAreNotCached) {
  backend.answer("GET", blobPath(kDigest), blob(200, kBytes + "tampered"));
  EXPECT_EQ(runTask(store.imageFile(image(kDigest))), std::nullopt);
  EXPECT_TRUE(filesInFolder().empty());
}

TEST_F(AttachmentCacheTest, AFailedDownloadLeavesNoFileAndTheNextRequestRetries) {
  // The one-time answer is used up first, so request one gets the 404 and request two the bytes.
  // Unlike a blob over the cap, such a failure is not remembered.
  backend.answerOnce("GET", blobPath(kDigest), blob(404, ""));
  backend.answer("GET", blobPath(kDigest), blob(200, kBytes));

  EXPECT_EQ(runTask(store.imageFile(image(kDigest))), std::nullopt);
  EXPECT_TRUE(filesInFolder().empty());
  EXPECT_TRUE(runTask(store.imageFile(image(kDigest))).has_value());
  EXPECT_EQ(blobRequests(), 2u);
  EXPECT_EQ(filesInFolder(), (std::vector<std::string>{kDigest + ".png"}));
}

TEST_F(AttachmentCacheTest, ADeletedFolderIsMadeAgain) {
  backend.answer("GET", blobPath(kDigest), blob(200, kBytes));
  ASSERT_TRUE(runTask(store.imageFile(image(kDigest))).has_value());
  // Removes the parent too, so the same store, which has already used its folder once, must create
  // both levels again.
  fs::remove_all(profile.cacheHome() / "Talvo");

  const auto again = runTask(store.imageFile(image(kDigest)));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(readFile(again->toStdString()), kBytes);
}

TEST_F(AttachmentCacheTest, ALargeBlobStreamsToDiskAndOneOverTheCapLeavesNothing) {
  const std::int64_t cap = 2 * 1024 * 1024;
  const AttachmentCache cache(QString::fromStdString(folder.string()), cap);
  const kit::TalvoAPI api(QUrl(QString::fromStdString(backend.url())), &session);
  // Exactly the cap, 2 * 1024 * 1024 = 2097152 bytes, which must still be accepted; the later part
  // adds one byte and must fail.
  std::string bytes(static_cast<std::size_t>(cap), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  const std::string digest = platform::sha256Hex(bytes);
  const std::size_t firstPart = bytes.size() / 3;

  // Must be scripted before fetch() runs, because the task starts its request at once. The name
  // hides the fixture's ledger stream inside this test.
  const auto stream = backend.expectStream(blobPath(digest));
  std::optional<QString> written;
  const std::string extension = "mp4";
  // The lambda's captures live in the lambda object, not in the coroutine frame, so it is kept in
  // a named variable that outlives the task.
  auto fetch = [&]() -> QCoro::Task<void> { written = co_await cache.file(api, digest, extension); };
  auto task = fetch();
  stream->send(bytes.substr(0, firstPart));
  // What arrived is on disk beside its place, not held until the end.
  const auto partialSize = [&]() -> std::uintmax_t {
    for (const std::string& name : filesInFolder()) {
      if (name.ends_with(".tmp")) return fs::file_size(folder / name);
    }
    return 0;
  };
  ASSERT_TRUE(kit::testing::waitUntil([&] { return partialSize() == firstPart; }));
  // The final name appears only once the download is complete, so a reader never finds a
  // half-written file under it.
  EXPECT_FALSE(fs::exists(folder / (digest + ".mp4")));
  stream->send(bytes.substr(firstPart));
  stream->close();
  ASSERT_TRUE(kit::testing::waitUntil([&] { return written.has_value(); }));
  EXPECT_EQ(*written, QString::fromStdString((folder / (digest + ".mp4")).string()));
  EXPECT_EQ(readFile(folder / (digest + ".mp4")), bytes);
  EXPECT_EQ(filesInFolder(), (std::vector<std::string>{digest + ".mp4"}));

  // One byte more than the cap: the sentence, and nothing left behind.
  const std::string larger = bytes + "!";
  const std::string largerDigest = platform::sha256Hex(larger);
  // With a length in the reply the excess is known up front; without one it shows only as the
  // bytes are counted. Both ways must end in the same error and leave just the earlier file.
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "length announced" : "length not announced");
    // A cache that has not met this blob yet.
    const AttachmentCache fresh(QString::fromStdString(folder.string()), cap);
    if (announced) {
      backend.answerOnce("GET", blobPath(largerDigest), blob(200, larger));
    } else {
      backend.expectStream(blobPath(largerDigest))->send(larger);
    }
    try {
      runTask(fresh.download(api, largerDigest, "mp4"));
      ADD_FAILURE() << "downloaded";
    } catch (const kit::TalvoBlobTooLargeError& error) {
      EXPECT_EQ(error.sentence(), "Attachments larger than 2 MB are not downloaded.");
    }
    EXPECT_EQ(filesInFolder(), (std::vector<std::string>{digest + ".mp4"}));
  }
}

TEST_F(AttachmentCacheTest, ABlobOverTheCapGivesItsSentenceAndIsNotFetchedAgain) {
  const std::int64_t cap = 1024;
  const AttachmentCache cache(QString::fromStdString(folder.string()), cap);
  const kit::TalvoAPI api(QUrl(QString::fromStdString(backend.url())), &session);
  // 1025 bytes, one over the cap. The scripted answer stays valid for every request, so a count of
  // 1 after the second attempt means the refusal was remembered and not that the backend ran dry.
  const std::string larger(static_cast<std::size_t>(cap) + 1, 'x');
  const std::string digest = platform::sha256Hex(larger);
  backend.answer("GET", blobPath(digest), blob(200, larger));

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // Copies share what was learnt, as the store's calls do.
    const AttachmentCache copy = cache;
    try {
      runTask(copy.file(api, digest, "mp4"));
      ADD_FAILURE() << "no failure";
    } catch (const kit::TalvoBlobTooLargeError& error) {
      EXPECT_EQ(error.sentence(), "Attachments larger than 1 kB are not downloaded.");
    }
    EXPECT_EQ(blobRequests(), 1u);
    EXPECT_TRUE(filesInFolder().empty());
  }
}

TEST_F(AttachmentCacheTest, PartialFilesAnEarlierRunLeftGoBeforeTheFirstDownload) {
  fs::create_directories(folder);
  // The names follow the form of a partial file: a dot, the digest, the extension, a unique part
  // and ".tmp". notes.txt lacks that form and must survive.
  const fs::path leftover = folder / ("." + kDigest + ".mp4.0b6c1e5e-2c8a-4d0e-9c43-0a4f4f1f7a11.tmp");
  const fs::path heldElsewhere = folder / ("." + kDigest + ".png.7d1e0c52-57b1-4b35-8f0e-0d3c6c2d9b20.tmp");
  const fs::path kept = folder / "notes.txt";
  for (const fs::path& path : {leftover, heldElsewhere, kept}) makeFileAt(path);
  // Another instance still writing this one holds its lock.
  const int holder = ::open(heldElsewhere.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  backend.answer("GET", blobPath(kDigest), blob(200, kBytes));
  ASSERT_TRUE(runTask(store.imageFile(image(kDigest))).has_value());
  ::close(holder);
  std::vector<std::string> names = filesInFolder();
  // Sorting makes the comparison independent of directory order: the dot sorts before a hex digit,
  // and every hex digit before the "n" of notes.txt.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{heldElsewhere.filename().string(), kDigest + ".png", "notes.txt"}));
}

TEST_F(AttachmentCacheTest, TheSweepTakesLeftoversAndSparesADownloadStillWriting) {
  const AttachmentCache cache(QString::fromStdString(folder.string()));
  const kit::TalvoAPI api(QUrl(QString::fromStdString(backend.url())), &session);
  const std::string bytes = patternedBytes(64 * 1024);
  const std::string digest = platform::sha256Hex(bytes);
  const auto stream = backend.expectStream(blobPath(digest));
  DownloadOutcome outcome;
  awaitCachedDownload(cache, api, digest, std::nullopt, &outcome);
  stream->send(bytes.substr(0, 1000));
  ASSERT_TRUE(kit::testing::waitUntil([&] { return partialSize() == 1000; }));
  // Remembered by name, to show after the sweep that this very partial file survived and not a new
  // one.
  const std::string writing = partialFiles().at(0);
  const fs::path leftover = folder / ("." + kDigest + ".png.0b6c1e5e-2c8a-4d0e-9c43-0a4f4f1f7a11.tmp");
  // Created only after the download is under way, since the first download clears leftovers itself
  // and would take this file before the explicit sweep is tested.
  makeFileAt(leftover);

  runTask(cache.sweepLeftovers());
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(partialFiles(), (std::vector<std::string>{writing}));
  stream->send(bytes.substr(1000));
  stream->close();
  ASSERT_TRUE(kit::testing::waitUntil([&] { return outcome.done; }));
  EXPECT_EQ(outcome.failure, "");
  EXPECT_EQ(readFile(folder / (digest + ".png")), bytes);
}

// The backend is ready to answer, so the empty result comes from the missing folder and not from a
// failed request.
TEST_F(AttachmentCacheTest, WithoutACachesFolderNothingIsFetched) {
  backend.answer("GET", blobPath(kDigest), blob(200, kBytes));
  ConversationStore uncached = makeStore(std::nullopt);
  EXPECT_EQ(runTask(uncached.imageFile(image(kDigest))), std::nullopt);
  EXPECT_EQ(blobRequests(), 0u);
}

TEST_F(AttachmentCacheTest, EveryWaiterSharesOneDownloadThatLandsOnce) {
  const AttachmentCache cache(QString::fromStdString(folder.string()));
  const kit::TalvoAPI api(QUrl(QString::fromStdString(backend.url())), &session);
  const std::string bytes = patternedBytes(512 * 1024);
  const std::string digest = platform::sha256Hex(bytes);
  const std::size_t firstPart = bytes.size() / 4;
  const auto stream = backend.expectStream(blobPath(digest));

  // One Generation per waiter, so that each ticket is independent. They must live until the end of
  // the wait, because a ticket whose Generation is gone no longer counts as waiting.
  kit::Generation waiters[3];
  DownloadOutcome outcomes[3];
  for (std::size_t i = 0; i < 3; ++i) {
    // Copies of the cache, as each of the store's calls makes.
    awaitCachedDownload(cache, api, digest, waiters[i].next(), &outcomes[i]);
  }
  stream->send(bytes.substr(0, firstPart));
  ASSERT_TRUE(kit::testing::waitUntil([&] { return partialSize() == firstPart; }));
  // All three calls were made before any bytes were sent, yet there is one partial file: the later
  // ones joined the download of the first.
  EXPECT_EQ(partialFiles().size(), 1u);
  stream->send(bytes.substr(firstPart));
  stream->close();
  ASSERT_TRUE(kit::testing::waitUntil([&] { return outcomes[0].done && outcomes[1].done && outcomes[2].done; }));
  const QString expected = QString::fromStdString((folder / (digest + ".png")).string());
  for (const DownloadOutcome& outcome : outcomes) {
    EXPECT_EQ(outcome.file, expected);
    EXPECT_EQ(outcome.failure, "");
  }
  EXPECT_EQ(blobRequests(), 1u);
  EXPECT_EQ(filesInFolder(), (std::vector<std::string>{digest + ".png"}));
  EXPECT_EQ(readFile(folder / (digest + ".png")), bytes);

  // A waiter that comes after the end gets the file from disk.
  kit::Generation later;
  EXPECT_EQ(runTask(cache.file(api, digest, "png", later.next())), expected);
  EXPECT_EQ(blobRequests(), 1u);
}

TEST_F(AttachmentCacheTest, AWaiterThatStaysGetsTheFileWhenOthersLeave) {
  const AttachmentCache cache(QString::fromStdString(folder.string()));
  const kit::TalvoAPI api(QUrl(QString::fromStdString(backend.url())), &session);
  const std::string bytes = patternedBytes(256 * 1024);
  const std::string digest = platform::sha256Hex(bytes);
  const auto stream = backend.expectStream(blobPath(digest));

  // Held by pointer so that it can be destroyed midway. Its waiter is also the first to ask, which
  // shows that a download does not end with the caller that started it.
  auto leaving = std::make_unique<kit::Generation>();
  kit::Generation hiding;
  kit::Generation staying;
  DownloadOutcome left;
  DownloadOutcome hidden;
  DownloadOutcome stayed;
  awaitCachedDownload(cache, api, digest, leaving->next(), &left);
  awaitCachedDownload(cache, api, digest, hiding.next(), &hidden);
  awaitCachedDownload(cache, api, digest, staying.next(), &stayed);
  stream->send(bytes.substr(0, 1000));
  ASSERT_TRUE(kit::testing::waitUntil([&] { return partialSize() == 1000; }));
  // One waiter's owner goes away, another's moves on to newer work.
  leaving.reset();
  (void)hiding.next();
  ASSERT_TRUE(kit::testing::waitUntil([&] { return left.done && hidden.done; }));
  // Giving up is reported as no file, and it happens while the body is still incomplete, so these
  // waiters do not have to sit out the download.
  EXPECT_EQ(left.file, std::nullopt);
  EXPECT_EQ(hidden.file, std::nullopt);
  EXPECT_FALSE(stayed.done);
  // The download goes on for the one still waiting.
  stream->send(bytes.substr(1000));
  stream->close();
  ASSERT_TRUE(kit::testing::waitUntil([&] { return stayed.done; }));
  EXPECT_EQ(stayed.file, QString::fromStdString((folder / (digest + ".png")).string()));
  EXPECT_EQ(readFile(folder / (digest + ".png")), bytes);
  EXPECT_EQ(blobRequests(), 1u);
}

TEST_F(AttachmentCacheTest, AFailedDownloadReachesEveryWaiter) {
  const std::int64_t cap = 64 * 1024;
  const kit::TalvoAPI api(QUrl(QString::fromStdString(backend.url())), &session);
  struct Case {
    const char* name;
    std::string bytes;
    bool dropConnection;
    std::string failure;
  };
  const std::string fitting = patternedBytes(32 * 1024);
  // An empty failure means the exact sentence is left open; the loop then only requires that there
  // is one and that all waiters got the same. The second case is 65537 bytes against a cap of
  // 65536.
  const Case cases[] = {
      {"connection dropped in the middle", fitting, true, ""},
      {"over the cap", patternedBytes(static_cast<std::size_t>(cap) + 1), false,
       "Attachments larger than 64 kB are not downloaded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count of requests is checked per case, so those of the case before must go.
    backend.clearRequests();
    const AttachmentCache cache(QString::fromStdString(folder.string()), cap);
    const std::string digest = platform::sha256Hex(c.bytes);
    const auto stream = backend.expectStream(blobPath(digest));
    kit::Generation waiters[3];
    DownloadOutcome outcomes[3];
    for (std::size_t i = 0; i < 3; ++i) awaitCachedDownload(cache, api, digest, waiters[i].next(), &outcomes[i]);
    std::size_t requestsBeforeTheDrop = 0;
    if (c.dropConnection) {
      stream->send(c.bytes.substr(0, 1000));
      ASSERT_TRUE(kit::testing::waitUntil([&] { return partialSize() == 1000; }));
      // Taken after the first bytes are on disk and before the reset, when only the shared
      // download can have sent a request.
      requestsBeforeTheDrop = blobRequests();
      stream->reset();
    } else {
      stream->send(c.bytes);
      stream->close();
    }
    ASSERT_TRUE(kit::testing::waitUntil([&] { return outcomes[0].done && outcomes[1].done && outcomes[2].done; }));
    for (const DownloadOutcome& outcome : outcomes) {
      EXPECT_EQ(outcome.file, std::nullopt);
      EXPECT_NE(outcome.failure, "");
      if (!c.failure.empty()) {
        EXPECT_EQ(outcome.failure, c.failure);
      }
    }
    EXPECT_EQ(outcomes[1].failure, outcomes[0].failure);
    EXPECT_EQ(outcomes[2].failure, outcomes[0].failure);
    // Qt sends an idempotent GET again on a new connection when the old one drops at
    // some points of a reply; that second try is the HTTP layer's, not another download.
    EXPECT_EQ(c.dropConnection ? requestsBeforeTheDrop : blobRequests(), 1u);
    EXPECT_TRUE(filesInFolder().empty());
  }
}

TEST_F(AttachmentCacheTest, RowsShareOneDownloadThatStopsWhenNoRowWaitsAnyLonger) {
  const std::string bytes = patternedBytes(256 * 1024);
  const std::string digest = platform::sha256Hex(bytes);
  const auto stream = backend.expectStream(blobPath(digest));
  FakeClipboard clipboard;
  FakeOpener opener;
  AttachmentActions actions{clipboard, opener, std::make_shared<kit::ManualAsyncClock>(),
                            [](const QUrl&, std::function<void(bool)> answer) { answer(true); },
                            QString::fromStdString(profile.home().string())};
  // Passes the row's ticket on to the store. That is how hiding or destroying a row reaches the
  // cache, so a loader that dropped it would keep downloads running for nobody.
  const ImageFileLoader loader = [this](kit::LedgerEvent::ImageAttachment attachment,
                                        std::optional<kit::Generation::Ticket> waiter) {
    return store.imageFile(std::move(attachment), std::move(waiter));
  };
  // Declared after the loader, the actions and the fakes, so the rows are destroyed before the
  // things they were given.
  std::vector<std::unique_ptr<ImageAttachmentRow>> rows;
  for (int i = 0; i < 3; ++i) {
    rows.push_back(std::make_unique<ImageAttachmentRow>(image(digest, "image/png"), loader, actions));
    rows.back()->show();
  }
  stream->send(bytes.substr(0, 1000));
  ASSERT_TRUE(kit::testing::waitUntil([&] { return partialSize() == 1000; }));
  EXPECT_EQ(partialFiles().size(), 1u);
  EXPECT_EQ(blobRequests(), 1u);

  // Scrolled away, or gone with the conversation.
  rows[0]->hide();
  rows[1].reset();
  rows[2]->hide();
  // Two effects are awaited together: the connection to the backend is closed and the partial file
  // is deleted. With one row still waiting neither should happen, so all three have to go first.
  EXPECT_TRUE(kit::testing::waitUntil([&] { return !stream->isConnected() && partialFiles().empty(); }));
  EXPECT_TRUE(filesInFolder().empty());

  // Shown again: a new download, which lands.
  const auto again = backend.expectStream(blobPath(digest));
  rows[0]->show();
  again->send(bytes);
  again->close();
  // The row becoming enabled is the signal that its file has arrived. The second request in the
  // count below is the new download, since nothing was kept from the stopped one.
  ASSERT_TRUE(kit::testing::waitUntil([&] { return rows[0]->isEnabled(); }));
  EXPECT_EQ(readFile(folder / (digest + ".png")), bytes);
  EXPECT_EQ(blobRequests(), 2u);
}

TEST(AttachmentCacheFolder, LivesUnderTheUsersCacheFolder) {
  const auto folder = AttachmentCache::standard().folder();
  ASSERT_TRUE(folder.has_value());
  // Only the end of the path is compared, as the part before it depends on the user's environment.
  // The fixture builds its folder from the same two names.
  EXPECT_TRUE(folder->endsWith(QStringLiteral("/Talvo/agent-images"))) << folder->toStdString();
}

}  // namespace
}  // namespace talvo::mac
