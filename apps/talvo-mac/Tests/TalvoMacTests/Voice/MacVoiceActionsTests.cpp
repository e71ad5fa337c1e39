/*
 * Tests the path of an action from a launch flag or a D-Bus call through MacActionsService to the
 * session's audio controller or the update handler. The fixture puts a session with a fake backend
 * and fake devices behind the service on a private bus, and calls it from a second connection as
 * another program would. A manual clock drives the service's wait for a session, so ten seconds
 * pass without waiting. Further tests cover flag parsing, answers given from the command line
 * alone, the instance lock and, with the real binary, exit codes and output of a second start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTemporaryDir>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "PrivateBus.h"
#include "QtPrinting.h"
#include "SessionTestSupport.h"
#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/App/AppIdentity.h"
#include "TalvoMac/App/CredentialStore.h"
#include "TalvoMac/App/Session.h"
#include "TalvoMac/Platform/SecretStore.h"
#include "TalvoMac/Shell/MacActionsService.h"
#include "TalvoMac/Voice/MacVoiceActions.h"
#include "TalvoMac/Voice/VoiceDevices.h"
#include "TalvoMacTestSupport/Platform/FakeSecretStore.h"
#include "TalvoMacTestSupport/Voice/FakeMacMicrophone.h"
#include "TalvoMacTestSupport/Voice/FakeMacReplyPlayer.h"
#include "TalvoMacTestSupport/Voice/FakeVoiceDevices.h"
#include "TalvoPlatform/Json.h"
#include "testing/FakeBackend.h"
#include "WorkSettled.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using Capture = MacAudioController::CaptureState;
using kit::testing::spinEventLoop;
using kit::testing::waitUntil;
using platform::Json;
using talvo::testing::answer;
using talvo::testing::FakeBackend;
using talvo::testing::ScriptedAnswer;

// Uploaded recordings and typed turns are both posted here, so a plain request count covers both;
// typedTurns picks by text.
constexpr char kActionsTurn[] = "/api/v1/events/turn";

/// A linked session over a fake backend and fake devices, and the actions
/// service on a private session bus in front of it.
class VoiceActionsTest : public testing::AppTest {
 protected:
  // The answers must be in place before startSession, whose requests begin at once. The contexts
  // answer names "talvo" as active, which startSession waits for and which the actions are
  // expected to use.
  void SetUp() override {
    CredentialStore::install(secrets);
    backend.answer("GET", "/api/v1/contexts",
                   answer(200, R"({"active":"talvo","contexts":[{"name":"talvo","live":true}]})"));
    backend.answer("GET", "/api/v1/away_mode", answer(200, R"({"enabled":false})"));
    backend.answer("GET", "/api/v1/contexts/health", answer(200, R"({"contexts":[]})"));
    backend.answer("POST", "/api/v1/playback/presence", answer(200));
    backend.answer("POST", "/api/v1/playback/lease", answer(200, R"({"recording":[]})"));
    backend.answer("POST", "/api/v1/events/recording_state", answer(200));
    backend.answer("POST", "/api/v1/events", answer(200));
    backend.answer("POST", kActionsTurn, answer(200));
    credentials.backendURL = backend.url();
    credentials.userID = "user-1";
    credentials.token = "secret-token";
    stream.setAccountID(std::nullopt);
  }

  // The service goes first so that no call can reach a session being torn down. The session is
  // stopped and destroyed before the network manager, which it was given as a raw pointer. The
  // fake secret store stays installed until all work has settled.
  void TearDown() override {
    if (service) service->unregister();
    service.reset();
    if (session) session->stop();
    session.reset();
    network.reset();
    EXPECT_TRUE(testing::workSettled());
    CredentialStore::install(nullptr);
  }

  Session& startSession() {
    // The returned reference is good until TearDown, which destroys the session.
    session = std::make_unique<Session>(credentials, QUrl(QString::fromStdString(backend.url())), [] {},
                                        testing::fakeSessionEnvironment(network.get(), stream, sessionClock, devices));
    // The active context comes with the first refresh.
    EXPECT_TRUE(waitUntil([&] { return session->contexts().active() == "talvo" && session->audio().holdKnown(); }));
    return *session;
  }

  /// The service on the private bus; false when no bus could be started.
  bool serve() {
    if (!bus.isRunning()) return false;
    MacActionsService::Environment environment;
    // The service gets a clock of its own, so moving its wait for a session forward does not move
    // the session's time.
    environment.clock = intentClock;
    // updateFails is read on each call, so a test can change it after the service is registered.
    environment.update = [this](MacUpdateAction action) { return fakeUpdate(action, updateFails); };
    service = std::make_unique<MacActionsService>(MacActionsService::Hooks{[this] { ++shown; }}, environment);
    return service->registerOn(bus.connection());
  }

  static QCoro::Task<QString> fakeUpdate(MacUpdateAction action, bool fails) {
    // As this is a coroutine, the throw is stored in the task and reaches the service when it
    // awaits the result, not when it makes the call.
    if (fails) throw platform::UserFacingError("Couldn’t check for updates.");
    co_return action == MacUpdateAction::check ? QStringLiteral("Talvo 2.0 is out.")
                                               : QStringLiteral("Downloading Talvo 2.0.");
  }

  /// Calls the service as another program would.
  QDBusPendingCall call(const QString& method, const QString& argument) {
    QDBusMessage message = QDBusMessage::createMethodCall(
        QString::fromLatin1(MacActionsService::serviceName), QString::fromLatin1(MacActionsService::objectPath),
        QString::fromLatin1(MacActionsService::interfaceName), method);
    message << argument;
    // The call must not block: the service lives on this same thread and can answer only while the
    // event loop runs. The one-minute limit leaves the ten-second wait for a session to the manual
    // clock.
    return client().asyncCall(message, 60'000);
  }

  QDBusConnection client() {
    // Connects on first use, under a name of its own, so that the calls cross the bus between two
    // separate connections.
    if (!clientConnection) {
      clientConnection = QDBusConnection::connectToBus(bus.address(), QStringLiteral("talvo-actions-client"));
    }
    return *clientConnection;
  }

  static QDBusMessage finished(QDBusPendingCall pending) {
    // Runs the event loop until the answer is there, which also lets the service on this thread
    // handle the call.
    EXPECT_TRUE(waitUntil([&] { return pending.isFinished(); }));
    return pending.reply();
  }

  // Finds the text anywhere in the body, so the caller need not know how a turn is laid out.
  std::vector<talvo::testing::RecordedRequest> typedTurns(const std::string& text) const {
    std::vector<talvo::testing::RecordedRequest> found;
    for (const auto& request : backend.requests("POST", kActionsTurn)) {
      if (request.body.find(text) != std::string::npos) found.push_back(request);
    }
    return found;
  }

  std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
  FakeBackend backend;
  std::unique_ptr<QNetworkAccessManager> network = std::make_unique<QNetworkAccessManager>();
  std::shared_ptr<kit::ManualAsyncClock> sessionClock = std::make_shared<kit::ManualAsyncClock>();
  std::shared_ptr<kit::ManualAsyncClock> intentClock = std::make_shared<kit::ManualAsyncClock>();
  kit::LedgerStreamClient stream{std::make_shared<kit::ManualAsyncClock>()};
  std::shared_ptr<FakeVoiceDevices> devices = std::make_shared<FakeVoiceDevices>();
  Credentials credentials;
  std::unique_ptr<Session> session;

  // The folder is declared before the bus that uses it. Members are destroyed in reverse order, so
  // the bus goes first and its folder after it.
  QTemporaryDir busDirectory;
  testing::PrivateBus bus{busDirectory.path().toStdString()};
  std::optional<QDBusConnection> clientConnection;
  std::unique_ptr<MacActionsService> service;
  int shown = 0;
  bool updateFails = false;

  // Qt keeps named connections until they are disconnected, and connecting again under the same
  // name returns the old one. Without this the next test would talk to a bus that is gone. The
  // body runs before the members are destroyed, so the bus still exists here.
  ~VoiceActionsTest() override {
    if (clientConnection) QDBusConnection::disconnectFromBus(QStringLiteral("talvo-actions-client"));
  }
};

// A macro and not a function, because GTEST_SKIP and ASSERT_TRUE return from the function they
// stand in and must end the test itself.
#define REQUIRE_BUS()                                                           \
  if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is not installed";        \
  ASSERT_TRUE(serve())

// Builds a reply that carries its own audio as base64. The id also goes into the message and the
// clip, so replies can be told apart.
kit::LedgerEvent actionsReply(const std::string& id, platform::TimePoint at) {
  const Json payload{{"message", "Reply " + id},
                     {"audio_base64", QByteArray::fromStdString("clip-" + id).toBase64().toStdString()}};
  return kit::LedgerEvent(id, "agent_response", std::nullopt, at, platform::dumpJson(payload), false, std::nullopt,
                          true);
}

// One row of the action table. The raw value is both the argument sent over the bus and the name
// of the generated test, so it has to be unique and made of letters and digits. A null first step
// leaves the session idle.
struct ActionCase {
  const char* raw;
  /// Brings the controller into the state the action acts on.
  std::function<void(VoiceActionsTest&, Session&)> before;
  std::function<void(VoiceActionsTest&, Session&)> after;
};

// Leaves the session recording in the "talvo" context. A failed ASSERT returns from this helper
// only; the calling test goes on.
void recording(VoiceActionsTest&, Session& session) {
  session.audio().beginRecording("talvo");
  ASSERT_TRUE(waitUntil([&] { return session.audio().capture() == Capture::recording; }));
}

// Makes protected members of the fixture public, because the lambdas in the table are not members
// and could not reach them. The table's tests run on this class, which is what makes the casts
// from VoiceActionsTest& in those lambdas valid.
class VoiceActionTableTest : public VoiceActionsTest, public ::testing::WithParamInterface<ActionCase> {
 public:
  using VoiceActionsTest::backend;
  using VoiceActionsTest::devices;
  using VoiceActionsTest::sessionClock;
  using VoiceActionsTest::typedTurns;
};

TEST_P(VoiceActionTableTest, ReachesItsControllerCallWithTheActiveContext) {
  REQUIRE_BUS();
  Session& current = startSession();
  // Set before the first step runs, so that the cases which end a recording have bytes to upload.
  devices->microphone->recording = QByteArray(300, 'w');
  if (GetParam().before) GetParam().before(*this, current);

  // Sends the raw string as the bus carries it, so the service's own parsing is part of the test.
  const QDBusMessage answered = finished(call(QStringLiteral("VoiceAction"), QString::fromLatin1(GetParam().raw)));
  EXPECT_EQ(answered.type(), QDBusMessage::ReplyMessage) << answered.errorMessage().toStdString();
  // The window comes up so a recording is never out of sight.
  EXPECT_EQ(shown, 1);
  GetParam().after(*this, current);
}

// The first function of each row prepares the state the action needs, and the second waits for its
// effect, since the bus reply may come before the controller has finished. The last argument names
// each test after its action.
INSTANTIATE_TEST_SUITE_P(
    Actions, VoiceActionTableTest,
    ::testing::Values(
        ActionCase{"record", nullptr,
                   [](VoiceActionsTest&, Session& s) {
                     EXPECT_TRUE(waitUntil([&] { return s.audio().capture() == Capture::recording; }));
                     EXPECT_EQ(s.audio().recordingContext(), "talvo");
                   }},
        ActionCase{"submit", recording,
                   [](VoiceActionsTest& t, Session& s) {
                     auto& test = static_cast<VoiceActionTableTest&>(t);
                     EXPECT_EQ(test.devices->microphone->stopCount, 1);
                     EXPECT_TRUE(waitUntil([&] { return s.audio().capture() == Capture::idle; }));
                     EXPECT_EQ(test.backend.requests("POST", kActionsTurn).size(), 1u);
                   }},
        ActionCase{"retry",
                   [](VoiceActionsTest& t, Session& s) {
                     auto& test = static_cast<VoiceActionTableTest&>(t);
                     // Only the first upload gets the 500. The retry then falls back to the
                     // standing 200 from SetUp.
                     test.backend.answerOnce("POST", kActionsTurn, answer(500));
                     recording(t, s);
                     s.audio().endRecording();
                     ASSERT_TRUE(waitUntil([&] { return s.audio().capture() == Capture::failed; }));
                   },
                   [](VoiceActionsTest& t, Session& s) {
                     auto& test = static_cast<VoiceActionTableTest&>(t);
                     EXPECT_TRUE(waitUntil([&] { return s.audio().capture() == Capture::idle; }));
                     // Two requests: the upload that failed and the one the action sent again.
                     EXPECT_EQ(test.backend.requests("POST", kActionsTurn).size(), 2u);
                   }},
        ActionCase{"stopReply",
                   [](VoiceActionsTest& t, Session& s) {
                     auto& test = static_cast<VoiceActionTableTest&>(t);
                     // The r1 in the path is the id of the reply received next. The claim is
                     // answered as won, and the step then waits until the fake player is playing,
                     // so that there is something to stop.
                     test.backend.answer("POST", "/api/v1/responses/r1/playback_claim", answer(200, R"({"won":true})"));
                     s.audio().receive(actionsReply("r1", test.sessionClock->now() + 1s));
                     ASSERT_TRUE(waitUntil([&] { return test.devices->player->playing(); }));
                   },
                   [](VoiceActionsTest& t, Session& s) {
                     auto& test = static_cast<VoiceActionTableTest&>(t);
                     // At least one stop, not exactly one: stopping the player more than once does
                     // no harm here.
                     EXPECT_GE(test.devices->player->stopCount, 1);
                     EXPECT_EQ(s.audio().playing(), std::nullopt);
                   }},
        ActionCase{"hold", nullptr,
                   [](VoiceActionsTest& t, Session&) {
                     auto& test = static_cast<VoiceActionTableTest&>(t);
                     ASSERT_TRUE(waitUntil([&] { return test.typedTurns("hold my messages").size() == 1; }));
                     // Looking at the first turn is valid because the ASSERT above has ended the
                     // function if there was none. The body must name the active context.
                     EXPECT_NE(test.typedTurns("hold my messages").front().body.find("talvo"), std::string::npos);
                   }},
        ActionCase{"catchUp", nullptr,
                   [](VoiceActionsTest& t, Session&) {
                     auto& test = static_cast<VoiceActionTableTest&>(t);
                     ASSERT_TRUE(waitUntil([&] { return test.typedTurns("catch me up").size() == 1; }));
                   }}),
    [](const auto& info) { return std::string(info.param.raw); });

TEST_F(VoiceActionsTest, RetryOutsideAFailedUploadDoesNothingAndSucceeds) {
  REQUIRE_BUS();
  Session& current = startSession();
  const QDBusMessage answered = finished(call(QStringLiteral("VoiceAction"), QStringLiteral("retry")));
  EXPECT_EQ(answered.type(), QDBusMessage::ReplyMessage);
  // The reply alone does not prove that nothing was sent. Only after the pending work has settled
  // does an empty request list mean something.
  ASSERT_TRUE(testing::workSettled(network.get()));
  EXPECT_EQ(current.audio().capture(), Capture::idle);
  EXPECT_TRUE(backend.requests("POST", kActionsTurn).empty());
}

TEST_F(VoiceActionsTest, UnknownValuesAreRefusedAsInvalidArguments) {
  REQUIRE_BUS();
  Session& current = startSession();
  // Raw values are matched exactly, so a capital letter is enough to make "record" unknown.
  const QDBusMessage voice = finished(call(QStringLiteral("VoiceAction"), QStringLiteral("Record")));
  EXPECT_EQ(voice.errorName(), QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
  EXPECT_EQ(voice.errorMessage(), QStringLiteral("“Record” is not a Talvo action."));
  const QDBusMessage update = finished(call(QStringLiteral("UpdateAction"), QStringLiteral("install")));
  EXPECT_EQ(update.errorName(), QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
  EXPECT_EQ(update.errorMessage(), QStringLiteral("“install” is not a Talvo update action."));
  // A refused value must have no side effect: neither the window nor the microphone may react to
  // it.
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(devices->microphone->startCount, 0);
  EXPECT_EQ(current.audio().capture(), Capture::idle);
}

TEST_F(VoiceActionsTest, WithoutASessionTheActionFailsAfterTenSeconds) {
  REQUIRE_BUS();
  QDBusPendingCall pending = call(QStringLiteral("VoiceAction"), QStringLiteral("record"));
  // The call has come over the bus and waits for a session.
  ASSERT_TRUE(waitUntil([&] { return !intentClock->pendingDelays().empty(); }));
  intentClock->advance(9900ms);
  // Still waiting, with the last tenth of a second to go.
  const auto left = intentClock->pendingDelays();
  EXPECT_NE(std::find(left.begin(), left.end(), 100ms), left.end());
  EXPECT_FALSE(pending.isFinished());
  // 9.9 seconds have passed, so this step completes the ten and the call has to end with the
  // failure.
  intentClock->advance(100ms);
  const QDBusMessage answered = finished(pending);
  EXPECT_EQ(answered.errorName(), QString::fromLatin1(MacActionsService::failedError));
  EXPECT_EQ(answered.errorMessage(), QStringLiteral("Open Talvo and link this Mac with your phone first."));
}

TEST_F(VoiceActionsTest, ASessionArrivingDuringTheWaitGetsTheAction) {
  REQUIRE_BUS();
  QDBusPendingCall pending = call(QStringLiteral("VoiceAction"), QStringLiteral("record"));
  ASSERT_TRUE(waitUntil([&] { return !intentClock->pendingDelays().empty(); }));
  // Uses up 3 of the 10 seconds without a session, so the call is in the middle of its wait when
  // one appears.
  intentClock->advance(3s);
  Session& current = startSession();
  devices->microphone->recording = QByteArray(300, 'w');
  // Lets the waiting call look again. At 3.1 seconds it is far from its limit, so it must find the
  // session and go on.
  intentClock->advance(100ms);
  const QDBusMessage answered = finished(pending);
  EXPECT_EQ(answered.type(), QDBusMessage::ReplyMessage) << answered.errorMessage().toStdString();
  EXPECT_TRUE(waitUntil([&] { return current.audio().capture() == Capture::recording; }));
  // The action runs once, however often the wait looked for a session before.
  EXPECT_EQ(devices->microphone->startCount, 1);
}

TEST_F(VoiceActionsTest, UpdateActionsAnswerWithTheDialogAndRaiseNoWindow) {
  REQUIRE_BUS();
  QDBusMessage answered = finished(call(QStringLiteral("UpdateAction"), QStringLiteral("check")));
  ASSERT_EQ(answered.type(), QDBusMessage::ReplyMessage) << answered.errorMessage().toStdString();
  // The sentence for the dialog is the first argument of the reply; a failure carries it as the
  // error message instead.
  EXPECT_EQ(answered.arguments().value(0).toString(), QStringLiteral("Talvo 2.0 is out."));

  // Takes effect on the service already registered, since the flag is read anew for each call.
  updateFails = true;
  answered = finished(call(QStringLiteral("UpdateAction"), QStringLiteral("download")));
  EXPECT_EQ(answered.errorName(), QString::fromLatin1(MacActionsService::failedError));
  EXPECT_EQ(answered.errorMessage(), QStringLiteral("Couldn’t check for updates."));
  EXPECT_EQ(shown, 0);
}

TEST_F(VoiceActionsTest, ActivateShowsTheWindowAndASecondInstanceGetsNoName) {
  REQUIRE_BUS();
  QDBusMessage message = QDBusMessage::createMethodCall(
      QString::fromLatin1(MacActionsService::serviceName), QString::fromLatin1(MacActionsService::objectPath),
      QString::fromLatin1(MacActionsService::interfaceName), QStringLiteral("Activate"));
  EXPECT_EQ(finished(client().asyncCall(message)).type(), QDBusMessage::ReplyMessage);
  EXPECT_EQ(shown, 1);

  MacActionsService second(MacActionsService::Hooks{});
  // Tries from the other connection, because the bus gives a name to one owner at a time and the
  // first service's connection holds it.
  EXPECT_FALSE(second.registerOn(client()));
  // The first keeps serving.
  EXPECT_EQ(finished(client().asyncCall(message)).type(), QDBusMessage::ReplyMessage);
  // The same message is sent twice and counted twice, so the failed registration took nothing from
  // the first service.
  EXPECT_EQ(shown, 2);
}

TEST_F(VoiceActionsTest, NothingIsForwardedWithoutARunningInstance) {
  // Does not use REQUIRE_BUS, which would register a service and so create the very instance that
  // must be absent.
  if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is not installed";
  std::ostringstream out;
  std::ostringstream err;
  LaunchFlags flags;
  flags.voice = MacVoiceAction::record;
  // An empty result means that nobody was there to take the action, so the caller can start
  // normally; a number would be an exit status.
  EXPECT_EQ(forwardToRunningInstance(flags, client(), out, err), std::nullopt);
  // No connection was ever opened under this name, so Qt hands out one that is not connected. That
  // must end like a bus without an instance, and without any output.
  EXPECT_EQ(forwardToRunningInstance(flags, QDBusConnection(QStringLiteral("talvo-not-connected")), out, err),
            std::nullopt);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
}

// The first word stands for the program's name, as in a real command line.
QStringList arguments(std::initializer_list<const char*> words) {
  QStringList made;
  for (const char* word : words) made << QString::fromUtf8(word);
  return made;
}

struct FlagCase {
  QStringList arguments;
  LaunchFlags expected;
};

TEST(LaunchFlagsTest, ReadsBothFlagsInEitherFormAndNamesAnUnknownValue) {
  // Builds the expected result field by field, so a row states just the two actions and, where
  // needed, the error.
  const auto flags = [](std::optional<MacVoiceAction> voice, std::optional<MacUpdateAction> update,
                        std::optional<std::string> error = std::nullopt) {
    LaunchFlags made;
    made.voice = voice;
    made.update = update;
    made.error = std::move(error);
    return made;
  };
  // Both forms, with an equals sign and with a separate word, are read, and both flags may be set
  // together. An unknown value leaves its action unset and names the value in the error; a flag
  // without a value is reported with empty quotes. Words that are no options are passed over.
  const std::vector<FlagCase> cases = {
      {arguments({"TalvoMac"}), flags(std::nullopt, std::nullopt)},
      {arguments({"TalvoMac", "--voice-action=catchUp"}), flags(MacVoiceAction::catchUp, std::nullopt)},
      {arguments({"TalvoMac", "--update-action", "download"}),
       flags(std::nullopt, MacUpdateAction::download)},
      {arguments({"TalvoMac", "--voice-action=stopReply", "--update-action=check"}),
       flags(MacVoiceAction::stopReply, MacUpdateAction::check)},
      {arguments({"TalvoMac", "--voice-action=catchup"}), flags(std::nullopt, std::nullopt, "“catchup” is not a Talvo action.")},
      {arguments({"TalvoMac", "--voice-action"}), flags(std::nullopt, std::nullopt, "“” is not a Talvo action.")},
      {arguments({"TalvoMac", "--update-action=later"}),
       flags(std::nullopt, std::nullopt, "“later” is not a Talvo update action.")},
      {arguments({"TalvoMac", "document.txt"}), flags(std::nullopt, std::nullopt)},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.arguments.join(QLatin1Char(' ')).toStdString());
    EXPECT_EQ(parseLaunchFlags(item.arguments), item.expected);
  }
  std::ostringstream out;
  std::ostringstream err;
  // The bad value is reported even though the connection is not connected. With a valid flag the
  // same connection gives no result, so the error has to be checked before the bus.
  EXPECT_EQ(forwardToRunningInstance(parseLaunchFlags(arguments({"TalvoMac", "--voice-action=dance"})),
                                     QDBusConnection(QStringLiteral("talvo-not-connected")), out, err),
            1);
  EXPECT_EQ(err.str(), "“dance” is not a Talvo action.\n");
}

// No status means that the command line settled nothing and the start goes on. Otherwise it is the
// exit code: 0 for an answer, 1 for an unknown action value, 2 for an unknown option.
struct CommandLineCase {
  std::vector<const char*> arguments;
  std::optional<int> status;
  std::string out;
  std::string err;
};

TEST(LaunchFlagsTest, TheCommandLineAloneAnswersHelpVersionAndUnknownOptions) {
  const std::string unknown = "“--bogus” is not an option of TalvoMac (see TalvoMac --help).\n";
  // The row with a valid action, --bogus and -x expects the sentence for --bogus alone: an unknown
  // option outweighs the action, and only the first one is named.
  const std::vector<CommandLineCase> cases = {
      {{"TalvoMac"}, std::nullopt, "", ""},
      {{"TalvoMac", "--voice-action=record"}, std::nullopt, "", ""},
      {{"TalvoMac", "--version"}, 0, "TalvoMac " + AppIdentity::shortVersion().toStdString() + "\n", ""},
      {{"TalvoMac", "--bogus"}, 2, "", unknown},
      {{"TalvoMac", "--voice-action=record", "--bogus", "-x"}, 2, "", unknown},
      {{"TalvoMac", "--voice-action=dance"}, 1, "", "“dance” is not a Talvo action.\n"},
      // Help wins over anything else on the line.
      {{"TalvoMac", "--bogus", "--help"}, 0, "", ""},
      {{"TalvoMac", "-h"}, 0, "", ""},
  };
  for (const auto& item : cases) {
    QStringList line;
    for (const char* word : item.arguments) line << QString::fromUtf8(word);
    SCOPED_TRACE(line.join(QLatin1Char(' ')).toStdString());
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(answerFromCommandLine(parseLaunchFlags(line), out, err), item.status);
    EXPECT_EQ(err.str(), item.err);
    // Help rows leave their expected output empty and are checked by pieces instead, so the help
    // text can be reworded without touching the table.
    if (parseLaunchFlags(line).help) {
      EXPECT_NE(out.str().find("Usage: TalvoMac"), std::string::npos);
      EXPECT_NE(out.str().find("catchUp"), std::string::npos) << "the voice actions are listed";
      EXPECT_NE(out.str().find("download"), std::string::npos) << "the update actions are listed";
    } else {
      EXPECT_EQ(out.str(), item.out);
    }
  }
}

TEST(InstanceLockTest, OneHolderPerBusUntilItIsDropped) {
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  const QString bus = QStringLiteral("unix:path=/run/user/1000/bus");
  // The lock belongs to the returned object. Keeping it in a variable is what makes the next
  // attempt on the same folder and bus fail.
  auto first = takeInstanceLock(runtime.path(), bus);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(takeInstanceLock(runtime.path(), bus), nullptr) << "a second start on the same bus";
  EXPECT_NE(takeInstanceLock(runtime.path(), QStringLiteral("unix:path=/tmp/other-bus")), nullptr)
      << "another session's bus has its own instance";
  // Failing to lock gives the same null as finding the lock taken, so the result alone does not
  // tell a caller which of them happened.
  EXPECT_EQ(takeInstanceLock(QString(), bus), nullptr) << "no runtime folder";
  EXPECT_EQ(takeInstanceLock(runtime.filePath(QStringLiteral("gone")), bus), nullptr) << "a folder that is not there";
  // Destroying the holder frees the lock, so a later start can take it.
  first.reset();
  EXPECT_NE(takeInstanceLock(runtime.path(), bus), nullptr) << "free again once the first instance ends";
}

TEST(MacVoiceActionTest, RawValuesAreExactlyTheSix) {
  // Checks that rawValue and fromRawValue undo each other, so a value written by one start is
  // understood by the other.
  for (const MacVoiceAction action : MacVoiceActionValues::all) {
    EXPECT_EQ(MacVoiceActionValues::fromRawValue(MacVoiceActionValues::rawValue(action)), action);
  }
  // Near misses in case, spelling and a trailing space: the match is exact and nothing is trimmed
  // or guessed.
  for (const char* other : {"", "Record", "stop_reply", "catchup", "record "}) {
    EXPECT_EQ(MacVoiceActionValues::fromRawValue(other), std::nullopt) << other;
  }
  EXPECT_EQ(MacVoiceActionValues::displayTitle(MacVoiceAction::stopReply), QStringLiteral("Stop reply"));
}

/// TalvoMac started a second time, as the desktop's shortcuts start it.
class SecondInstanceTest : public VoiceActionsTest {
 protected:
  struct Run {
    int exitCode = -1;
    std::string out;
    std::string err;
  };

  /// Starts the app with `arguments`; `whileRunning` runs once it waits.
  Run launch(const QStringList& arguments, const std::function<void()>& whileRunning = {}) {
    QProcess process;
    // Starts from the real environment and replaces just two entries: the child looks for the
    // running instance on the private bus, and it needs no display.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(TALVO_MAC_BINARY), arguments);
    EXPECT_TRUE(process.waitForStarted(10000));
    if (whileRunning) whileRunning();
    // The child waits for an answer that this process has to give, so the event loop must keep
    // running. Blocking in waitForFinished would leave both waiting for each other until a
    // timeout.
    EXPECT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }, 30s));
    return {process.exitCode(), process.readAllStandardOutput().toStdString(),
            process.readAllStandardError().toStdString()};
  }
};

TEST_F(SecondInstanceTest, VoiceFlagReachesTheRunningInstanceAndExitsZero) {
  REQUIRE_BUS();
  Session& current = startSession();
  devices->microphone->recording = QByteArray(300, 'w');
  // The session and the service live in the test process; the child only carries the flag over the
  // bus, so the effect shows here.
  const Run run = launch({QStringLiteral("--voice-action=record")});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(waitUntil([&] { return current.audio().capture() == Capture::recording; }));
}

TEST_F(SecondInstanceTest, HelpVersionAndUnknownOptionsEndAtOnceAndRaiseNothing) {
  REQUIRE_BUS();
  const std::string unknown = "“--bogus” is not an option of TalvoMac (see TalvoMac --help).\n";
  Run run = launch({QStringLiteral("--version")});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "TalvoMac " + AppIdentity::shortVersion().toStdString() + "\n");
  run = launch({QStringLiteral("--help")});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Usage: TalvoMac"), std::string::npos) << run.out;
  // Qt's own options are taken by Qt; only ours are judged.
  run = launch({QStringLiteral("-style"), QStringLiteral("Fusion"), QStringLiteral("--bogus")});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, unknown);
  // The running instance is registered during all of these starts, so a zero shows that they ended
  // before reaching it.
  EXPECT_EQ(shown, 0) << "none of them raised the running instance";
  // With no option of the app's own, a second start asks the running instance to show itself: it
  // ends with 0 and the count goes from 0 to 1.
  run = launch({QStringLiteral("-style"), QStringLiteral("Fusion")});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(shown, 1);
}

TEST_F(SecondInstanceTest, HelpNeedsNoDisplay) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Also removes the platform choice, so Qt cannot fall back on the offscreen plugin if a test run
  // has set it.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(QString::fromLatin1(name));
  process.setProcessEnvironment(environment);
  process.start(QStringLiteral(TALVO_MAC_BINARY), {QStringLiteral("--help")});
  // Blocking is fine here, since the child needs no answer from this process.
  ASSERT_TRUE(process.waitForFinished(30000));
  // Qt aborts when it cannot open a display, which would be a crash and not a normal exit. The
  // help therefore has to be printed before any display is needed.
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
  EXPECT_TRUE(process.readAllStandardOutput().startsWith("Usage: TalvoMac"));
}

TEST_F(SecondInstanceTest, ARunningInstanceThatNeverAnswersIsNamedAfterAShortWait) {
  // Registers no service of its own, because the mock below must be able to own the name.
  if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is not installed";
  if (!testing::haveDbusMock()) GTEST_SKIP() << "python3-dbusmock is not installed";
  // The name is owned, but its Activate() hangs as a stuck instance's would.
  ASSERT_TRUE(bus.startService(QStringLiteral("/usr/bin/python3"),
                               {QStringLiteral("-m"), QStringLiteral("dbusmock"),
                                QString::fromLatin1(MacActionsService::serviceName),
                                QString::fromLatin1(MacActionsService::objectPath),
                                QString::fromLatin1(MacActionsService::interfaceName)},
                               QString::fromLatin1(MacActionsService::serviceName)));
  QDBusMessage add = QDBusMessage::createMethodCall(
      QString::fromLatin1(MacActionsService::serviceName), QString::fromLatin1(MacActionsService::objectPath),
      QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("AddMethod"));
  // The two empty strings are the signatures of the arguments and of the result; the last string
  // is the Python code that runs on each call.
  add << QString::fromLatin1(MacActionsService::interfaceName) << QStringLiteral("Activate") << QString() << QString()
      << QStringLiteral("import time; time.sleep(60)");
  // This blocking call works because the mock runs in a process of its own.
  ASSERT_EQ(client().call(add).type(), QDBusMessage::ReplyMessage);

  std::ostringstream out;
  std::ostringstream err;
  // The 300 limits the wait, so the test does not sit through the mock's sleep. The result is 1
  // and not empty, since the name has an owner: starting normally would make a second instance.
  EXPECT_EQ(forwardToRunningInstance(LaunchFlags{}, client(), out, err, 300), 1);
  EXPECT_EQ(err.str(), "Talvo is already running but is not answering.\n");
  EXPECT_EQ(out.str(), "");
}

TEST_F(SecondInstanceTest, FailureIsTheSentenceAloneAndUpdateDialogGoesToStandardOutput) {
  REQUIRE_BUS();
  Run run = launch({QStringLiteral("--voice-action=hold")}, [&] {
    // The running instance waits for a session that never comes.
    ASSERT_TRUE(waitUntil([&] { return !intentClock->pendingDelays().empty(); }, 30s));
    // 100 steps of 100 ms make up the ten seconds of the wait. The event loop runs briefly between
    // them so that the service can handle each step and set its next delay.
    for (int i = 0; i < 100; ++i) {
      intentClock->advance(100ms);
      spinEventLoop(1ms);
    }
  });
  EXPECT_EQ(run.exitCode, 1);
  // The whole of standard error is compared, so any extra line from the child would fail the test.
  EXPECT_EQ(run.err, "Open Talvo and link this Mac with your phone first.\n");

  // No session has been started, so the update actions must work without one.
  run = launch({QStringLiteral("--update-action=check")});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "Talvo 2.0 is out.\n");
}

}  // namespace
}  // namespace talvo::mac
