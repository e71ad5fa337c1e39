// The demo backend program, read with the kit's own client and decoders: what
// it answers must decode, account calls need the demo's two headers, pairing
// completes, and a typed turn comes back on the stream with its reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "KitTestSupport.h"
#include "TalvoKit/Backend/ContextConversation.h"
#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Cards/PermissionPrompt.h"
#include "TalvoKit/Voice/VoiceReplyRules.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Json.h"

#ifndef TALVO_DEMO_BACKEND
#error "TALVO_DEMO_BACKEND names the demo backend program"
#endif

namespace talvo::kit {
namespace {

using namespace std::chrono_literals;
using talvo::kit::testing::runTask;
using talvo::kit::testing::spinEventLoop;
using talvo::kit::testing::waitUntil;

// Passed as the event-type filter of ledger fetches. Rows of other types, such as
// away_mode_changed, would otherwise count towards page sizes and shift positions that tests rely
// on, such as a reply at index 0.
const std::vector<std::string> kConversationTypes = {"user_turn", "agent_response"};

/// One running demo backend in a temporary folder, ended with SIGTERM.
class DemoProcess {
 public:
  // A failed start does not throw. It leaves started_ false, so a test must assert started()
  // before it uses the URL. The extra arguments follow the two every instance needs.
  explicit DemoProcess(const QStringList& extra = {}) {
    // The program's standard error goes straight to the test's own, so its messages show up beside
    // the failing assertion and cannot be read back through process_.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{QStringLiteral("--url-file"), path("url"), QStringLiteral("--log"), path("requests.jsonl")};
    process_.start(QStringLiteral(TALVO_DEMO_BACKEND), arguments + extra);
    // waitForStarted only tells that the process was launched. The URL file appears once the
    // program has an address to give, so its existence is the sign of readiness. If the launch
    // fails, the && skips the ten-second wait.
    started_ = process_.waitForStarted(5000) && waitUntil([&] { return QFile::exists(path("url")); }, 10s);
  }
  // A test that already called stop() loses nothing here, since the second call finds the process
  // ended and returns at once.
  ~DemoProcess() { stop(); }

  bool started() const { return started_; }
  qint64 pid() const { return process_.processId(); }
  // Only joins the name to the folder. The file need not exist yet, which is why the constructor
  // can use it for files the program will write.
  QString path(const char* name) const { return directory_.filePath(QString::fromUtf8(name)); }

  // The raw text with its line end, which one test checks. A file that cannot be opened gives an
  // empty string.
  std::string urlFileText() const {
    std::ifstream in(path("url").toStdString());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string url() const {
    std::string text = urlFileText();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Reads the whole log anew on each call, one JSON document per line, so a result is a snapshot.
  // Call it after the requests of interest have been answered.
  std::vector<platform::Json> logLines() const {
    std::ifstream in(path("requests.jsonl").toStdString());
    std::vector<platform::Json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(platform::parseJson(line));
    return lines;
  }

  /// SIGTERM; true when the program ended by itself with status 0.
  bool stop() {
    // Makes repeated calls harmless: the first call's result is returned again. A process that
    // never started gives false, the initial value of stopped_.
    if (process_.state() == QProcess::NotRunning) return stopped_;
    process_.terminate();
    // All three must hold: it ended within five seconds, it was not killed by a signal, and its
    // status is 0. A program that simply died of SIGTERM counts as a crash exit for QProcess and
    // so gives false.
    stopped_ = process_.waitForFinished(5000) && process_.exitStatus() == QProcess::NormalExit &&
               process_.exitCode() == 0;
    // The fallback for a program that ignored SIGTERM or hangs. It keeps the process from
    // outliving the test, while stopped_ stays false so the caller still sees the failure.
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(2000);
    }
    return stopped_;
  }

 private:
  // Declared before process_ so that it is destroyed after it: the folder with the URL file and
  // the log is removed only when the process object is gone.
  QTemporaryDir directory_;
  QProcess process_;
  bool started_ = false;
  bool stopped_ = false;
};

/// The demo account's client of one running demo.
TalvoAPI demoAccount(const DemoProcess& demo, QNetworkAccessManager& session) {
  // The address is read from the URL file at this moment, so the demo must have started. The
  // client gets a pointer to the session, so callers declare the session first and let it outlive
  // the client.
  return TalvoAPI(QUrl(QString::fromStdString(demo.url())), &session,
                  TalvoBackend::authorizing(TalvoBackend::betaAuthHeaders("demo-user", "demo-token")));
}

// Each test gets a new fixture object and with it a new demo process, so contexts, pairings and
// turns changed by one test are not seen by the next.
class DemoBackendTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies can use the demo's
  // URL without checking for a start again.
  void SetUp() override { ASSERT_TRUE(demo.started()); }

  TalvoAPI account() const {
    return TalvoAPI(baseURL(), &session, TalvoBackend::authorizing(TalvoBackend::betaAuthHeaders("demo-user", "demo-token")));
  }
  // Built without an authorizer, so its requests carry no account headers. Tests use it for
  // refused calls and for pairing, which works without an account.
  TalvoAPI anonymous() const { return TalvoAPI(baseURL(), &session); }
  QUrl baseURL() const { return QUrl(QString::fromStdString(demo.url())); }

  // One page of at most 200 turns and replies, newest first. It waits for the answer and throws if
  // the call fails.
  std::vector<LedgerEvent> conversation() const {
    return runTask(account().fetchLedger(200, std::nullopt, kConversationTypes)).events;
  }

