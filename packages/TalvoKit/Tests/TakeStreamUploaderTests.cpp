/*
 * Drives a TakeStreamUploader against a scripted HTTP backend and a clock that moves only when
 * told to, and checks how takes are cut into chunks, resent, dropped, discarded and listed in a
 * manifest. Scripts must be in place before the calls that need them; make() then starts the
 * uploader, and the recorded requests, summary() and brokenReason() show the outcome. Requests
 * travel in real time, while back-offs and manifest polls wait on virtual time, so tests alternate
 * waitUntil() with timer->advance(). The uploader's reference count tells when its tasks have
 * ended.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>

#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "TalvoKit/Voice/TakeStreamUploader.h"
#include "TalvoKit/Voice/VoiceTurn.h"
#include "testing/FakeBackend.h"

namespace talvo::kit {
namespace {

using namespace std::chrono_literals;
using talvo::testing::FakeBackend;
using talvo::testing::RecordedRequest;
using talvo::testing::ScriptedAnswer;
using testing::runTask;
using testing::waitUntil;
using Part = TakeStreamUploader::Part;

ScriptedAnswer status(int code, std::chrono::milliseconds delay = 0ms) {
  ScriptedAnswer answer;
  answer.status = code;
  answer.delay = delay;
  return answer;
}

// Shared by the test and the running coroutine, so either may let go first. The value is filled in
// before done is set, so check done before reading it.
template <class T>
struct Probe {
  std::optional<T> value;
  bool done = false;
};

/// Starts a task without waiting for it; the probe fills in when it ends.
template <class T>
std::shared_ptr<Probe<T>> start(QCoro::Task<T> task) {
  auto probe = std::make_shared<Probe<T>>();
  // The lambda captures nothing and takes both objects as parameters: these are kept in the
  // coroutine frame, while the closure is a temporary that is gone after this statement. The
  // returned task is dropped, and the coroutine runs on and reports through the probe.
  [](QCoro::Task<T> inner, std::shared_ptr<Probe<T>> into) -> QCoro::Task<void> {
    into->value.emplace(co_await std::move(inner));
    into->done = true;
  }(std::move(task), probe);
  return probe;
}

class TakeStreamUploaderTest : public ::testing::Test {
 protected:
  void SetUp() override { backend.answer("POST", streamPath, status(200)); }

  void TearDown() override {
    // Every task must end (none left waiting on the virtual clock) before the fakes go.
    if (uploader) {
      // A use count above one means that a task still holds the uploader. The 4s step equals the
      // longest back-off the tests below see, so one step fires whichever back-off is pending, and
      // 40 steps are more than the 12 waits a chunk gets before it is given up.
      for (int i = 0; i < 40 && uploader.use_count() > 1; ++i) {
        timer->advance(4s);
        // Ended, or waiting on the clock again with nothing on the wire.
        ASSERT_TRUE(waitUntil([&] { return uploader.use_count() == 1 || (quiet() && !timer->pendingDelays().empty()); }));
      }
      EXPECT_EQ(uploader.use_count(), 1) << "a request or a wait of the uploader is still running";
    }
  }

  /// The fixture keeps the only outside reference, so idle() can tell when every task has ended.
  TakeStreamUploader* make() {
    uploader = TakeStreamUploader::make(streamID, QUrl(QString::fromStdString(backend.url())), &session, {}, timer);
    return uploader.get();
  }
  std::string chunkPath(const QUuid& part, int seq) const {
    return streamPath + "/parts/" + uuidText(part) + "/chunks/" + std::to_string(seq);
  }
  /// Sent chunk requests, in order.
  std::vector<RecordedRequest> chunks() const {
    std::vector<RecordedRequest> puts;
    for (const auto& request : backend.requests()) {
      // Streams are created with POST and dropped with DELETE, so the method is enough to pick out
      // the chunks.
      if (request.method == "PUT") puts.push_back(request);
    }
    return puts;
  }
  /// No request open: every answer so far has been taken in (a reply is let
  /// go only once the code awaiting it has run on).
  bool quiet() const { return session.findChildren<QNetworkReply*>().isEmpty(); }
  bool idle() {
    return waitUntil([&] { return uploader.use_count() == 1; });
  }
  /// Fires the back-off wait and returns its length.
  std::chrono::milliseconds nextBackOff() {
    // Exactly one pending delay is required, so a manifest poll running beside the back-off would
    // fail here. The delay is read before the clock moves, because advancing fires it and takes it
    // off the list.
    EXPECT_TRUE(waitUntil([&] { return timer->pendingDelays().size() == 1; }));
    const auto delays = timer->pendingDelays();
    // Reached after the check above has failed. No expected back-off equals -1ms, and front() is
    // kept off an empty list.
    if (delays.empty()) return -1ms;
    timer->advance(delays.front());
    return delays.front();
  }

  const QUuid streamID = QUuid(QStringLiteral("{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}"));
  // The UUID of streamID in upper case and without braces, the form it must have in request paths.
  const std::string streamPath = "/api/v1/turn_streams/0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  const QUuid partA = QUuid(QStringLiteral("{aaaaaaaa-0000-4000-8000-000000000001}"));
  const QUuid partB = QUuid(QStringLiteral("{bbbbbbbb-0000-4000-8000-000000000002}"));
  // Members go in reverse order: the uploader first, then the clock, the network manager and the
  // backend. Keep that order, as the uploader uses the others.
  FakeBackend backend;
  QNetworkAccessManager session;
  std::shared_ptr<ManualAsyncClock> timer = std::make_shared<ManualAsyncClock>();
  std::shared_ptr<TakeStreamUploader> uploader;
};

TEST_F(TakeStreamUploaderTest, CreatesTheStreamAtOnce) {
  auto up = make();
  EXPECT_FALSE(up->isOpen());
  ASSERT_TRUE(idle());
  const auto created = backend.requests("POST", streamPath);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].body, R"({"format":"adts"})");
  EXPECT_EQ(created[0].header("Content-Type"), "application/json");
  EXPECT_TRUE(up->isOpen());
  EXPECT_EQ(up->streamID(), streamID);
}

TEST_F(TakeStreamUploaderTest, CutsPartsIntoChunks) {
  for (int seq = 0; seq < 3; ++seq) backend.answer("PUT", chunkPath(partA, seq), status(200));
  backend.answer("PUT", chunkPath(partB, 0), status(200));
  auto up = make();
  // 40000 bytes make two full chunks of 16384 and a rest of 7232. Appended 10000 at a time, the
  // first chunk fills up during the second call and the next during the fourth; the rest goes out
  // only when the part ends.
  QByteArray bytes(40000, '\0');
  for (int i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  for (int at = 0; at < bytes.size(); at += 10000) up->append(QByteArrayView(bytes).sliced(at, 10000), partA);
  up->endPart(partA);
  up->endPart(partA, QByteArray("late"));  // a second end cuts nothing
  up->append(QByteArray("after the end"), partA);
  // Exactly one chunk: ending the part finds nothing left over, so no empty second chunk follows
  // and the manifest gives 1 for it.
  up->append(QByteArray(16384, 'b'), partB);
  up->endPart(partB);

  ASSERT_TRUE(idle());
  // Everything is delivered: the manifest answers without waiting.
  const auto manifest = runTask(up->manifest({partA, partB}, 5s));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(*manifest, (std::vector<Part>{{partA, 3}, {partB, 1}}));

  const auto sent = chunks();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].path, chunkPath(partA, 0));
  EXPECT_EQ(sent[1].path, chunkPath(partA, 1));
  EXPECT_EQ(sent[2].path, chunkPath(partA, 2));
  EXPECT_EQ(sent[3].path, chunkPath(partB, 0));
  EXPECT_EQ(sent[0].body, bytes.left(16384).toStdString());
  EXPECT_EQ(sent[1].body, bytes.mid(16384, 16384).toStdString());
  EXPECT_EQ(sent[2].body, bytes.mid(32768).toStdString());
  EXPECT_EQ(sent[2].body.size(), 7232u);
  EXPECT_EQ(sent[3].header("Content-Type"), "application/octet-stream");
  // 40000 + 16384 = 56384 bytes, which is 55 kB when divided by 1024 and rounded down.
  EXPECT_EQ(up->summary(), "4 chunks 55 kB resends 0");
}

TEST_F(TakeStreamUploaderTest, ManifestsThatCanNeverBeMade) {
  auto up = make();
  up->endPart(partA);  // no byte: no chunk
  // One byte does not fill a chunk and the part is never ended, so it stays buffered and no PUT is
  // seen below.
  up->append(QByteArray("x"), partB);
  // Each answers at once: a wait would need the virtual clock to move.
  EXPECT_EQ(runTask(up->manifest({partA}, 10s)), std::nullopt);
  EXPECT_EQ(runTask(up->manifest({partB}, 10s)), std::nullopt);  // not ended yet
  EXPECT_EQ(runTask(up->manifest({}, 10s)), std::nullopt);
  ASSERT_TRUE(idle());
  EXPECT_TRUE(chunks().empty());
}

TEST_F(TakeStreamUploaderTest, ManifestWaitsForDelivery) {
  // The single answer is used up first, so the first attempt gets 503 and the resend gets the
  // lasting 200.
  backend.answerOnce("PUT", chunkPath(partA, 0), status(503));
  backend.answer("PUT", chunkPath(partA, 0), status(200));
  auto up = make();
  up->endPart(partA, QByteArray(100, 'a'));
  ASSERT_TRUE(waitUntil([&] { return chunks().size() == 1; }));

  auto manifest = start(up->manifest({partA}, 5s));
  ASSERT_TRUE(waitUntil([&] { return timer->pendingDelays().size() == 2; }));  // back-off and poll
  // Virtual time moves on only while nothing is on the wire, however slowly the resend goes.
  for (int i = 0; i < 100 && !manifest->done; ++i) {
    timer->advance(50ms);
    ASSERT_TRUE(waitUntil([&] { return quiet(); }));
  }
  ASSERT_TRUE(manifest->done);
  EXPECT_EQ(*manifest->value, (std::vector<Part>{{partA, 1}}));
  EXPECT_EQ(chunks().size(), 2u);
  EXPECT_EQ(up->summary(), "1 chunks 0 kB resends 1");
}

TEST_F(TakeStreamUploaderTest, ManifestGivesUpAtTheDeadline) {
  backend.answer("PUT", chunkPath(partA, 0), status(500));
  auto up = make();
  up->endPart(partA, QByteArray(10, 'a'));
  ASSERT_TRUE(waitUntil([&] { return chunks().size() == 1; }));
  auto manifest = start(up->manifest({partA}, 300ms));
  // Six steps of 50ms add up to the 300ms deadline, and the manifest must still be pending before
  // each one, the last time at 250ms. The first back-off of 1s does not fall due in that time, so
  // no resend interferes.
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(manifest->done);
    timer->advance(50ms);
    ASSERT_TRUE(waitUntil([&] { return quiet(); }));
  }
  ASSERT_TRUE(waitUntil([&] { return manifest->done; }));
  EXPECT_EQ(*manifest->value, std::nullopt);
  up->discard("cancelled");
}

TEST_F(TakeStreamUploaderTest, FatalAnswerBreaksTheStream) {
  backend.answer("PUT", chunkPath(partA, 0), status(413));
  backend.answer("PUT", chunkPath(partA, 1), status(200));
  auto up = make();
  // Two chunks are cut but go out one after the other. The 413 on the first breaks the stream
  // without a resend, so the second is never sent although its script would accept it.
  up->append(QByteArray(2 * 16384, 'a'), partA);
  ASSERT_TRUE(idle());
  EXPECT_EQ(up->brokenReason(), "http 413");
  EXPECT_EQ(chunks().size(), 1u);
  up->endPart(partA);
  EXPECT_EQ(runTask(up->manifest({partA}, 1s)), std::nullopt);
  up->append(QByteArray(16384, 'b'), partB);
  up->dropPart(partA);  // no DELETE once broken
  ASSERT_TRUE(idle());
  EXPECT_EQ(chunks().size(), 1u);
  EXPECT_TRUE(backend.requests("DELETE", streamPath + "/parts/" + uuidText(partA)).empty());
}

TEST_F(TakeStreamUploaderTest, BacksOffAndGivesUpAfterThirteenFailuresInARow) {
  // Twelve failures and then a success stay just below the limit: twelve waits, thirteen requests.
  // Part B fails without end and is given up at its thirteenth failure, after twelve waits.
  for (int i = 0; i < 12; ++i) backend.answerOnce("PUT", chunkPath(partA, 0), status(503));
  backend.answer("PUT", chunkPath(partA, 0), status(200));
  backend.answer("PUT", chunkPath(partB, 0), status(502));
  auto up = make();
  up->endPart(partA, QByteArray(10, 'a'));

  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < 12; ++i) waits.push_back(nextBackOff());
  EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 5), (std::vector{1000ms, 2000ms, 4000ms, 4000ms, 4000ms}));
  ASSERT_TRUE(idle());
  EXPECT_EQ(up->brokenReason(), std::nullopt);  // the success reset the count
  EXPECT_EQ(chunks().size(), 13u);

  up->endPart(partB, QByteArray(10, 'b'));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(nextBackOff(), i == 0 ? 1000ms : i == 1 ? 2000ms : 4000ms);
  ASSERT_TRUE(idle());
  EXPECT_EQ(up->brokenReason(), "http 502");
  // 25 matches the failed attempts: 12 for part A and 13 for part B, the last of which is not
  // followed by another request.
  EXPECT_EQ(up->summary(), "2 chunks 0 kB resends 25");
  up->discard("later");
  EXPECT_EQ(up->brokenReason(), "http 502");  // the first reason stays
  ASSERT_TRUE(idle());
  EXPECT_EQ(backend.requests("DELETE", streamPath).size(), 1u);  // sent all the same
}

TEST_F(TakeStreamUploaderTest, DroppingAPartWhileItsChunkIsInFlight) {
  // The answer takes 300ms, which keeps chunk 0 on the wire while the part is dropped.
  backend.answer("PUT", chunkPath(partA, 0), status(200, 300ms));
  backend.answer("DELETE", streamPath + "/parts/" + uuidText(partA), status(204));
  auto up = make();
  up->append(QByteArray(2 * 16384 + 5, 'a'), partA);
  ASSERT_TRUE(waitUntil([&] { return chunks().size() == 1; }));
  up->dropPart(partA);
  up->append(QByteArray("more"), partA);
  ASSERT_TRUE(idle());
  EXPECT_EQ(chunks().size(), 1u);  // the part's other chunk is never sent
  EXPECT_EQ(backend.requests("DELETE", streamPath + "/parts/" + uuidText(partA)).size(), 1u);
  // The chunk already under way still adds its 16384 bytes, hence 16 kB, but the dropped part no
  // longer counts towards the chunks.
  EXPECT_EQ(up->summary(), "0 chunks 16 kB resends 0");
  EXPECT_EQ(runTask(up->manifest({partA}, 1s)), std::nullopt);
}

TEST_F(TakeStreamUploaderTest, AppendsFromAnotherThread) {
  for (int seq = 0; seq < 4; ++seq) backend.answer("PUT", chunkPath(partA, seq), status(200));
  auto up = make();
  // The raw pointer leaves the use count alone, and the fixture keeps the uploader alive past
  // join(). 64 pieces of 1024 bytes are 65536, exactly four chunks, so endPart() adds no fifth.
  std::thread producer([up, part = partA] {
    for (int i = 0; i < 64; ++i) up->append(QByteArray(1024, static_cast<char>(i)), part);
    up->endPart(part);
  });
  producer.join();
  ASSERT_TRUE(idle());
  const auto manifest = runTask(up->manifest({partA}, 5s));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(*manifest, (std::vector<Part>{{partA, 4}}));
}

}  // namespace
}  // namespace talvo::kit
