// The fake backend is what many tests stand on: check its own contract.
#include "testing/FakeBackend.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace talvo::testing {
namespace {

// A one-time answer is used up before the standing one for the same method and path: the first
// POST gets the 500, the second the 201. A path with no script gets 404.
TEST(FakeBackend, AnswersFromItsScriptAndRecordsRequests) {
  FakeBackend backend;
  backend.answerOnce("POST", "/api/v1/x", {.status = 500, .body = "first", .contentType = "text/plain", .headers = {}, .delay = {}});
  backend.answer("POST", "/api/v1/x", {.status = 201, .body = "always", .contentType = "text/plain", .headers = {}, .delay = {}});
  httplib::Client client("127.0.0.1", backend.port());
  httplib::Headers headers{{"X-Talvo-User-Id", "u1"}};
  // The query is not part of the path a script is matched by: this request still takes the answer
  // of "/api/v1/x" and is recorded under that path, with its query values readable by name.
  auto first = client.Post("/api/v1/x?a=1&b=two", headers, "{\"k\":1}", "application/json");
  auto second = client.Post("/api/v1/x", headers, "", "application/json");
  auto unknown = client.Get("/nowhere");
  ASSERT_TRUE(first && second && unknown);
  EXPECT_EQ(first->status, 500);
  EXPECT_EQ(first->body, "first");
  EXPECT_EQ(second->status, 201);
  EXPECT_EQ(unknown->status, 404);

  auto recorded = backend.requests("POST", "/api/v1/x");
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].queryValue("b"), "two");
  // Sent as "X-Talvo-User-Id" and looked up in lower case: the recorded headers are found whatever
  // their case.
  EXPECT_EQ(recorded[0].header("x-talvo-user-id"), "u1");
  EXPECT_EQ(recorded[0].body, "{\"k\":1}");
  // Two POSTs and the GET that got 404: requests without a script are recorded as well.
  EXPECT_EQ(backend.requests().size(), 3u);
}

// A one-time answer belongs to a request from the moment that request is recorded, not from when
// its answer is written. Otherwise the second request here, answered first, would take "older".
TEST(FakeBackend, OneTimeAnswersGoToRequestsInTheOrderTheyWereRecorded) {
  FakeBackend backend;
  backend.answerOnce("GET", "/api/v1/plan", {.status = 200, .body = "older", .contentType = "text/plain", .headers = {}, .delay = {}});
  backend.answerOnce("GET", "/api/v1/plan", {.status = 200, .body = "newer", .contentType = "text/plain", .headers = {}, .delay = {}});
  // The first request's server thread stalls right after recording it (a busy machine),
  // until the second request has had its whole answer.
  std::promise<void> secondAnswered;
  std::shared_future<void> secondDone = secondAnswered.get_future().share();
  // Only the request marked "1" is held, so the second one passes through the same observer
  // freely. The wait has a limit: if the second answer never comes, the first request goes on
  // after 20 seconds instead of hanging the run.
  backend.observeRequests([secondDone](const RecordedRequest& request) {
    if (request.header("x-order") == "1") secondDone.wait_for(std::chrono::seconds(20));
  });
  // Written by the other thread and read only after the join.
  std::optional<httplib::Result> first;
  std::thread older([&] {
    httplib::Client client("127.0.0.1", backend.port());
    first = client.Get("/api/v1/plan", httplib::Headers{{"X-Order", "1"}});
  });
  // Makes sure the marked request is recorded before the second is sent. Without this wait the
  // second could come in first and rightly get "older".
  ASSERT_TRUE(backend.waitForRequests(1));
  httplib::Client client("127.0.0.1", backend.port());
  auto second = client.Get("/api/v1/plan", httplib::Headers{{"X-Order", "2"}});
  // Must come before the join: the older request is held until this promise is set, so joining
  // first would sit out the observer's whole limit.
  secondAnswered.set_value();
  older.join();
  // The outer optional says the thread stored a result, the inner check that the request itself
  // succeeded.
  ASSERT_TRUE(second && first && *first);
  EXPECT_EQ(second->body, "newer");
  EXPECT_EQ((*first)->body, "older");
}