  // Declared before the session, so the session and its connections are torn down first, while the
  // program is still running.
  DemoProcess demo;
  // Mutable because the const helpers above hand out a non-const pointer to it.
  mutable QNetworkAccessManager session;
};

TEST_F(DemoBackendTest, AStalledBackendStillTakesEveryConnectionAttempt) {
  // Stopped, the program accepts nothing; the kernel's queue must hold what
  // the app opens meanwhile, or those attempts fail long after it resumes.
  const QUrl url = baseURL();
  // SIGSTOP cannot be caught or ignored, so the program is surely halted, while its listening
  // socket stays open in the kernel.
  ASSERT_EQ(::kill(static_cast<pid_t>(demo.pid()), SIGSTOP), 0);
  // Resumes the program on every way out of the test, a failed assertion included. Left stopped,
  // it could not act on the SIGTERM from stop(), which would then wait its five seconds and have
  // to kill it.
  struct Resume {
    qint64 pid;
    ~Resume() { ::kill(static_cast<pid_t>(pid), SIGCONT); }
  } resume{demo.pid()};
  // Declared after the resume guard, so these sockets are closed before the program runs again.
  std::vector<std::unique_ptr<QTcpSocket>> sockets;
  for (int i = 0; i < 16; ++i) {
    sockets.push_back(std::make_unique<QTcpSocket>());
    // Returns at once; the connection is made while waitUntil below runs the event loop. All 16
    // attempts are therefore open at the same time.
    sockets.back()->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(url.port()));
  }
  EXPECT_TRUE(waitUntil(
      [&] {
        // The kernel completes the TCP handshake for a queued connection, so a socket reaches
        // ConnectedState although the stopped program has accepted nothing. With too short a queue
        // some sockets would stay connecting until the five seconds are over.
        return std::all_of(sockets.begin(), sockets.end(),
                           [](const auto& socket) { return socket->state() == QAbstractSocket::ConnectedState; });
      },
      5s));
}

TEST_F(DemoBackendTest, WritesItsLoopbackURLToTheURLFile) {
  const std::string text = demo.urlFileText();
  // Searching backwards from position 0 can only match at the start, so this tests the prefix. It
  // is fatal because back() and substr() below need text that is at least this long.
  ASSERT_EQ(text.rfind("http://127.0.0.1:", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_GT(std::stoi(text.substr(17)), 0);
}

TEST_F(DemoBackendTest, EveryAnswerDecodesWithTheKitsDecoders) {
  const TalvoAPI api = account();
  const std::vector<LedgerEvent> events = conversation();
  ASSERT_FALSE(events.empty());
  std::optional<std::string> imageSHA;
  std::optional<PermissionPrompt> prompt;
  // Later matches overwrite earlier ones. As the page runs from newest to oldest, the oldest image
  // and the oldest prompt remain.
  for (const LedgerEvent& event : events) {
    if (!event.imageAttachments().empty()) imageSHA = event.imageAttachments().front().sha256;
    if (auto found = event.permissionPrompt()) prompt = found;
  }
  // Both checks are fatal because the cases below dereference these optionals.
  ASSERT_TRUE(imageSHA);
  ASSERT_TRUE(prompt);

  // Pairs a call with the label that SCOPED_TRACE prints, so a failure inside a lambda names the
  // call it belongs to.
  struct Case {
    const char* call;
    std::function<void()> run;
  };
  // The order counts, because all cases run against one demo: "contexts" expects "talvo" to be
  // active and so has to come before the case that makes "docs" active. The lambdas capture locals
  // by reference and must run within this test.
  const std::vector<Case> cases = {
      {"auth/me", [&] { EXPECT_EQ(runTask(api.authenticatedUserID()), "demo-user"); }},
      {"contexts", [&] { EXPECT_EQ(runTask(api.fetchContexts()).active, "talvo"); }},
      {"contexts/active", [&] { EXPECT_EQ(runTask(api.setActiveContext("docs")).active, "docs"); }},
      {"contexts/<name>/voice", [&] {
         const auto answer = runTask(api.setContextVoice("infra", std::string("charon")));
         const auto infra = std::find_if(answer.contexts.begin(), answer.contexts.end(),
                                          [](const SlowAgentContext& c) { return c.name == "infra"; });
         // Fatal here means leaving this lambda, not the test. That is enough to protect the
         // dereference on the next line.
         ASSERT_NE(infra, answer.contexts.end());
         EXPECT_TRUE(infra->hasPickedVoice());
       }},
      {"contexts/<name>/clear", [&] { runTask(api.clearContext("docs", true)); }},
      {"contexts/health", [&] { EXPECT_EQ(runTask(api.fetchContextHealth()).size(), 4u); }},
      {"tts/voices", [&] { EXPECT_FALSE(runTask(api.fetchVoices()).empty()); }},
      {"usage", [&] { EXPECT_EQ(PlanUsageProvider::grouped(runTask(api.fetchPlanUsage())).size(), 2u); }},
      {"account/usage", [&] { EXPECT_GT(runTask(api.fetchAccountUsage()).spend.totalUsd, 0); }},
      {"permission_prompt", [&] { EXPECT_EQ(runTask(api.permissionPrompt(prompt->pendingID)), *prompt); }},
      {"blobs", [&] { EXPECT_EQ(platform::sha256Hex(runTask(api.fetchBlob(*imageSHA)).toStdString()), *imageSHA); }},
      {"away_mode", [&] { EXPECT_FALSE(runTask(api.fetchMessageHold())); }},
      {"playback/presence", [&] { runTask(api.postPlaybackPresence("mac-1", false)); }},
      {"playback_claim", [&] { EXPECT_TRUE(runTask(api.claimReplyPlayback(events.back().id(), "mac-1", false)).won); }},
      {"playback/lease",
       [&] { EXPECT_TRUE(runTask(api.reportPlaybackLease(events.back().id(), "mac-1", false, "played")).recording.empty()); }},
      {"recording_state", [&] { runTask(api.postRecordingState(true, QUuid::createUuid(), std::chrono::system_clock::now())); }},
      {"events", [&] { runTask(api.postPlayback(events.back(), "mac-1", "played", false)); }},
      {"desktop", [&] { EXPECT_FALSE(runTask(api.fetchDesktops()).paired); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // A decoder that rejects an answer throws. Catching that per case lets the remaining calls
    // still be tried.
    EXPECT_NO_THROW(c.run());
  }
  // Answering the prompt changes what a later fetch shows.
  EXPECT_EQ(runTask(api.permissionPrompt(prompt->pendingID, true)).status, PermissionPrompt::Status::approved);
  // Without a decision the call only reads, so "approved" here shows that the backend stored the
  // answer and did not merely echo it.
  EXPECT_EQ(runTask(api.permissionPrompt(prompt->pendingID)).status, PermissionPrompt::Status::approved);
}

TEST_F(DemoBackendTest, ServesTheDemoAccountsContextsAndConversation) {
  const auto contexts = runTask(account().fetchContexts()).contexts;
  // A vector and not a map, so the comparison covers the order of the list as well as each
  // context's health.
  std::vector<std::pair<std::string, SlowAgentContext::Health>> healths;
  for (const auto& context : contexts) healths.emplace_back(context.name, context.health());
  EXPECT_EQ(healths, (std::vector<std::pair<std::string, SlowAgentContext::Health>>{
                         {"talvo", SlowAgentContext::Health::live},
                         {"docs", SlowAgentContext::Health::busy},
                         {"infra", SlowAgentContext::Health::stuck},
                         {"research", SlowAgentContext::Health::limited}}));
  // The last context is "research", the limited one, as the comparison above has established.
  EXPECT_NE(contexts.back().healthLabel().find("out of usage until "), std::string::npos);

  const std::vector<LedgerEvent> events = conversation();
  EXPECT_GE(events.size(), 25u);
  // Filled completely before the next loop uses it. A reply stands before its turn in a
  // newest-first page, so a lookup built along the way would not yet hold the turn that tells the
  // reply's context.
  std::unordered_map<std::string, LedgerEvent> byID;
  for (const LedgerEvent& event : events) byID.emplace(event.id(), event);
  std::set<std::string> contextsSeen;
  int typed = 0, spoken = 0, images = 0, links = 0, copyable = 0, sensitive = 0;
  std::map<std::string, std::chrono::system_clock::duration> promptTimes;  // context: time left
  for (const LedgerEvent& event : events) {
    EXPECT_TRUE(event.createdAtIsExact()) << event.id();
    EXPECT_TRUE(ContextConversation::isConversational(event)) << event.id();
    contextsSeen.insert(ContextConversation::context(event, byID));
    if (event.eventType() == "user_turn") ++(event.isVoiceSourced() ? spoken : typed);
    images += static_cast<int>(event.imageAttachments().size());
    links += static_cast<int>(event.linkAttachments().size());
    // A sensitive value is counted apart and not as an ordinary copyable one, so the seed has to
    // contain at least one of each kind.
    for (const auto& value : event.copyableAttachments()) ++(value.sensitive ? sensitive : copyable);
    if (auto prompt = event.permissionPrompt()) {
      EXPECT_EQ(prompt->effectiveStatus(std::chrono::system_clock::now()), PermissionPrompt::Status::pending);
      EXPECT_EQ(prompt->toolName, "Bash");
      // Keyed by context, so two prompts in the same context would count as one. The size of 2
      // checked below therefore also says that they belong to different contexts.
      promptTimes[prompt->context] = *TalvoBackend::parseISO8601(prompt->expiresAt) - std::chrono::system_clock::now();
    }
  }
  EXPECT_EQ(contextsSeen, (std::set<std::string>{"talvo", "docs", "infra", "research"}));
  EXPECT_GT(typed, 0);
  EXPECT_GT(spoken, 0);
  EXPECT_GE(images, 2);
  EXPECT_GE(links, 1);
  EXPECT_GE(copyable, 1);
  EXPECT_GE(sensitive, 1);
  // One prompt waits a day; the other times out while someone tries the demo.
  ASSERT_EQ(promptTimes.size(), 2u);
  // The time left has already shrunk a little when it is measured, so a prompt that waits a day is
  // compared with 23 hours and not with 24.
  EXPECT_GT(promptTimes["infra"], 23h);
  EXPECT_GT(promptTimes["research"], 60s);
  // The limits leave room for the time a start and a fetch take: the prompt must have over a
  // minute left, and no more than three.
  EXPECT_LE(promptTimes["research"], 180s);
  // Newest first, over about two days.
  EXPECT_TRUE(std::is_sorted(events.begin(), events.end(),
                             [](const LedgerEvent& a, const LedgerEvent& b) { return a.createdAt() > b.createdAt(); }));
  EXPECT_GT(events.front().createdAt() - events.back().createdAt(), 24h);

  // A spoken turn's reply plays the spoken clip.
  const auto spokenReply = std::find_if(events.begin(), events.end(), [](const LedgerEvent& e) {
    // The digest is optional, so this picks the newest reply that has a clip at all.
    return e.eventType() == "agent_response" && e.audioBlobSHA();
  });
  ASSERT_NE(spokenReply, events.end());
  const QByteArray clip = runTask(account().replyAudio(*spokenReply));
  // Blobs are named by the SHA-256 of their content. Hashing the received bytes thus proves that
  // the right clip arrived whole.
  EXPECT_EQ(platform::sha256Hex(clip.toStdString()), *spokenReply->audioBlobSHA());
}

/// The HTTP status a call of the kit ends with: 200, or the status of its error.
template <typename Task>
std::int64_t demoCallStatus(Task task) {
  // Only an HTTP error becomes a status. Anything else, such as an answer that does not decode,
  // passes through and fails the test. The result of a successful call is dropped.
  try {
    runTask(std::move(task));
    return 200;
  } catch (const TalvoHTTPError& error) {
    return error.statusCode();
  }
}

TEST_F(DemoBackendTest, AccountCallsNeedBothHeaders) {
  const TalvoAPI none = anonymous();
  // An empty token stands for the second header being absent; the log rows checked at the end show
  // it as such.
  const TalvoAPI userOnly(baseURL(), &session, TalvoBackend::authorizing(TalvoBackend::betaAuthHeaders("demo-user", {})));
  const TalvoAPI wrongToken(baseURL(), &session,
                            TalvoBackend::authorizing(TalvoBackend::betaAuthHeaders("demo-user", "guess")));
  EXPECT_EQ(demoCallStatus(none.authenticatedUserID()), 401);
  EXPECT_EQ(demoCallStatus(userOnly.authenticatedUserID()), 401);
  EXPECT_EQ(demoCallStatus(wrongToken.authenticatedUserID()), 401);
  EXPECT_EQ(demoCallStatus(none.fetchContexts()), 401);
  EXPECT_EQ(demoCallStatus(none.fetchLedger(10, std::nullopt, {})), 401);
  EXPECT_EQ(demoCallStatus(none.fetchMessageHold()), 401);
  EXPECT_EQ(demoCallStatus(none.approveDesktopPairCode("123456")), 401);
  // Pairing starts before the computer has an account.
  EXPECT_EQ(demoCallStatus(none.createDesktopPairCode("host", "HOST-1", "1.0")), 200);

  // The stream too: the kit's client reports the refusal.
  LedgerStreamClient client;
  QString error;
  // No authorizer was set on this client, so its stream request goes out without the account
  // headers. The refusal arrives as the text of this signal.
  QObject::connect(&client, &LedgerStreamClient::connectionChanged,
                   [&](bool, const QString& text) { error = text; });
  const QUrl base = baseURL();
  // The client asks this function for the address, so it captures the URL by value. The returned
  // lease is what release() needs later.
  const QUuid lease = client.retain([base] { return base; });
  EXPECT_TRUE(waitUntil([&] { return !error.isEmpty(); }));
  EXPECT_EQ(error, QStringLiteral("stream HTTP 401"));
  // The handler writes to a local that is destroyed before the client. Giving back the lease and
  // letting the event loop run while both exist keeps a late signal from reaching a dead variable.
  client.release(lease);
  spinEventLoop(50ms);

  // Each request is one log line that says whether both headers came.
  std::vector<std::tuple<std::string, std::string, bool, bool>> logged;
  // Narrowed to two paths so that the expected list stays short and does not depend on the other
  // calls or on the stream request.
  for (const auto& line : demo.logLines()) {
    if (line["path"] == "/api/v1/auth/me" || line["path"] == "/api/v1/desktop/pair_codes") {
      logged.emplace_back(line["method"], line["path"], line["account"], line["auth_headers"]);
    }
  }
  // The third row is the wrong token: auth_headers is true although the call got 401, so the field
  // tells that the headers were present, not that they were right. The account field is false for
  // the pairing route, which needs no account.
  EXPECT_EQ(logged, (std::vector<std::tuple<std::string, std::string, bool, bool>>{
                        {"GET", "/api/v1/auth/me", true, false},
                        {"GET", "/api/v1/auth/me", true, false},
                        {"GET", "/api/v1/auth/me", true, true},
                        {"POST", "/api/v1/desktop/pair_codes", false, false}}));
}

TEST_F(DemoBackendTest, PairingCompletesOnTheSecondPollOrAtOnceOnApproval) {
  const TalvoAPI api = anonymous();
  const DesktopPairCode code = runTask(api.createDesktopPairCode("demo-host", "HOST-1", "1.0"));
  EXPECT_TRUE(DesktopPairing::validCode(code.code));
  // The QR payload must lead back to the very code shown as text, so scanning and typing start the
  // same pairing.
  EXPECT_EQ(DesktopPairing::code(code.qrPayload), code.code);
  ASSERT_TRUE(code.expiration());
  EXPECT_GT(*code.expiration(), std::chrono::system_clock::now());
  // Polling itself moves the demo's pairing forward: the first poll finds it pending, the second
  // approved. An extra poll added between these lines would break the expectations.
  EXPECT_FALSE(runTask(api.pollDesktopPairCode(code.pollSecret)).isApproved());
  const DesktopPairPoll approved = runTask(api.pollDesktopPairCode(code.pollSecret));
  ASSERT_TRUE(approved.isApproved());
  // The poll hands over the credentials that the account calls in these tests send as headers.
  EXPECT_EQ(approved.userID, "demo-user");
  EXPECT_EQ(approved.token, "demo-token");
  const DesktopStatus desktops = runTask(account().fetchDesktops());
  EXPECT_TRUE(desktops.paired);
  ASSERT_EQ(desktops.hosts.size(), 1u);
  EXPECT_EQ(desktops.hosts[0].hostID, "HOST-1");

  const DesktopPairCode second = runTask(api.createDesktopPairCode("demo-host", "HOST-2", "1.0"));
  // Previewing must leave the code usable: it is approved right after, and the first poll then
  // already finds it approved.
  EXPECT_EQ(runTask(account().previewDesktopPairCode(second.code)).hostname, "demo-host");
  runTask(account().approveDesktopPairCode(second.code));
  EXPECT_TRUE(runTask(api.pollDesktopPairCode(second.pollSecret)).isApproved());
  runTask(account().unlinkDesktop("HOST-1"));
  // Two computers were paired, HOST-1 by polling and HOST-2 by approval. Unlinking the first
  // leaves one.
  EXPECT_EQ(runTask(account().fetchDesktops()).hosts.size(), 1u);
}

/// The events of one stream request with the given query, read until `count`
/// arrived (or two seconds passed).
std::vector<std::pair<std::string, std::string>> streamEvents(const std::string& url, const std::string& query,
                                                              std::size_t count) {
  // Declared before the reply, because the manager has to outlive the replies it created.
  QNetworkAccessManager network;
  // The request is built by hand, not through the kit's stream client, so that a test controls the
  // exact query string.
  QNetworkRequest request(QUrl(QString::fromStdString(url + "/api/v1/ledger/stream?" + query)));
  TalvoBackend::apply(TalvoBackend::betaAuthHeaders("demo-user", "demo-token"), request);
  std::unique_ptr<QNetworkReply> reply(network.get(request));
  QByteArray body;
  std::vector<std::pair<std::string, std::string>> events;  // id, type
  // The result of the wait is not used. After a timeout the caller gets the events read so far,
  // and its comparison fails with a list that shows what came.
  waitUntil(
      [&] {
        body += reply->readAll();
        qsizetype end;
        // Data arrives in arbitrary pieces, so an event is taken only once its closing blank line
        // is there. For "id: 7\ndata: {...}\n\nid: 8" the first block is cut off and "id: 8" stays
        // in the buffer for the next read.
        while ((end = body.indexOf("\n\n")) >= 0) {
          const QList<QByteArray> lines = body.left(end).split('\n');
          body.remove(0, end + 2);
          std::string id, data;
          for (const QByteArray& line : lines) {
            if (line.startsWith("id: ")) id = line.mid(4).toStdString();
            if (line.startsWith("data: ")) data = line.mid(6).toStdString();
          }
          // A block without data carries no ledger event and must not count towards the number
          // awaited.
          if (!data.empty()) events.emplace_back(id, platform::parseJson(data)["event_type"].get<std::string>());
        }
        // One read can complete several blocks, so more than the wanted number may be returned.
        // That lets an exact comparison notice a back-fill that sends too many in one go.
        return events.size() >= count;
      },
      2s);
  // The stream stays open after its back-fill, so the request has to be ended from this side.
  reply->abort();
  return events;
}

TEST_F(DemoBackendTest, StreamBackFillsPerItsQuery) {
  // The ledger newest first, as a page shows it.
  const auto page = runTask(account().fetchLedger(1000, std::nullopt, {})).events;
  // Guards the fixed positions used below, such as begin() + 5 and page[3].
  ASSERT_GT(page.size(), 10u);
  // Turns a range of the newest-first page into the order of the stream. If the page starts with
  // e9, e8, e7, the result for these three is e7, e8, e9.
  auto ids = [](auto first, auto last, const std::function<bool(const LedgerEvent&)>& keep) {
    std::vector<std::string> picked;
    for (auto it = first; it != last; ++it) {
      if (keep(*it)) picked.push_back(it->id());
    }
    std::reverse(picked.begin(), picked.end());  // oldest first, as the stream sends them
    return picked;
  };
  auto streamIDs = [&](const std::string& query, std::size_t count) {
    std::vector<std::string> got;
    for (const auto& [id, type] : streamEvents(demo.url(), query, count)) got.push_back(id);
    return got;
  };
  const auto any = [](const LedgerEvent&) { return true; };
  const auto replies = [](const LedgerEvent& e) { return e.eventType() == "agent_response"; };

  // The newest five.
  EXPECT_EQ(streamIDs("backfill=5", 5), ids(page.begin(), page.begin() + 5, any));
  // Only replies: the newest three of them.
  std::vector<std::string> allReplies = ids(page.begin(), page.end(), replies);
  // The list is oldest first, so its last three are the newest replies. Three must come although
  // turns lie between them: the filter has to apply before the back-fill is counted, or fewer
  // would arrive.
  EXPECT_EQ(streamIDs("backfill=3&event_types=agent_response", 3),
            std::vector<std::string>(allReplies.end() - 3, allReplies.end()));
  // Excluding turns gives the same three only as long as the newest other events of the seed are
  // replies. Seeding another type near the end would change this expectation.
  EXPECT_EQ(streamIDs("backfill=3&exclude_event_types=user_turn", 3),
            std::vector<std::string>(allReplies.end() - 3, allReplies.end()));
  // Resumed: only what came after the last event seen.
  EXPECT_EQ(streamIDs("backfill=100&last_event_id=" + page[3].id(), 3), ids(page.begin(), page.begin() + 3, any));
}

TEST_F(DemoBackendTest, TypedTurnComesBackOnTheStreamWithItsReply) {
  LedgerStreamClient client;
  // Set before retain(), so that the stream's first request already carries the account headers.
  client.setAuthorizeRequest(TalvoBackend::authorizing(TalvoBackend::betaAuthHeaders("demo-user", "demo-token")));
  std::vector<LedgerEvent> events;
  QObject::connect(&client, &LedgerStreamClient::eventReceived, [&](const LedgerEvent& event) { events.push_back(event); });
  const QUrl base = baseURL();
  const QUuid lease = client.retain([base] { return base; }, LedgerStreamClient::EventTypes{"user_turn", "agent_response"});
  // The back-fill of a fresh stream comes first; its last events may still be on their way.
  ASSERT_TRUE(waitUntil([&] { return events.size() >= 28; }));

  // The client's own ID for the turn. It finds the turn among the stream's events, and sending it
  // again later marks the retry as the same turn.
  const std::string id = platform::makeUuid();
  runTask(account().sendTypedTurn("Please check the nightly build logs for warnings", "docs", id,
                                  std::chrono::system_clock::now()));
  // The turn, then the reply it caused, after everything the stream held before.
  const auto turnAt = [&]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].clientEventID() == id) return i;
    }
    return std::nullopt;
  };
  // Waits for one event beyond the turn. With the turn at index 28, the size must reach 30 so that
  // index 29, the reply, exists.
  ASSERT_TRUE(waitUntil([&] { return turnAt() && events.size() >= *turnAt() + 2; }, 10s));
  // Copied, because the handler may still append to the vector and move its elements.
  const LedgerEvent turn = events[*turnAt()];
  const LedgerEvent reply = events[*turnAt() + 1];
  EXPECT_EQ(turn.eventType(), "user_turn");
  EXPECT_EQ(turn.bubbleText(), "Please check the nightly build logs for warnings");
  EXPECT_EQ(reply.eventType(), "agent_response");
  // The demo quotes a shortened text: the closing "for warnings" is replaced by an ellipsis.
  EXPECT_EQ(reply.bubbleText(), "Demo reply: Please check the nightly build logs…");
  EXPECT_EQ(reply.causedByEventID(), turn.id());
  // The lookup holds nothing but the turn, so "docs" has to be found by way of the reply's causing
  // event.
  std::unordered_map<std::string, LedgerEvent> byID{{turn.id(), turn}};
  EXPECT_EQ(ContextConversation::context(reply, byID), "docs");
  client.release(lease);
  spinEventLoop(50ms);

  // Sent again (a retry), the turn is not recorded twice.
  runTask(account().sendTypedTurn("Please check the nightly build logs for warnings", "docs", id,
                                  std::chrono::system_clock::now()));
  const auto turns = runTask(account().fetchLedger(200, std::nullopt, {"user_turn"})).events;
  // Counting by the client's ID gives 1 although two posts carried it, so the second was
  // recognised as a repeat.
  EXPECT_EQ(std::count_if(turns.begin(), turns.end(), [&](const LedgerEvent& e) { return e.clientEventID() == id; }), 1);

  // The log shows the posted text.
  const auto lines = demo.logLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const platform::Json& line) {
    return line["path"] == "/api/v1/events/turn" && line["auth_headers"] == true &&
           line["form"]["text"] == "Please check the nightly build logs for warnings";
  }));
}

