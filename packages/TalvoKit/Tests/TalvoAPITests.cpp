/*
 * Runs TalvoAPI, and a ContextPickerModel on top of it, against local scripted HTTP servers, and
 * checks both what goes out on the wire and how answers, failures and odd input come back. A test
 * scripts the backend, makes a client, runs the returned task to its end and then looks at the
 * result, the exception or the recorded requests. Clients from api() share the fixture's network
 * manager and an authorize step that logs each timeout, so an empty log shows that this step never
 * ran. The streaming, redirect and cancellation tests hold answers back, reroute them or cut them
 * off to catch a call half way through.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <QNetworkAccessManager>
#include <QPromise>
#include <QTcpServer>

#include "KitTestSupport.h"
#include "TalvoKit/Backend/ContextPickerModel.h"
#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "TalvoPlatform/Identifiers.h"
#include "testing/FakeBackend.h"

namespace talvo::kit {
namespace {

using talvo::kit::testing::runTask;
using talvo::testing::FakeBackend;
using talvo::testing::RecordedRequest;
using talvo::testing::ScriptedAnswer;

const std::string kPromptID = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
// 64 hex digits, so it passes the format check, but it is not the hash of the bytes served under
// it below.
const std::string kDigest(64, 'A');
/// The SHA-256 of no bytes, in upper case.
const std::string kEmptyBlobDigest = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

// The second context is not live and carries a state, from which health() must yield busy.
const char* kContextsBody =
    R"({"active":"work","contexts":[{"name":"talvo","live":true},{"name":"work","live":false,"state":"busy"}]})";
const char* kPromptBody =
    R"({"pending_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","context":"work","tool_name":"Bash",)"
    R"("description":"Run it","input_preview":"ls","expires_at":"2026-03-01T12:00:00Z","status":"approved"})";
const char* kUsageBody =
    R"({"usage":[{"provider":"claude","window":"5h","used_percent":12.5,"stale":false,"as_of":"2026-03-01T12:00:00Z"}]})";
const char* kAccountUsageBody =
    R"({"week_pct":42,"spend":{"period_start":"2026-03-01T00:00:00Z","period_end":"2026-04-01T00:00:00Z",)"
    R"("total_usd":1.5,"by_category":[{"category":"Speech","usd":1.5,"count":3}]}})";

ScriptedAnswer apiReply(int status, std::string body, std::string contentType = "application/json",
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     std::chrono::milliseconds delay = {}) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.contentType = std::move(contentType);
  answer.headers = std::move(headers);
  answer.delay = delay;
  return answer;
}

class TalvoAPITest : public ::testing::Test {
 protected:
  TalvoAPI api() {
    // Logs the transfer timeout, which must therefore be set on the request before authorize runs.
    // It then plants an Authorization header and pads the user id with spaces: the first must be
    // gone and the second trimmed on the wire, as EveryCallSendsItsRecipe checks. The callback
    // holds this, so the fixture must outlive every call made through the client.
    return TalvoAPI(QUrl(QString::fromStdString(backend.url())), &session, [this](QNetworkRequest& request) {
      timeouts.push_back(request.transferTimeout());
      request.setRawHeader("Authorization", "Bearer left-over");
      TalvoBackend::apply(TalvoBackend::betaAuthHeaders(" user-1 ", std::string("token-1")), request);
    });
  }

  RecordedRequest onlyRequest() {
    const auto all = backend.requests();
    EXPECT_EQ(all.size(), 1u);
    // EXPECT_EQ does not stop the test, so an empty list still gets here, and front() on it would
    // be undefined behaviour.
    return all.empty() ? RecordedRequest{} : all.front();
  }

  FakeBackend backend;
  QNetworkAccessManager session;
  std::vector<int> timeouts;
};

// One row per call: what to invoke, what the server answers and what must arrive there. The path
// is the script's key and has no query, while target is the raw form with the query, as in
// ".../clear" against ".../clear?skip_wrap_up=true".
struct CallCase {
  const char* name;
  // Takes the client by value so that the coroutine frame owns it. The lambdas in the table
  // capture nothing, so nothing else has to stay alive while the task runs.
  std::function<QCoro::Task<void>(TalvoAPI)> call;
  const char* method;
  const char* path;  // as decoded by the server, for the script
  std::string target;
  const char* answer;
  // nullopt demands an empty body and also that no Content-Type is sent.
  std::optional<std::string> body;  // a JSON body is sent with "Content-Type: application/json"
  // The transfer timeout in milliseconds, compared with what the authorize step logged. The blob
  // row replaces it with 30000.
  int timeout = 15000;
};

// The clearContext rows answer with an empty body and with "not json", which shows that a
// successful answer to that call is not decoded. The fetchBlob row can answer with no bytes
// because it asks for the digest of no bytes; with another digest the call would throw.
std::vector<CallCase> callCases() {
  return {
      {"fetchContexts", [](TalvoAPI api) -> QCoro::Task<void> { co_await api.fetchContexts(); }, "GET",
       "/api/v1/contexts", "/api/v1/contexts", kContextsBody, std::nullopt},
      {"setActiveContext", [](TalvoAPI api) -> QCoro::Task<void> { co_await api.setActiveContext("work"); }, "PUT",
       "/api/v1/contexts/active", "/api/v1/contexts/active", kContextsBody, R"({"context":"work"})"},
      {"clearContext", [](TalvoAPI api) -> QCoro::Task<void> { co_await api.clearContext("work", false); }, "POST",
       "/api/v1/contexts/work/clear", "/api/v1/contexts/work/clear", "", std::nullopt},
      {"clearContext skipping the wrap-up",
       [](TalvoAPI api) -> QCoro::Task<void> { co_await api.clearContext("work", true); }, "POST",
       "/api/v1/contexts/work/clear", "/api/v1/contexts/work/clear?skip_wrap_up=true", "not json", std::nullopt},
      {"deleteContext", [](TalvoAPI api) -> QCoro::Task<void> { co_await api.deleteContext("work"); }, "DELETE",
       "/api/v1/contexts/work", "/api/v1/contexts/work", kContextsBody, std::nullopt},
      {"setContextVoice", [](TalvoAPI api) -> QCoro::Task<void> { co_await api.setContextVoice("work", "aoede"); },
       "PUT", "/api/v1/contexts/work/voice", "/api/v1/contexts/work/voice", kContextsBody, R"({"voice":"aoede"})"},
      {"setContextVoice without a voice",
       [](TalvoAPI api) -> QCoro::Task<void> { co_await api.setContextVoice("work", std::nullopt); }, "PUT",
       "/api/v1/contexts/work/voice", "/api/v1/contexts/work/voice", kContextsBody, R"({"voice":null})"},
      {"fetchVoices", [](TalvoAPI api) -> QCoro::Task<void> { co_await api.fetchVoices(); }, "GET",
       "/api/v1/tts/voices", "/api/v1/tts/voices", R"({"voices":[]})", std::nullopt},
      {"permissionPrompt fetch", [](TalvoAPI api) -> QCoro::Task<void> { co_await api.permissionPrompt(kPromptID); },
       "GET", "/api/v1/permission_prompt/6f9619ff-8b86-d011-b42d-00c04fc964ff",
       "/api/v1/permission_prompt/" + kPromptID, kPromptBody, std::nullopt},
      {"permissionPrompt allow",
       [](TalvoAPI api) -> QCoro::Task<void> { co_await api.permissionPrompt(kPromptID, true); }, "POST",
       "/api/v1/permission_prompt/6f9619ff-8b86-d011-b42d-00c04fc964ff/respond",
       "/api/v1/permission_prompt/" + kPromptID + "/respond", kPromptBody, R"({"behavior":"allow"})"},
      {"permissionPrompt deny",
       [](TalvoAPI api) -> QCoro::Task<void> { co_await api.permissionPrompt(kPromptID, false); }, "POST",
       "/api/v1/permission_prompt/6f9619ff-8b86-d011-b42d-00c04fc964ff/respond",
       "/api/v1/permission_prompt/" + kPromptID + "/respond", kPromptBody, R"({"behavior":"deny"})"},
      {"fetchBlob", [](TalvoAPI api) -> QCoro::Task<void> { co_await api.fetchBlob(kEmptyBlobDigest); }, "GET",
       "/api/v1/blobs/E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
       "/api/v1/blobs/" + kEmptyBlobDigest, "", std::nullopt, 30000},
      {"fetchContextHealth", [](TalvoAPI api) -> QCoro::Task<void> { co_await api.fetchContextHealth(); }, "GET",
       "/api/v1/contexts/health", "/api/v1/contexts/health", R"({"contexts":[]})", std::nullopt},
      {"fetchAccountUsage", [](TalvoAPI api) -> QCoro::Task<void> { co_await api.fetchAccountUsage(); }, "GET",
       "/api/v1/account/usage", "/api/v1/account/usage", kAccountUsageBody, std::nullopt},
      {"fetchPlanUsage", [](TalvoAPI api) -> QCoro::Task<void> { co_await api.fetchPlanUsage(); }, "GET",
       "/api/v1/usage", "/api/v1/usage", kUsageBody, std::nullopt},
  };
}

TEST_F(TalvoAPITest, EveryCallSendsItsRecipe) {
  for (const CallCase& c : callCases()) {
    SCOPED_TRACE(c.name);
    // Both logs are shared by all rows. Without clearing them, onlyRequest() and the timeout check
    // would also see the rows before.
    backend.clearRequests();
    timeouts.clear();
    backend.answer(c.method, c.path, apiReply(200, c.answer));

    ASSERT_NO_THROW(runTask(c.call(api())));

    const RecordedRequest request = onlyRequest();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.header("X-Talvo-User-Id"), "user-1");
    EXPECT_EQ(request.header("X-Talvo-Auth-Token"), "token-1");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
    // Comparing the whole list also proves that authorize ran exactly once for the call.
    EXPECT_EQ(timeouts, std::vector<int>{c.timeout});
    if (c.body) {
      EXPECT_EQ(request.body, *c.body);
      EXPECT_EQ(request.header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(request.body, "");
      EXPECT_EQ(request.header("Content-Type"), std::nullopt);
    }
  }
}

TEST_F(TalvoAPITest, CallsDecodeTheirAnswers) {
  backend.answer("GET", "/api/v1/contexts", apiReply(200, kContextsBody));
  const SlowAgentContextsResponse contexts = runTask(api().fetchContexts());
  EXPECT_EQ(contexts.active, "work");
  ASSERT_EQ(contexts.contexts.size(), 2u);
  EXPECT_EQ(contexts.contexts[1].health(), SlowAgentContext::Health::busy);

  // The unknown key "extra" must be passed over without failing the decoding.
  backend.answer("GET", "/api/v1/tts/voices",
                 apiReply(200, R"({"voices":[{"id":"aoede","name":"Aoede","description":"Breezy","extra":1}]})"));
  EXPECT_EQ(runTask(api().fetchVoices()), (std::vector<TTSVoice>{{"aoede", "Aoede", "Breezy"}}));

  backend.answer("POST", "/api/v1/permission_prompt/" + kPromptID + "/respond", apiReply(200, kPromptBody));
  EXPECT_EQ(runTask(api().permissionPrompt(kPromptID, true)).status, PermissionPrompt::Status::approved);

  // The length is given because the bytes contain a NUL; built from the pointer alone, the string
  // would end after four characters.
  const std::string png("\x89PNG\0\x01", 6);
  backend.answer("GET", "/api/v1/blobs/" + platform::sha256Hex(png), apiReply(200, png, "image/png"));
  EXPECT_EQ(runTask(api().fetchBlob(platform::sha256Hex(png))), QByteArray::fromStdString(png));
  // Other bytes than the digest names (a blob cut on the way) are refused.
  backend.answer("GET", "/api/v1/blobs/" + kDigest, apiReply(200, png, "image/png"));
  EXPECT_THROW(runTask(api().fetchBlob(kDigest)), TalvoBlobDigestMismatchError);

  backend.answer("GET", "/api/v1/contexts/health", apiReply(200, R"({"contexts":[{"name":"work","live":true}]})"));
  EXPECT_EQ(runTask(api().fetchContextHealth()), (std::vector<SlowAgentContext>{{"work", true}}));

  backend.answer("GET", "/api/v1/account/usage", apiReply(200, kAccountUsageBody));
  const AccountUsage usage = runTask(api().fetchAccountUsage());
  EXPECT_EQ(usage.weekPct, 42);
  EXPECT_EQ(usage.spend.byCategory.size(), 1u);

  backend.answer("GET", "/api/v1/usage", apiReply(200, kUsageBody));
  const auto windows = runTask(api().fetchPlanUsage());
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].id(), "claude/5h");
}

TEST_F(TalvoAPITest, StatusOutsideTwoHundredsIsAnHTTPError) {
  // The bodies are empty throughout, so for this call the status alone decides on success.
  for (int status : {200, 204, 299}) {
    backend.answerOnce("POST", "/api/v1/contexts/work/clear", apiReply(status, ""));
    EXPECT_NO_THROW(runTask(api().clearContext("work", false))) << status;
  }
  // The body would decode well, so a failure can only come from the status. The 3xx answers carry
  // no Location, so there is nothing to follow and they surface with their own code.
  for (int status : {300, 304, 400, 401, 403, 404, 500, 503}) {
    backend.answerOnce("GET", "/api/v1/contexts", apiReply(status, kContextsBody));
    try {
      runTask(api().fetchContexts());
      ADD_FAILURE() << status << " succeeded";
    } catch (const TalvoHTTPError& error) {
      EXPECT_EQ(error.statusCode(), status);
      EXPECT_EQ(std::string(error.what()), "Talvo returned HTTP " + std::to_string(status) + ".");
    }
  }
}

TEST_F(TalvoAPITest, UndecodableSuccessBodiesFailWithTheDecoderError) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/v1/contexts", ""},
      {"/api/v1/contexts", "not json"},
      {"/api/v1/contexts", R"({"contexts":[]})"},                       // no "active"
      {"/api/v1/contexts/health", R"({"health":[]})"},                  // no "contexts"
      {"/api/v1/tts/voices", R"({"voices":[{"id":"a","name":"A"}]})"},  // a voice without description
      {"/api/v1/usage", R"({"usage":[{"provider":"claude","window":"5h","used_percent":1,"stale":false}]})"},
      {"/api/v1/account/usage",
       R"({"spend":{"period_start":"2025-03-01T00:00:00.000Z","period_end":"2025-04-01T00:00:00Z","total_usd":0,"by_category":[]}})"},
  };
  for (const auto& [path, body] : cases) {
    backend.answer("GET", path, apiReply(200, body));
    // A std::string, because == between two const char* compares addresses and not text. Exactly
    // one of the conditions below holds for each path in the table.
    const std::string p = path;
    auto call = [&]() -> void {
      if (p == "/api/v1/contexts") runTask(api().fetchContexts());
      if (p == "/api/v1/contexts/health") runTask(api().fetchContextHealth());
      if (p == "/api/v1/tts/voices") runTask(api().fetchVoices());
      if (p == "/api/v1/usage") runTask(api().fetchPlanUsage());
      if (p == "/api/v1/account/usage") runTask(api().fetchAccountUsage());
    };
    EXPECT_THROW(call(), platform::JsonError) << path << " " << body;
  }
  // The table above leaves as_of out; here it is present but null, and the message has to name the
  // field and say so.
  backend.answer("GET", "/api/v1/usage",
                 apiReply(200, R"({"usage":[{"provider":"c","window":"w","used_percent":1,"stale":false,"as_of":null}]})"));
  try {
    runTask(api().fetchPlanUsage());
    ADD_FAILURE() << "decoded";
  } catch (const platform::JsonError& error) {
    EXPECT_STREQ(error.what(), "as_of is null");
  }
  // Puts "expired" in place of the 8 characters of "approved". A status the decoder does not
  // accept must be an error and must not turn into some default.
  backend.answer("GET", "/api/v1/permission_prompt/" + kPromptID,
                 apiReply(200, std::string(kPromptBody).replace(std::string(kPromptBody).find("approved"), 8, "expired")));
  EXPECT_THROW(runTask(api().permissionPrompt(kPromptID)), platform::JsonError);
}

TEST_F(TalvoAPITest, ContextNamesAreSentAsOneEncodedSegment) {
  // The server matches on the decoded path, so the scripts use the plain names. Only the raw
  // target can show whether a name stayed a single segment.
  backend.answer("DELETE", "/api/v1/contexts/a/b c", apiReply(200, kContextsBody));
  backend.answer("POST", "/api/v1/contexts/a?b#c%d/clear", apiReply(200, ""));
  runTask(api().deleteContext("a/b c"));
  runTask(api().clearContext("a?b#c%d", true));
  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Left as it is, the slash would split the name into two segments, so it goes out as %2F.
  EXPECT_EQ(requests[0].target, "/api/v1/contexts/a%2Fb%20c");
  // A bare ? or # would end the path, and the name's own % has to become %25 so that decoding
  // gives "a?b#c%d" back. The one real question mark starts the query.
  EXPECT_EQ(requests[1].target, "/api/v1/contexts/a%3Fb%23c%25d/clear?skip_wrap_up=true");
}

TEST_F(TalvoAPITest, RefusedInputSendsNothingAndSkipsAuthorize) {
  // The call parameter stays alive until runTask() returns. The lambdas below depend on that,
  // because their captures live in the closure and not in the coroutine frame.
  auto expectRefused = [&](std::function<QCoro::Task<void>(TalvoAPI)> call, const std::string& what) {
    EXPECT_THROW(runTask(call(api())), TalvoBadURLError) << what;
  };
  // An empty name would leave the segment out, and "." and ".." are steps within a path, so each
  // of them would address something other than a context.
  for (const std::string& name : {std::string(), std::string("."), std::string("..")}) {
    expectRefused([name](TalvoAPI api) -> QCoro::Task<void> { co_await api.deleteContext(name); }, "delete " + name);
    expectRefused([name](TalvoAPI api) -> QCoro::Task<void> { co_await api.clearContext(name, false); }, "clear " + name);
    expectRefused([name](TalvoAPI api) -> QCoro::Task<void> { co_await api.setContextVoice(name, "v"); }, "voice " + name);
  }
  // In turn: a hyphen missing, one character too many, a last character that is not a hex digit, a
  // path step, and nothing at all.
  for (const std::string& id : {std::string("6f9619ff8b86-d011-b42d-00c04fc964ff"),
                                std::string("6f9619ff-8b86-d011-b42d-00c04fc964ff0"),
                                std::string("6f9619ff-8b86-d011-b42d-00c04fc964fg"), std::string("../x"), std::string()}) {
    // Without a value the prompt is fetched, with one it is answered. These go to different paths,
    // and both must check the id first.
    for (std::optional<bool> allow : {std::optional<bool>(), std::optional<bool>(true)}) {
      expectRefused([id, allow](TalvoAPI api) -> QCoro::Task<void> { co_await api.permissionPrompt(id, allow); },
                    "prompt " + id);
    }
  }
  // One digit short, one too many, twice the right length with a last character that is not a hex
  // digit, and empty.
  for (const std::string& digest : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                    std::string(63, 'a') + "/", std::string()}) {
    expectRefused([digest](TalvoAPI api) -> QCoro::Task<void> { co_await api.fetchBlob(digest); }, "blob " + digest);
  }
  const TalvoAPI plainHTTP(QUrl(QStringLiteral("http://example.invalid")), &session,
                           [this](QNetworkRequest&) { timeouts.push_back(0); });
  EXPECT_THROW(runTask(plainHTTP.fetchContexts()), TalvoBadURLError);

  EXPECT_TRUE(backend.requests().empty());
  EXPECT_TRUE(timeouts.empty()) << "authorize ran";
}

TEST_F(TalvoAPITest, AStreamedBlobReachesTheSinkPieceByPieceAsItArrives) {
  // Two and a half pieces, then three pieces and 17 bytes. Neither ends on a piece boundary, so
  // what is left over has to be handed on too, and for the first part this must happen while the
  // reply is still open; holding it back until a piece is full would fail the wait below.
  std::string first(TalvoAPI::blobChunkBytes * 5 / 2, 'a');
  std::string second(TalvoAPI::blobChunkBytes * 3 + 17, 'b');
  const auto stream = backend.expectStream("/api/v1/blobs/" + kDigest);
  std::string received;
  qsizetype largest = 0;
  bool done = false;
  // Given a name and not called in place, because the coroutine reads its reference captures
  // through this closure until it ends.
  auto download = [&]() -> QCoro::Task<void> {
    co_await api().streamBlob(kDigest, 1 << 20, [&](QByteArrayView chunk) {
      largest = std::max(largest, chunk.size());
      received.append(chunk.data(), static_cast<std::size_t>(chunk.size()));
      return QtFuture::makeReadyFuture();
    });
    done = true;
  };
  auto task = download();
  stream->send(first);
  // The first part is handed on while the rest has not been sent yet.
  ASSERT_TRUE(testing::waitUntil([&] { return received.size() == first.size(); }));
  EXPECT_FALSE(done);
  stream->send(second);
  stream->close();
  ASSERT_TRUE(testing::waitUntil([&] { return done; }));
  // kDigest is not the hash of these bytes and the call still ends normally: unlike fetchBlob(),
  // streamBlob() does not compare the content with the digest.
  EXPECT_EQ(received, first + second);
  EXPECT_LE(largest, TalvoAPI::blobChunkBytes);
}

TEST_F(TalvoAPITest, AStreamedBlobWaitsWhileTheSinkIsFullAndNobodyWaitsForIt) {
  // Every piece fills the sink until the test makes room; the last ones
  // arrive after the reply has ended.
  const std::string blob = std::string(TalvoAPI::blobChunkBytes * 2, 'a') + std::string(TalvoAPI::blobChunkBytes, 'b') + "end";
  const auto stream = backend.expectStream("/api/v1/blobs/" + kDigest);
  std::string received;
  int pieces = 0;
  int whileFull = 0;
  // Holds a value while the sink counts as full. The future made from it is what streamBlob() has
  // to wait for before it hands on the next piece.
  std::optional<QPromise<void>> full;
  bool done = false;
  auto download = [&]() -> QCoro::Task<void> {
    co_await api().streamBlob(kDigest, 1 << 20, [&](QByteArrayView chunk) {
      // A value still present here means that a piece came before the test made room. It is only
      // counted at this point and checked at the end.
      if (full) ++whileFull;
      ++pieces;
      received.append(chunk.data(), static_cast<std::size_t>(chunk.size()));
      full.emplace();
      full->start();
      return full->future();
    });
    done = true;
  };
  auto task = download();
  stream->send(blob);
  stream->close();
  // Each round waits for piece number made or for the end of the call, and then makes room for one
  // more. finish() must come before reset(), since destroying an unfinished QPromise cancels its
  // future.
  for (int made = 1; !done; ++made) {
    ASSERT_TRUE(testing::waitUntil([&] { return pieces == made || done; }));
    if (done) break;
    full->finish();
    full.reset();
  }
  EXPECT_EQ(received, blob);
  EXPECT_EQ(whileFull, 0) << "a piece was handed on while the sink was full";
  EXPECT_GE(pieces, 3);
}

TEST_F(TalvoAPITest, AStreamedBlobOverItsCapIsRefusedWithASentence) {
  // 102400 bytes, which the sentence gives as 100 kB, counting 1024 bytes to the kB. The cases go
  // one byte over this and then exactly up to it, which is still allowed.
  const std::int64_t cap = 100 * 1024;
  const std::string sentence = "Attachments larger than 100 kB are not downloaded.";
  std::size_t handedOn = 0;
  const auto sink = [&](QByteArrayView chunk) {
    handedOn += static_cast<std::size_t>(chunk.size());
    return QtFuture::makeReadyFuture();
  };

  // Announced by its length: refused before any byte is handed on.
  backend.answerOnce("GET", "/api/v1/blobs/" + kDigest, apiReply(200, std::string(cap + 1, 'x'), "video/mp4"));
  try {
    runTask(api().streamBlob(kDigest, cap, sink));
    ADD_FAILURE() << "no error";
  } catch (const TalvoBlobTooLargeError& error) {
    EXPECT_EQ(error.sentence(), sentence);
  }
  EXPECT_EQ(handedOn, 0u);

  // Not announced: refused once the bytes pass the cap; no more reach the sink.
  const auto stream = backend.expectStream("/api/v1/blobs/" + kDigest);
  // The stream is left open, so the refusal has to come from counting the bytes and cannot wait
  // for the end of the reply.
  stream->send(std::string(cap + 1, 'x'));
  EXPECT_THROW(runTask(api().streamBlob(kDigest, cap, sink)), TalvoBlobTooLargeError);
  EXPECT_LE(handedOn, static_cast<std::size_t>(cap));

  // Exactly the cap is fine; an error status hands nothing on.
  handedOn = 0;
  backend.answerOnce("GET", "/api/v1/blobs/" + kDigest, apiReply(200, std::string(cap, 'x'), "video/mp4"));
  runTask(api().streamBlob(kDigest, cap, sink));
  EXPECT_EQ(handedOn, static_cast<std::size_t>(cap));
  handedOn = 0;
  // The body of an error answer is not the blob, so none of this JSON may reach the sink.
  backend.answerOnce("GET", "/api/v1/blobs/" + kDigest, apiReply(404, R"({"error":"gone"})"));
  EXPECT_THROW(runTask(api().streamBlob(kDigest, cap, sink)), TalvoHTTPError);
  EXPECT_EQ(handedOn, 0u);
}

TEST_F(TalvoAPITest, UpperCaseDigestsAndMixedCasePromptIDsGoOutUnchanged) {
  const std::string mixedID = "6F9619FF-8b86-D011-b42d-00C04FC964FF";
  // The answer names the prompt in lower case, and the call accepts that for an id given in mixed
  // case.
  backend.answer("GET", "/api/v1/permission_prompt/" + mixedID, apiReply(200, kPromptBody));
  runTask(api().permissionPrompt(mixedID));
  // The digest of no bytes with its letters in mixed case. The request must keep this spelling,
  // while the check of the received bytes has to ignore case.
  const std::string digest = "E3B0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852B855";
  backend.answer("GET", "/api/v1/blobs/" + digest, apiReply(200, ""));
  EXPECT_EQ(runTask(api().fetchBlob(digest)), QByteArray());
  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v1/permission_prompt/" + mixedID);
  EXPECT_EQ(requests[1].target, "/api/v1/blobs/" + digest);
}

TEST_F(TalvoAPITest, BasePathPrefixStaysInFront) {
  backend.answer("GET", "/prefix/api/v1/contexts", apiReply(200, kContextsBody));
  // The slash at the end of the base must not be doubled before "api". No authorize step is
  // passed, which the constructor allows.
  const TalvoAPI prefixed(QUrl(QString::fromStdString(backend.url() + "/prefix/")), &session);
  runTask(prefixed.fetchContexts());
  EXPECT_EQ(onlyRequest().target, "/prefix/api/v1/contexts");
}

TEST_F(TalvoAPITest, RedirectsAreFollowedOnlyWithinTheOrigin) {
  FakeBackend elsewhere;
  // A second server is another origin. It is scripted with a good answer, so following the
  // redirect would succeed, and its empty request list shows that neither the request nor the auth
  // headers went there.
  elsewhere.answer("GET", "/api/v1/contexts", apiReply(200, kContextsBody));
  backend.answer("GET", "/api/v1/contexts",
                 apiReply(302, "", "text/plain", {{"Location", elsewhere.url() + "/api/v1/contexts"}}));
  try {
    runTask(api().fetchContexts());
    ADD_FAILURE() << "followed the redirect";
  } catch (const TalvoHTTPError& error) {
    EXPECT_EQ(error.statusCode(), 302);
  }
  EXPECT_TRUE(elsewhere.requests().empty());

  // A relative Location stays within the origin and is followed, and the second request must carry
  // the auth headers as well.
  backend.answer("GET", "/api/v1/tts/voices", apiReply(302, "", "text/plain", {{"Location", "/api/v2/voices"}}));
  backend.answer("GET", "/api/v2/voices", apiReply(200, R"({"voices":[]})"));
  EXPECT_TRUE(runTask(api().fetchVoices()).empty());
  const auto followed = backend.requests("GET", "/api/v2/voices");
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].header("X-Talvo-User-Id"), "user-1");
}

TEST_F(TalvoAPITest, ARedirectThatWouldDropTheBodyIsAFailure) {
  FakeBackend elsewhere;
  // By convention clients turn a POST into a GET without a body on 301, 302 and 303, so following
  // one would look like success with the text lost. 307 and 308 repeat the method and the body and
  // are followed, but 307 to another origin is refused like the rest.
  const struct {
    int status;
    bool sameOrigin;
    bool delivered;
  } cases[] = {
      {301, true, false}, {302, true, false}, {303, true, false},
      {307, true, true},  {308, true, true},  {307, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.sameOrigin ? " same origin" : " elsewhere"));
    backend.clearRequests();
    elsewhere.clearRequests();
    const std::string target = (c.sameOrigin ? backend.url() : elsewhere.url()) + "/api/v1/moved";
    backend.answer("POST", "/api/v1/turns", apiReply(c.status, "", "text/plain", {{"Location", target}}));
    // Both servers answer GET and POST at the target, so a redirect followed by mistake succeeds
    // and is caught by ADD_FAILURE, with the request lists below as a second check.
    for (FakeBackend* server : {&backend, &elsewhere}) {
      server->answer("GET", "/api/v1/moved", apiReply(200, "{}"));
      server->answer("POST", "/api/v1/moved", apiReply(200, "{}"));
    }
    const auto send = [&] {
      return runTask(api().request("POST", "api/v1/turns", TalvoAPI::Options().withBody("{\"text\":\"hi\"}", "application/json")));
    };
    if (c.delivered) {
      EXPECT_EQ(send(), QByteArray("{}"));
      // Arriving is not enough: it has to be a POST with the original text still in it.
      const auto arrived = backend.requests("POST", "/api/v1/moved");
      ASSERT_EQ(arrived.size(), 1u);
      EXPECT_EQ(arrived[0].body, "{\"text\":\"hi\"}");
      continue;
    }
    try {
      send();
      ADD_FAILURE() << "reported as sent";
    } catch (const TalvoNetworkError& error) {
      EXPECT_EQ(error.what(), "The backend redirected the request (HTTP " + std::to_string(c.status) +
                                  "), so it was not delivered.");
    }
    EXPECT_TRUE(backend.requests("GET", "/api/v1/moved").empty());
    EXPECT_TRUE(elsewhere.requests().empty());
  }
}

// A body that is sent round in circles ends as not delivered, after a bounded number of tries.
TEST_F(TalvoAPITest, ABodyRedirectedInCirclesIsAFailure) {
  // A lasting answer that points back at its own path, so only a limit inside the client can end
  // the call.
  backend.answer("POST", "/api/v1/turns", apiReply(307, "", "text/plain", {{"Location", "/api/v1/turns"}}));
  try {
    runTask(api().request("POST", "api/v1/turns", TalvoAPI::Options().withBody("{}", "application/json")));
    ADD_FAILURE() << "reported as sent";
  } catch (const TalvoNetworkError& error) {
    EXPECT_EQ(std::string(error.what()), "The backend redirected the request too many times, so it was not delivered.");
  }
  const auto tries = backend.requests("POST", "/api/v1/turns");
  // The first send and ten redirects followed, each of them with the full body.
  EXPECT_EQ(tries.size(), 11u);
  for (const auto& tried : tries) EXPECT_EQ(tried.body, "{}");
}

TEST_F(TalvoAPITest, TransportFailuresPassThrough) {
  quint16 closedPort = 0;
  {
    // Takes a free port from the system and gives it back when the server is destroyed at the end
    // of the block, which leaves a port where nothing listens.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    closedPort = probe.serverPort();
  }
  const TalvoAPI unreachable(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort)), &session);
  try {
    runTask(unreachable.fetchContexts());
    ADD_FAILURE() << "reached a closed port";
  } catch (const TalvoNetworkError& error) {
    EXPECT_EQ(error.code(), QNetworkReply::ConnectionRefusedError);
    // Qt's words, made a whole sentence.
    EXPECT_STREQ(error.what(), "Connection refused.");
  }

  // A time-out is a transport failure too (one short real wait).
  backend.answer("GET", "/slow", apiReply(200, "{}", "application/json", {}, std::chrono::milliseconds(600)));
  try {
    // The limit of 100ms runs out well before the answer, which takes 600ms.
    runTask(api().request("GET", "slow", TalvoAPI::Options().withTimeout(std::chrono::milliseconds(100))));
    ADD_FAILURE() << "did not time out";
  } catch (const TalvoNetworkError& error) {
    EXPECT_EQ(error.code(), QNetworkReply::TimeoutError);
    EXPECT_STREQ(error.what(), "The request timed out.");
  }
}

TEST_F(TalvoAPITest, RequestSetsExtraHeadersAndBody) {
  backend.answer("POST", "/api/v1/things", apiReply(201, "made"));
  TalvoAPI::Options options;
  // Both values of the repeated key must reach the server in this order, so the query cannot be
  // kept in a map with unique keys.
  options.query = {{"a", "1"}, {"a", "2"}};
  options.headers = {{"X-Talvo-Pair-Secret", "s3"}, {"X-Talvo-User-Id", "spoofed"}};
  options.body = QByteArray("raw");
  options.contentType = "text/plain";
  const QByteArray answer = runTask(api().request("POST", "api/v1/things", options));
  // 201 counts as success too, and request() returns the body as raw bytes without decoding it as
  // JSON.
  EXPECT_EQ(answer, QByteArray("made"));
  const RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.target, "/api/v1/things?a=1&a=2");
  EXPECT_EQ(request.header("X-Talvo-Pair-Secret"), "s3");
  EXPECT_EQ(request.header("X-Talvo-User-Id"), "user-1");  // authorize runs last
  EXPECT_EQ(request.header("Content-Type"), "text/plain");
  EXPECT_EQ(request.body, "raw");
}

TEST_F(TalvoAPITest, ACallOutlivesTheClientValueItWasMadeFrom) {
  backend.answer("GET", "/api/v1/contexts", apiReply(200, kContextsBody));
  // The client is destroyed as this lambda returns, before the task is run to its end, so the task
  // must keep what it needs and not reach back into the client. The network manager belongs to the
  // fixture and stays.
  auto task = [&] {
    const TalvoAPI shortLived = api();
    return shortLived.fetchContexts();
  }();
  EXPECT_EQ(runTask(std::move(task)).active, "work");
}

TEST_F(TalvoAPITest, HeadersWithLineBreaksAreRefusedBeforeSending) {
  backend.answer("POST", "/api/v1/things", apiReply(200, "{}"));
  // A line break inside a value would end the header there and turn the rest into a header of its
  // own. The cases cover the ways a value gets in: extra headers, the content type and the
  // authorize step. The last one shows that a lone \n is enough to be refused.
  const HeaderMap injected = {{"X-Talvo-Pair-Secret", "s3\r\nX-Injected: 1"}};
  EXPECT_THROW(runTask(api().request("POST", "api/v1/things", TalvoAPI::Options().withHeaders(injected))),
               TalvoBadURLError);
  EXPECT_THROW(
      runTask(api().request("POST", "api/v1/things", TalvoAPI::Options().withBody("x", "text/plain\r\nX-Injected: 1"))),
      TalvoBadURLError);
  const TalvoAPI badToken(QUrl(QString::fromStdString(backend.url())), &session,
                          TalvoBackend::authorizing(TalvoBackend::betaAuthHeaders("user-1", std::string("t\nX: 1"))));
  EXPECT_THROW(runTask(badToken.fetchContexts()), TalvoBadURLError);
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(TalvoAPITest, ACallEndsWhenItsSessionIsDestroyedMidCall) {
  // The 400ms delay makes sure that the call is still unanswered when its network manager goes.
  backend.answer("GET", "/api/v1/contexts", apiReply(200, kContextsBody, "application/json", {}, std::chrono::milliseconds(400)));
  auto doomed = std::make_unique<QNetworkAccessManager>();
  const TalvoAPI client(QUrl(QString::fromStdString(backend.url())), doomed.get());
  auto task = client.fetchContexts();
  // Without this wait the manager could be destroyed before the request is on the wire, which
  // would be a different case.
  ASSERT_TRUE(backend.waitForRequests(1));
  // Replies are children of their manager and are deleted with it, so the waiting call loses its
  // reply and must still come to an end.
  doomed.reset();
  try {
    // The limit of five seconds turns a call that is never resumed into a failed test instead of a
    // hang.
    runTask(std::move(task), std::chrono::seconds(5));
    ADD_FAILURE() << "finished without its session";
  } catch (const TalvoNetworkError& error) {
    EXPECT_EQ(error.code(), QNetworkReply::OperationCanceledError);
  }
}

// Hands each call to whichever client is current, so a test can replace the
// session under a model.
class SwappableContexts final : public SlowAgentContextsService {
 public:
  // Keeps the address of the caller's shared_ptr and not a copy of it, so replacing the client
  // there takes effect from the next call on. That pointer has to outlive this object.
  explicit SwappableContexts(const std::shared_ptr<TalvoAPI>* current) : current_(current) {}
  // A plain function and not a coroutine, like the others here: the current client is looked up at
  // the moment of the call, and a task already started stays with the client it came from.
  QCoro::Task<SlowAgentContextsResponse> fetchContexts() const override { return (*current_)->fetchContexts(); }
  QCoro::Task<SlowAgentContextsResponse> setActiveContext(std::string name) const override {
    return (*current_)->setActiveContext(std::move(name));
  }
  QCoro::Task<void> clearContext(std::string name, bool skipWrapUp) const override {
    return (*current_)->clearContext(std::move(name), skipWrapUp);
  }
  QCoro::Task<SlowAgentContextsResponse> deleteContext(std::string name) const override {
    return (*current_)->deleteContext(std::move(name));
  }
  QCoro::Task<SlowAgentContextsResponse> setContextVoice(std::string name,
                                                         std::optional<std::string> voice) const override {
    return (*current_)->setContextVoice(std::move(name), std::move(voice));
  }
  QCoro::Task<std::vector<TTSVoice>> fetchVoices() const override { return (*current_)->fetchVoices(); }

 private:
  const std::shared_ptr<TalvoAPI>* current_;
};

TEST_F(TalvoAPITest, APickerRefreshesAgainAfterItsSessionDiedMidCall) {
  backend.answer("GET", "/api/v1/contexts",
                 apiReply(200, kContextsBody, "application/json", {}, std::chrono::milliseconds(300)));
  auto doomed = std::make_unique<QNetworkAccessManager>();
  auto current = std::make_shared<TalvoAPI>(QUrl(QString::fromStdString(backend.url())), doomed.get());
  // The picker is given plain pointers to this stream and, through the service, to current, so
  // both are declared before it and are destroyed after it.
  LedgerStreamClient stream{std::make_shared<ManualAsyncClock>()};
  ContextPickerModel picker(std::make_shared<SwappableContexts>(&current), &stream);

  auto first = picker.refresh();
  ASSERT_TRUE(backend.waitForRequests(1));
  doomed.reset();
  // Ends without throwing: refresh() takes the network error in and shows it as the unavailable
  // state.
  runTask(std::move(first), std::chrono::seconds(5));
  EXPECT_EQ(picker.loadState(), ContextPickerModel::LoadState::unavailable);

  // The ended call must not leave the model believing a fetch is still running.
  current = std::make_shared<TalvoAPI>(api());
  runTask(picker.refresh(), std::chrono::seconds(5));
  // One request from each refresh. A model still waiting for the call that ended would have sent
  // nothing more and left this at 1.
  EXPECT_EQ(backend.requests().size(), 2u);
  EXPECT_EQ(picker.loadState(), ContextPickerModel::LoadState::loaded);
  EXPECT_EQ(picker.active(), "work");
}

// The backend keeps the last switch it carries out: a pick made while another
// waits for its answer goes out only after it, so the newest is the one kept.
TEST_F(TalvoAPITest, APickMadeWhileAnotherIsInFlightIsTheOneTheBackendKeeps) {
  // Held by a shared_ptr in both the test and the backend's handler, with the mutex guarding each
  // access. overlapped turns true when a further switch arrives while the first is still
  // unanswered.
  struct Switches {
    std::mutex mutex;
    std::vector<std::string> carriedOut;
    bool overlapped = false;
    bool firstAnswered = false;
  };
  const auto switches = std::make_shared<Switches>();
  const auto held = std::make_shared<talvo::testing::AnswerGate>();
  backend.answerWith("PUT", "/api/v1/contexts/active", [switches, held](const RecordedRequest& request) {
    const std::string pick = platform::parseJson(request.body).value("context", "");
    std::lock_guard lock(switches->mutex);
    if (!switches->carriedOut.empty() && !switches->firstAnswered) switches->overlapped = true;
    switches->carriedOut.push_back(pick);
    ScriptedAnswer answer = apiReply(200, R"({"active":")" + pick + R"(","contexts":[{"name":"talvo","live":true},)"
                                                                    R"({"name":"work","live":true}]})");
    // Only the first answer waits at the gate, so the test decides how long that switch stays in
    // flight. Later ones are answered at once.
    if (switches->carriedOut.size() == 1) answer.gate = held;
    return answer;
  });
  LedgerStreamClient stream{std::make_shared<ManualAsyncClock>()};
  ContextPickerModel picker(std::make_shared<TalvoAPI>(api()), &stream);

  auto first = picker.select("talvo");
  ASSERT_TRUE(talvo::kit::testing::waitUntil([&] { return backend.requests().size() == 1; }));
  auto second = picker.select("work");
  // The second call ends at once: its pick is noted and left to the first call to send, which is
  // why running first to its end below covers both switches.
  EXPECT_TRUE(second.isReady());
  // The newest pick shows immediately, although the backend has not heard of it yet.
  EXPECT_EQ(picker.active(), "work");
  {
    std::lock_guard lock(switches->mutex);
    // Must be set before the gate opens. The second switch can arrive as soon as the first answer
    // is out, and with the flag still false it would be taken for an overlap.
    switches->firstAnswered = true;
  }
  held->open();
  runTask(std::move(first), std::chrono::seconds(10));

  std::lock_guard lock(switches->mutex);
  EXPECT_EQ(switches->carriedOut, (std::vector<std::string>{"talvo", "work"}));
  EXPECT_FALSE(switches->overlapped);
  EXPECT_EQ(picker.active(), "work");
  EXPECT_EQ(picker.switchingTo(), std::nullopt);
}

TEST_F(TalvoAPITest, AReplyWeAbortDoesNotReadAsATimeOut) {
  backend.answer("GET", "/slow", apiReply(200, "{}", "application/json", {}, std::chrono::milliseconds(400)));
  auto task = api().request("GET", "slow");
  ASSERT_TRUE(backend.waitForRequests(1));
  // The test holds only the task, so it reaches the reply as a child of the network manager. The
  // answer takes 400ms, so the reply is still open here.
  for (QNetworkReply* running : session.findChildren<QNetworkReply*>()) abortReply(running);
  try {
    runTask(std::move(task));
    ADD_FAILURE() << "finished after an abort";
  } catch (const TalvoNetworkError& error) {
    // A time limit that runs out must give TimeoutError and "The request timed out." instead, as
    // TransportFailuresPassThrough checks, so the two ways of ending a reply early have to stay
    // distinct.
    EXPECT_EQ(error.code(), QNetworkReply::OperationCanceledError);
    EXPECT_STREQ(error.what(), "The request was cancelled.");
  }
}

}  // namespace
}  // namespace talvo::kit