TEST(FakeBackend, StreamsEventsUntilClosed) {
  FakeBackend backend;
  auto stream = backend.expectStream("/stream");
  std::string received;
  std::thread reader([&] {
    httplib::Client client("127.0.0.1", backend.port());
    // The receiver is called as pieces arrive, and returning true keeps the transfer going. Pieces
    // are appended because one event may come in several.
    client.Get("/stream", [&](const char* data, std::size_t length) {
      received.append(data, length);
      return true;
    });
  });
  ASSERT_TRUE(stream->waitConnected());
  stream->sendEvent("line one\nline two", "7", "agent_response");
  // Closing ends the body in the regular way, which lets the reader's Get return and the join
  // below finish.
  stream->close();
  reader.join();
  // A line break in the data becomes a second "data:" line, as server-sent events require, and the
  // empty line ends the event. The id is written before the event name.
  EXPECT_EQ(received, "id: 7\nevent: agent_response\ndata: line one\ndata: line two\n\n");
}

// The stream handler runs for each request to its path. Returning nothing keeps the stream it was
// given; returning an answer sends that instead, so one path can both stream and refuse.
TEST(FakeBackend, OpensAStreamPerRequestAndHandsOtherRequestsToItsHandler) {
  FakeBackend backend;
  std::atomic<int> opened = 0;
  std::atomic<int> observed = 0;
  backend.streamEvery("/live", [&](const std::shared_ptr<StreamConnection>& stream) -> std::optional<ScriptedAnswer> {
    if (stream->request().queryValue("deny")) {
      return ScriptedAnswer{.status = 401, .body = "no", .contentType = "text/plain", .headers = {}, .delay = {}};
    }
    // Counted up only when a stream is really opened, so the ids 1 and 2 below show that the
    // handler ran anew for the second request.
    stream->sendEvent("hello", std::to_string(++opened));
    stream->close();
    return std::nullopt;
  });
  // Asked about requests no script or stream takes. Returning nothing leaves the usual 404, as
  // "/missing" shows.
  backend.answerUnscripted([](const RecordedRequest& request) -> std::optional<ScriptedAnswer> {
    if (request.path != "/other") return std::nullopt;
    return ScriptedAnswer{.status = 202, .body = "taken", .contentType = "text/plain", .headers = {}, .delay = {}};
  });
  // Counts requests of each kind below: two streams, one refusal, one handled and one missing, 5
  // together.
  backend.observeRequests([&](const RecordedRequest&) { ++observed; });
  httplib::Client client("127.0.0.1", backend.port());
  auto first = client.Get("/live");
  auto second = client.Get("/live");
  auto denied = client.Get("/live?deny=1");
  auto other = client.Get("/other");
  auto missing = client.Get("/missing");
  ASSERT_TRUE(first && second && denied && other && missing);
  EXPECT_EQ(first->body, "id: 1\ndata: hello\n\n");
  EXPECT_EQ(second->body, "id: 2\ndata: hello\n\n");
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->body, "no");
  EXPECT_EQ(other->status, 202);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(observed, 5);
  // The port is taken: a second fake on it fails instead of serving nothing.
  EXPECT_THROW(FakeBackend(backend.port(), 0), std::runtime_error);
}