TEST_F(DemoBackendTest, VoiceTurnIsAnsweredWithTheSpokenClip) {
  // The clip is 16 bytes long, and the length is passed explicitly. The log check at the end
  // expects the same number.
  VoiceTurn turn{QUuid::createUuid(), "talvo", "mac-1", std::chrono::system_clock::now(),
                 std::chrono::system_clock::now(), QByteArray("RIFF0000WAVEfmt ", 16)};
  runTask(account().sendVoiceTurn(turn));
  std::vector<LedgerEvent> events;
  ASSERT_TRUE(waitUntil([&] {
    // Fetches the newest two again and again. Right after sending, the newest is the turn itself;
    // once the reply is recorded it takes index 0 and the turn moves to index 1, which the checks
    // below rely on.
    events = runTask(account().fetchLedger(2, std::nullopt, kConversationTypes)).events;
    return events.size() == 2 && events[0].eventType() == "agent_response";
  }, 10s));
  EXPECT_TRUE(events[1].isVoiceSourced());
  // The upload must come back byte for byte under the digest that its event names.
  EXPECT_EQ(runTask(account().fetchBlob(*events[1].audioBlobSHA())), turn.audio);
  ASSERT_TRUE(events[0].audioBlobSHA());
  EXPECT_EQ(events[0].causedByEventID(), events[1].id());
  EXPECT_FALSE(runTask(account().replyAudio(events[0])).isEmpty());

  // The log shows the audio's size and digest, and what a playback report said.
  runTask(account().postPlayback(events[0], "mac-1", "played", false));
  const auto lines = demo.logLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const platform::Json& line) {
    const platform::Json& audio = line["files"]["audio"];
    // An uploaded file is logged by size and digest, and such a line has no "body" entry.
    return line["path"] == "/api/v1/events/turn" && audio["bytes"] == 16 &&
           audio["sha256"] == *events[1].audioBlobSHA() && !line.contains("body");
  }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const platform::Json& line) {
    return line["path"] == "/api/v1/events" && line["body"]["payload"]["outcome"] == "played" &&
           line["body"]["payload"]["agent_response_event_id"] == events[0].id();
  }));
}

