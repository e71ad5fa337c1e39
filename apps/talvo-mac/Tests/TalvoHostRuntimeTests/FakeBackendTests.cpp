// The fake backend is what many tests stand on: check its own contract.
#include "testing/FakeBackend.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace talvo::testing {
namespace {

TEST(FakeBackend, AnswersFromItsScriptAndRecordsRequests) {
  FakeBackend backend;
  backend.answerOnce("POST", "/api/v1/x", {.status = 500, .body = "first", .contentType = "text/plain", .headers = {}, .delay = {}});
  backend.answer("POST", "/api/v1/x", {.status = 201, .body = "always", .contentType = "text/plain", .headers = {}, .delay = {}});
  httplib::Client client("127.0.0.1", backend.port());
  httplib::Headers headers{{"X-Talvo-User-Id", "u1"}};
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
  EXPECT_EQ(recorded[0].header("x-talvo-user-id"), "u1");
  EXPECT_EQ(recorded[0].body, "{\"k\":1}");
  EXPECT_EQ(backend.requests().size(), 3u);
}

TEST(FakeBackend, StreamsEventsUntilClosed) {
  FakeBackend backend;
  auto stream = backend.expectStream("/stream");
  std::string received;
  std::thread reader([&] {
    httplib::Client client("127.0.0.1", backend.port());
    client.Get("/stream", [&](const char* data, std::size_t length) {
      received.append(data, length);
      return true;
    });
  });
  ASSERT_TRUE(stream->waitConnected());
  stream->sendEvent("line one\nline two", "7", "agent_response");
  stream->close();
  reader.join();
  EXPECT_EQ(received, "id: 7\nevent: agent_response\ndata: line one\ndata: line two\n\n");
}

}  // namespace
}  // namespace talvo::testing
