/*
 * Scripts a backend's answers for one user with one live context, and builds the app model against
 * them. SetUp fills the answers and `stored`; startApp then builds the model from environment(),
 * so a test changes answers or credentials before calling it. storeLocal goes through the model's
 * host and needs startApp first.
 */
#pragma once
// The app model over a fake backend that accepts the link, so the window's
// and the tray panel's views can be shown over a real linked session: its
// picker, conversation, voice controller and health. Contexts of this
// computer are stored as the runtime stores them (WindowTest).
#include <chrono>
#include <memory>
#include <string>

#include <QNetworkAccessManager>

#include "KitTestSupport.h"
#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/App/AppModel.h"
#include "TalvoMac/App/CredentialStore.h"
#include "TalvoMac/Platform/LoginItem.h"
#include "TalvoMac/Platform/SecretStore.h"
#include "TalvoMac/Voice/VoiceDevices.h"
#include "TalvoMacTestSupport/Platform/FakeSecretStore.h"
#include "TalvoPlatform/Json.h"
#include "WindowTestSupport.h"
#include "testing/FakeBackend.h"
#include "WorkSettled.h"

namespace talvo::mac::testing {

inline talvo::testing::ScriptedAnswer jsonAnswer(int status, const platform::Json& body,
                                                 std::chrono::milliseconds delay = {}) {
  talvo::testing::ScriptedAnswer answer;
  answer.status = status;
  answer.body = platform::dumpJson(body);
  answer.delay = delay;
  return answer;
}

class LinkedAppTest : public WindowTest {
 protected:
  static constexpr const char* contextsPath = "/api/v1/contexts";
  static constexpr const char* healthPath = "/api/v1/contexts/health";
  static constexpr const char* ledgerPath = "/api/v1/ledger";
  static constexpr const char* streamPath = "/api/v1/ledger/stream";

  void SetUp() override {
    WindowTest::SetUp();
    // Goes in before any model exists; TearDown puts null in its place only once the model is
    // gone.
    CredentialStore::install(secrets);
    backend.answer("GET", "/api/v1/auth/me", jsonAnswer(200, {{"user_id", "user-1"}}));
    backend.answer("GET", contextsPath,
                   jsonAnswer(200, {{"active", "talvo"},
                                    {"contexts", platform::Json::array({{{"name", "talvo"}, {"live", true}}})}}));
    backend.answer("GET", "/api/v1/away_mode", jsonAnswer(200, {{"enabled", false}}));
    // One entry, not an empty list: startApp waits for a health() that is not empty, or for a
    // health error.
    backend.answer("GET", healthPath,
                   jsonAnswer(200, {{"contexts", platform::Json::array({{{"name", "talvo"}, {"live", true}}})}}));
    backend.answer("POST", "/api/v1/playback/presence", jsonAnswer(200, platform::Json::object()));
    backend.answer("POST", "/api/v1/playback/lease", jsonAnswer(200, {{"recording", platform::Json::array()}}));
    backend.answer("GET", "/api/v1/tts/voices", jsonAnswer(200, {{"voices", platform::Json::array()}}));
    backend.answer("GET", ledgerPath, jsonAnswer(200, platform::Json::array()));
    // The user matches the "user-1" that auth/me answers. An incomplete value here makes startApp
    // return without waiting for a session.
    stored = Credentials{backend.url(), "user-1", "token-1"};
  }

  void TearDown() override {
    // Null unless a test sets it. The stream closes while the model still exists.
    if (streamConnection) streamConnection->close();
    model.reset();
    // Runs after the reset, so work the model left behind is caught while the fake secrets are
    // still installed.
    EXPECT_TRUE(testing::workSettled());
    CredentialStore::install(nullptr);
    WindowTest::TearDown();
  }

  AppEnvironment environment() {
    // The lambda reads `stored` at each call, so a later change shows at the next read. It holds
    // `this`, so the environment must not outlive the fixture.
    AppEnvironment e = appEnvironment(stream, clock, [this] { return stored; });
    e.host.discoverTools = [] { return quickDiscovery(); };
    return e;
  }

  /// The app model; with a complete link, once its session has refreshed once.
  AppModel& startApp() {
    // On a second call the new model is built before the old one is destroyed, so both exist
    // briefly.
    model = std::make_unique<AppModel>(environment());
    if (stored.isComplete()) {
      EXPECT_TRUE(kit::testing::waitUntil([&] { return model->session() != nullptr; }));
      Session* session = model->session();
      // A failed EXPECT does not stop the function, so the session can still be null here.
      if (session) {
        EXPECT_TRUE(kit::testing::waitUntil([&] { return !session->health().empty() || session->healthError(); }));
      }
    }
    return *model;
  }

  /// Stores a context of this computer on the app's host manager.
  runtime::RuntimeContext storeLocal(const std::string& name, runtime::RuntimeHostKind host) {
    (void)model->host().localContextNames();  // builds a runtime, so the connection is known
    // The counter keeps the numbers apart: the first context gets 4200, the second 4201.
    runtime::RuntimeContext context(name, 4200 + static_cast<int>(storedLocal_++), "", "", "", host);
    context.desiredRunning = true;
    // Used for both paths below, so directory and file belong to the same account.
    const auto account = connection();
    runtime::RuntimeFiles::directory(context.directory(account));
    runtime::RuntimeFiles::write(context, context.contextFile(account));
    return context;
  }

  std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
  talvo::testing::FakeBackend backend;
  std::shared_ptr<talvo::testing::StreamConnection> streamConnection;
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  // Has a manual clock of its own: advancing `clock` does not move it.
  kit::LedgerStreamClient stream{std::make_shared<kit::ManualAsyncClock>()};
  Credentials stored;
  // Declared after the stream, clock and credentials, so it is destroyed before them.
  std::unique_ptr<AppModel> model;

 private:
  std::size_t storedLocal_ = 0;
};

}  // namespace talvo::mac::testing