TEST_F(DemoBackendTest, TypedHoldCommandsHoldAndReleaseReplies) {
  const TalvoAPI api = account();
  EXPECT_FALSE(runTask(api.fetchMessageHold()));
  // The page is newest first, and inserting each value at the front turns it round. Rows read as
  // false, true become {true, false}, the order in which the changes happened.
  const auto holdEvents = [&] {
    std::vector<bool> enabled;
    for (const LedgerEvent& event : runTask(api.fetchLedger(50, std::nullopt, {"away_mode_changed"})).events) {
      enabled.insert(enabled.begin(), event.payloadObject()->at("enabled").get<bool>());
    }
    return enabled;
  };
  // Goes from the client's ID to the turn and from the turn to the reply it caused. It gives
  // nothing while either is still to come, so it can be polled.
  const auto replyTo = [&](const std::string& clientID) -> std::optional<LedgerEvent> {
    const auto events = runTask(api.fetchLedger(20, std::nullopt, kConversationTypes)).events;
    const auto turn = std::find_if(events.begin(), events.end(), [&](const LedgerEvent& e) { return e.clientEventID() == clientID; });
    if (turn == events.end()) return std::nullopt;
    const auto reply = std::find_if(events.begin(), events.end(), [&](const LedgerEvent& e) {
      return e.eventType() == "agent_response" && e.causedByEventID() == turn->id();
    });
    // Copies the event out, since the page the iterator points into ends with this call.
    return reply == events.end() ? std::nullopt : std::optional(*reply);
  };
  // The state expected after the step. The events field is the whole history so far, not only what
  // this step added.
  struct Step {
    std::string text;
    bool held;
    std::vector<bool> events;
    bool replyPasses;
  };
  // The steps build on each other. The second leaves the hold on and adds no event, and its
  // ordinary reply is held back. The replies to the two commands pass, the first one even while
  // the hold is on.
  const std::vector<Step> steps = {
      {"Hold my messages.", true, {true}, true},
      // Only the command itself, not a sentence that holds its words.
      {"Don't hold my messages yet", true, {true}, false},
      {"catch me up", false, {true, false}, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    const std::string id = platform::makeUuid();
    runTask(api.sendTypedTurn(step.text, "talvo", id, std::chrono::system_clock::now()));
    // Taken at once, so the app's fetch right after sending sees it.
    EXPECT_EQ(runTask(api.fetchMessageHold()), step.held);
    EXPECT_EQ(holdEvents(), step.events);
    std::optional<LedgerEvent> reply;
    // The assignment inside the condition keeps the reply that ended the wait for the check that
    // follows.
    ASSERT_TRUE(waitUntil([&] { return (reply = replyTo(id)).has_value(); }, 10s));
    EXPECT_EQ(passesMessageHold(*reply), step.replyPasses);
  }
}

/// A POST to one of the demo's own hooks: its status and JSON answer.
std::pair<int, platform::Json> postHook(QNetworkAccessManager& session, const DemoProcess& demo, const std::string& path) {
  QNetworkRequest request(QUrl(QString::fromStdString(demo.url() + path)));
  std::unique_ptr<QNetworkReply> reply(session.post(request, QByteArray()));
  EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }, 10s)) << path;
  // Without any HTTP answer the attribute is empty and this gives 0, which matches none of the
  // statuses the tests expect.
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // An answer that is not JSON becomes a null value, so callers that only look at the status still
  // get it.
  return {status, platform::tryParseJson(reply->readAll().toStdString()).value_or(platform::Json())};
}