TEST(FakeBackend, KeepsMultipartBodiesRawWithThePartsInWireOrder) {
  using namespace std::string_literals;
  FakeBackend backend;
  backend.answer("POST", "/upload", {});
  httplib::Client client("127.0.0.1", backend.port());
  // The quotes belong to the header's syntax, not to the boundary: the body's delimiters read
  // --XyZ without them.
  const std::string type = "multipart/form-data; boundary=\"XyZ\"";
  // "zeta" before "alpha": a map by name would turn them round.
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"zeta\"\r\n\r\nlast\r\nletter\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"alpha\"; filename=\"a.wav\"\r\nContent-Type: audio/wav\r\n\r\n"
      "RIFF\0\xff\r\n--XyZ--\r\n"s;
  // Has a part's start but no closing delimiter.
  const std::string broken = "--XyZ\r\nContent-Disposition: form-data; name=\"zeta\"\r\n\r\ncut off";
  ASSERT_TRUE(client.Post("/upload", body, type.c_str()));
  ASSERT_TRUE(client.Post("/upload", broken, type.c_str()));

  const auto recorded = backend.requests("POST", "/upload");
  ASSERT_EQ(recorded.size(), 2u);
  // Compares the zero byte and what follows it too: the body was built with the s suffix, which
  // keeps its full length.
  EXPECT_EQ(recorded[0].body, body);
  EXPECT_EQ(recorded[0].header("Content-Type"), type);
  // The recorded headers are to look as the client sent them, with the content type under its own
  // name and no parked copy beside it.
  EXPECT_EQ(recorded[0].header("X-Fake-Backend-Parked-Content-Type"), std::nullopt);
  ASSERT_EQ(recorded[0].parts.size(), 2u);
  EXPECT_EQ(recorded[0].parts[0].name, "zeta");
  // The line break inside the part is content; only the one right before the next delimiter is
  // taken off.
  EXPECT_EQ(recorded[0].parts[0].content, "last\r\nletter");
  EXPECT_EQ(recorded[0].parts[1].name, "alpha");
  EXPECT_EQ(recorded[0].parts[1].filename, "a.wav");
  EXPECT_EQ(recorded[0].parts[1].contentType, "audio/wav");
  // The length is given because the text holds a zero byte: 4 letters, the zero and 0xff make 6.
  EXPECT_EQ(recorded[0].parts[1].content, std::string("RIFF\0\xff", 6));
  // A body that breaks off is kept as sent, without parts.
  EXPECT_EQ(recorded[1].body, broken);
  EXPECT_TRUE(recorded[1].parts.empty());
}

TEST(FakeBackend, ResetDropsAStreamMidBody) {
  FakeBackend backend;
  auto stream = backend.expectStream("/stream");
  std::string received;
  // Starts as true, so the false expected below can only come from the request.
  bool succeeded = true;
  std::thread reader([&] {
    httplib::Client client("127.0.0.1", backend.port());
    succeeded = static_cast<bool>(client.Get("/stream", [&](const char* data, std::size_t length) {
      received.append(data, length);
      return true;
    }));
  });
  ASSERT_TRUE(stream->waitConnected());
  stream->sendEvent("before", "1");
  // Cuts the connection without the body's final chunk, unlike close(). What was sent before must
  // still reach the reader.
  stream->reset();
  reader.join();
  EXPECT_FALSE(succeeded) << "a body without its final chunk is a failed read";
  EXPECT_EQ(received, "id: 1\ndata: before\n\n");
  EXPECT_FALSE(stream->isConnected());
}

// A dropped request gets no answer at all, not even a status line, and the
// backend goes on answering others.
TEST(FakeBackend, ADroppedRequestIsCutWithoutAnAnswer) {
  FakeBackend backend;
  ScriptedAnswer lost = answer(200, R"({"ok":true})");
  // Wins over the status and body the answer also carries: the client sees neither.
  lost.drop = true;
  backend.answerOnce("PUT", "/lost", lost);
  backend.answer("GET", "/after", answer(200));
  httplib::Client client("127.0.0.1", backend.port());
  const auto dropped = client.Put("/lost", "{}", "application/json");
  EXPECT_FALSE(dropped);
  // Dropped only after it was recorded, so a test can still check that the request arrived.
  EXPECT_EQ(backend.requests("PUT", "/lost").size(), 1u);
  const auto after = client.Get("/after");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

}  // namespace
}  // namespace talvo::testing