TEST(DemoBackendProgram, TheWorldChangesTheContextListRevokesTheTokenAndApprovesPairings) {
  // With this option polling no longer approves a pairing, so the test decides when that happens.
  DemoProcess demo({QStringLiteral("--manual-pairing")});
  ASSERT_TRUE(demo.started());
  QNetworkAccessManager session;
  const TalvoAPI api = demoAccount(demo, session);
  const auto names = [&] {
    std::vector<std::string> found;
    for (const auto& context : runTask(api.fetchContexts()).contexts) found.push_back(context.name);
    return found;
  };
  // Each step starts from the list the previous one left. A refused step, with 400, 404 or 409,
  // repeats the list before it, which shows that a refusal changes nothing.
  const struct {
    std::string hook;
    int status;
    std::vector<std::string> after;
  } steps[] = {
      {"/demo/contexts?add=scratch", 200, {"talvo", "docs", "infra", "research", "scratch"}},
      {"/demo/contexts?add=scratch", 409, {"talvo", "docs", "infra", "research", "scratch"}},
      {"/demo/contexts?add=no%20spaces", 400, {"talvo", "docs", "infra", "research", "scratch"}},
      {"/demo/contexts?rename=docs&to=manual", 200, {"talvo", "manual", "infra", "research", "scratch"}},
      {"/demo/contexts?rename=infra&to=scratch", 409, {"talvo", "manual", "infra", "research", "scratch"}},
      {"/demo/contexts?remove=infra", 200, {"talvo", "manual", "research", "scratch"}},
      {"/demo/contexts?remove=talvo", 409, {"talvo", "manual", "research", "scratch"}},
      {"/demo/contexts?remove=gone", 404, {"talvo", "manual", "research", "scratch"}},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(postHook(session, demo, step.hook).first, step.status) << step.hook;
    EXPECT_EQ(names(), step.after) << step.hook;
  }

  // Revoked: account calls get 401 until a pairing is approved.
  EXPECT_EQ(postHook(session, demo, "/demo/revoke").first, 200);
  // The client still sends the headers it was built with, and these worked until the hook was
  // called.
  EXPECT_EQ(demoCallStatus(api.authenticatedUserID()), 401);
  EXPECT_EQ(demoCallStatus(api.fetchContexts()), 401);
  const TalvoAPI anonymous(QUrl(QString::fromStdString(demo.url())), &session);
  const DesktopPairCode code = runTask(anonymous.createDesktopPairCode("demo-host", "HOST-1", "1.0"));
  // By default the second poll would approve the pairing, so three refusals in a row show that the
  // manual option holds.
  for (int poll = 0; poll < 3; ++poll) {
    EXPECT_FALSE(runTask(anonymous.pollDesktopPairCode(code.pollSecret)).isApproved()) << "poll " << poll;
  }
  EXPECT_EQ(demoCallStatus(api.authenticatedUserID()), 401);
  const auto [approvedStatus, approved] = postHook(session, demo, "/demo/pairing/approve");
  EXPECT_EQ(approvedStatus, 200);
  // The default of -1 tells an answer without the field from one that counts zero approvals.
  EXPECT_EQ(approved.value("approved", -1), 1);
  EXPECT_TRUE(runTask(anonymous.pollDesktopPairCode(code.pollSecret)).isApproved());
  // The same client with the same token works again, so approving the pairing has lifted the
  // revocation.
  EXPECT_EQ(demoCallStatus(api.authenticatedUserID()), 200);
  // The approved pairing is no longer waiting, so calling the hook again finds nothing to approve.
  EXPECT_EQ(postHook(session, demo, "/demo/pairing/approve").second.value("approved", -1), 0);
}

TEST(DemoBackendProgram, EndsCleanlyWhileAnsweringRequestsOnItsOpenConnections) {
  // Requests that arrive on open connections with SIGTERM are answered while
  // the program stops: nothing of it may be used after it is gone.
  QTemporaryDir folder;
  // Started directly and not as a DemoProcess, because that one forwards standard error and this
  // test has to read it.
  QProcess demo;
  demo.start(QStringLiteral(TALVO_DEMO_BACKEND), {QStringLiteral("--url-file"), folder.filePath(QStringLiteral("url")),
                                                  QStringLiteral("--log"), folder.filePath(QStringLiteral("log"))});
  ASSERT_TRUE(demo.waitForStarted(5000));
  ASSERT_TRUE(waitUntil([&] { return QFile::exists(folder.filePath(QStringLiteral("url"))); }, 10s));
  QFile urlFile(folder.filePath(QStringLiteral("url")));
  ASSERT_TRUE(urlFile.open(QIODevice::ReadOnly));
  const QUrl url(QString::fromUtf8(urlFile.readAll().trimmed()));
  // Connections the program has taken, each answered once and kept open.
  const QByteArray request = "GET /api/v1/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<QTcpSocket>> sockets;
  for (int i = 0; i < 24; ++i) {
    sockets.push_back(std::make_unique<QTcpSocket>());
    sockets.back()->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(url.port()));
    // The socket may still be connecting; it buffers the request and sends it once connected.
    sockets.back()->write(request);
  }
  ASSERT_TRUE(waitUntil(
      [&] {
        // Received bytes prove that the program has accepted this connection, so it is not merely
        // waiting in the kernel's queue. The request has no account headers, but a refusal is an
        // answer too.
        return std::all_of(sockets.begin(), sockets.end(),
                           [](const auto& socket) { return socket->bytesAvailable() > 0; });
      },
      10s));
  const auto pid = static_cast<pid_t>(demo.processId());
  // While the program is halted, the second round of requests can pile up on its connections
  // without being answered early.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  for (const auto& socket : sockets) socket->write(request);
  EXPECT_TRUE(waitUntil(
      [&] {
        // Zero means that the requests have left this process for the kernel. Signalling before
        // that could end the program with nothing waiting to be read.
        return std::all_of(sockets.begin(), sockets.end(),
                           [](const auto& socket) { return socket->bytesToWrite() == 0; });
      },
      5s));
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGCONT);
  // SIGTERM stays pending while a process is stopped. SIGCONT thus lets the program meet the
  // signal and all waiting requests at the same time.
  ASSERT_TRUE(demo.waitForFinished(10000));
  EXPECT_EQ(demo.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(demo.exitCode(), 0);
  const QString errors = QString::fromUtf8(demo.readAllStandardError());
  // A build with sanitizers can report a fault on standard error and still end with status 0, so
  // the exit code alone would not show it. In a build without them these two checks have nothing
  // to find.
  EXPECT_FALSE(errors.contains(QStringLiteral("runtime error"))) << errors.toStdString();
  EXPECT_FALSE(errors.contains(QStringLiteral("Sanitizer"))) << errors.toStdString();
}

TEST(DemoBackendProgram, ThePromptPastItsDeadlineHasTimedOutAndTakesNoAnswer) {
  // Zero seconds puts the short prompt's deadline at the start, so the test need not wait for it
  // to pass.
  DemoProcess demo({QStringLiteral("--prompt-seconds"), QStringLiteral("0")});
  ASSERT_TRUE(demo.started());
  QNetworkAccessManager session;
  const TalvoAPI api = demoAccount(demo, session);
  std::map<std::string, PermissionPrompt> prompts;
  for (const LedgerEvent& event : runTask(api.fetchLedger(200, std::nullopt, kConversationTypes)).events) {
    if (auto prompt = event.permissionPrompt()) prompts.emplace(prompt->context, *prompt);
  }
  ASSERT_EQ(prompts.size(), 2u);
  const PermissionPrompt& late = prompts.at("research");
  // Worked out on this side from the deadline and the clock. The next two checks ask the backend,
  // which must come to the same result.
  EXPECT_EQ(late.effectiveStatus(std::chrono::system_clock::now()), PermissionPrompt::Status::timedOut);
  EXPECT_EQ(runTask(api.permissionPrompt(late.pendingID)).status, PermissionPrompt::Status::timedOut);
  // A late approval is not an HTTP error: the call succeeds and returns the unchanged timed-out
  // status.
  EXPECT_EQ(runTask(api.permissionPrompt(late.pendingID, true)).status, PermissionPrompt::Status::timedOut);
  // The day-long one still takes its answer.
  EXPECT_EQ(runTask(api.permissionPrompt(prompts.at("infra").pendingID, false)).status, PermissionPrompt::Status::denied);
}

// A pairing screen's failed request for a code, for the screen reader's run.
TEST(DemoBackendProgram, TheFirstPairCodeRequestsFailAsAsked) {
  DemoProcess demo({QStringLiteral("--pair-failures"), QStringLiteral("2")});
  ASSERT_TRUE(demo.started());
  QNetworkAccessManager session;
  const TalvoAPI api(QUrl(QString::fromStdString(demo.url())), &session);
  // The option's count of 2 is used up by these two calls, so the third request below gets a real
  // code.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(demoCallStatus(api.createDesktopPairCode("demo-host", "HOST-1", "1.0")), 503);
  EXPECT_TRUE(DesktopPairing::validCode(runTask(api.createDesktopPairCode("demo-host", "HOST-1", "1.0")).code));
}

/// Posts the app's report that it started `context` on this computer.
void reportStarted(const DemoProcess& demo, const std::string& context) {
  QNetworkAccessManager network;
  QNetworkRequest request(QUrl(QString::fromStdString(demo.url() + "/api/v1/events")));
  TalvoBackend::apply(TalvoBackend::betaAuthHeaders("demo-user", "demo-token"), request);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  const platform::Json event = {{"event_id", "mac-mac_context_start-" + platform::makeUuid()},
                                {"event_type", "mac_context_start"},
                                {"source", "mac"},
                                {"payload", {{"context", context}, {"outcome", "started"}, {"error", nullptr}}}};
  std::unique_ptr<QNetworkReply> reply(network.post(request, QByteArray::fromStdString(event.dump())));
  ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }, 10s));
  EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
}

// Restarted on its port with its state, the demo lists again the contexts this
// computer started, and serves its seeded conversation under the same IDs;
// only events made after a start get IDs of that start.
TEST(DemoBackendProgram, ARestartedBackendKeepsItsSeedAndWhatItLearnt) {
  // Lives outside the two demo processes, whose own folders go away with them, so the state file
  // survives the restart.
  QTemporaryDir kept;
  const QStringList withState{QStringLiteral("--state"), kept.filePath(QStringLiteral("state.json"))};
  QNetworkAccessManager session;
  // What one run showed: the event IDs present before the test sent anything, the ID its own turn
  // got, and the names of the contexts at the end.
  struct Seen {
    std::set<std::string> ids;
    std::string turn;
    std::vector<std::string> contexts;
  };
  // One life of the backend, from start to clean end. The IDs are collected first, because the
  // report and the turn add events that do not belong to the seed.
  const auto run = [&](const QStringList& extra, const char* learn) {
    DemoProcess demo(withState + extra);
    EXPECT_TRUE(demo.started());
    const TalvoAPI api = demoAccount(demo, session);
    Seen seen;
    for (const LedgerEvent& event : runTask(api.fetchLedger(200, std::nullopt, {})).events) seen.ids.insert(event.id());
    // The second run passes null, so "fresh" can only be in its list if the state file brought it
    // back.
    if (learn) reportStarted(demo, learn);
    const std::string turnID = platform::makeUuid();
    runTask(api.sendTypedTurn("Anything new?", "talvo", turnID, std::chrono::system_clock::now()));
    for (const LedgerEvent& event : runTask(api.fetchLedger(200, std::nullopt, {})).events) {
      // No waiting is needed: the turn is in the ledger by the time sendTypedTurn returns.
      if (event.clientEventID() == turnID) seen.turn = event.id();
    }
    EXPECT_FALSE(seen.turn.empty());
    for (const auto& context : runTask(api.fetchContexts()).contexts) seen.contexts.push_back(context.name);
    const std::string port = demo.url().substr(demo.url().rfind(':') + 1);
    // Stopped here and not by the destructor, so that a clean end is checked. The port must also
    // be free before the next run asks for it.
    EXPECT_TRUE(demo.stop());
    return std::pair(seen, port);
  };
  const auto [first, port] = run({}, "fresh");
  const auto [second, samePort] = run({QStringLiteral("--port"), QString::fromStdString(port)}, nullptr);
  ASSERT_EQ(samePort, port);
  ASSERT_FALSE(first.ids.empty());
  // Fetched without a type filter, so equality also shows that the turn and the report of the
  // first run are not served again after the restart.
  EXPECT_EQ(second.ids, first.ids);
  EXPECT_NE(second.turn, first.turn);
  // Rules out that a new event takes an ID the seed already uses, which would make two events look
  // like one.
  EXPECT_FALSE(second.ids.contains(second.turn));
  EXPECT_THAT(first.contexts, ::testing::Contains("fresh"));
  EXPECT_EQ(second.contexts, first.contexts);
}

TEST(DemoBackendProgram, GeneratesALargeConversationAndEndsOnSigterm) {
  DemoProcess demo({QStringLiteral("--events"), QStringLiteral("500")});
  ASSERT_TRUE(demo.started());
  QNetworkAccessManager session;
  const TalvoAPI api = demoAccount(demo, session);
  const LedgerPage page = runTask(api.fetchLedger(1000, std::nullopt, kConversationTypes));
  EXPECT_EQ(page.entryCount, 500u);
  // The limit of 1000 is above the 500 generated, so one page holds them all and can serve as the
  // reference for paging below.
  EXPECT_EQ(page.events.size(), 500u);
  // Paging back from the oldest of a page continues where it ended.
  const auto newest = runTask(api.fetchLedger(200, std::nullopt, kConversationTypes)).events;
  // The last ID of a page is the cursor for the next, and it is exclusive. The first page covers
  // positions 0 to 199, so the next has to start at position 200, without repeating or skipping an
  // event.
  const auto older = runTask(api.fetchLedger(200, newest.back().id(), kConversationTypes)).events;
  ASSERT_EQ(older.size(), 200u);
  EXPECT_EQ(older.front().id(), page.events[200].id());
  EXPECT_TRUE(demo.stop());
}

}  // namespace
}  // namespace talvo::kit
