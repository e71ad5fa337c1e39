/*
 * Each test changes the scripted answers or the stored credentials if it needs to, then calls
 * makeModel, which builds the app model from environment(). The model reaches the fixture again
 * through callbacks that capture it: one hands out the stored credentials, the other counts status
 * commands. Because of that the model has to end before the fixture's members do, and TearDown
 * takes things apart in that order.
 */
#pragma once
// An app model over doubles for the shell's and the main window's tests: a
// fake backend that answers a linked account with five contexts, the
// keyring in memory, the voice devices faked and Claude Code's commands
// counted instead of run.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QNetworkAccessManager>

#include "HostManagerTestSupport.h"
#include "KitTestSupport.h"
#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/App/AppModel.h"
#include "TalvoMac/App/CredentialStore.h"
#include "TalvoMac/Platform/LoginItem.h"
#include "TalvoMac/Platform/SecretStore.h"
#include "TalvoMac/Voice/VoiceDevices.h"
#include "TalvoMacTestSupport/Platform/FakeSecretStore.h"
#include "TalvoMacTestSupport/Voice/FakeVoiceDevices.h"
#include "testing/FakeBackend.h"
#include "WorkSettled.h"

namespace talvo::mac::testing {

// Without a delay the answer carries zero milliseconds. The body is taken by value and moved in,
// so passing a literal or a temporary costs no second copy.
inline talvo::testing::ScriptedAnswer jsonAnswer(std::string body, std::chrono::milliseconds delay = {}) {
  talvo::testing::ScriptedAnswer a;
  a.body = std::move(body);
  a.delay = delay;
  return a;
}

/// Five contexts of mixed health, as the backend lists them.
inline const char* fiveContexts() {
  // Only the first context carries token counts: 41000 of 200000, or 20.5 % of its window. Only
  // the limited one carries a reset time. Tests can so cover entries with and without these
  // optional fields from one listing.
  return R"({"active":"talvo","auto":false,"contexts":[
    {"name":"talvo","live":true,"state":"live","context_tokens":41000,"context_window":200000},
    {"name":"release-notes","live":true,"state":"busy"},
    {"name":"ios-build","live":true,"state":"stuck"},
    {"name":"weekend-plans","live":false,"state":"limited","limit_resets_at":"2030-01-01T09:00:00Z"},
    {"name":"infra-migration","live":false,"state":"offline"}]})";
}

class ShellTest : public HostManagerTest {
 protected:
  static constexpr const char* me = "/api/v1/auth/me";
  static constexpr const char* health = "/api/v1/contexts/health";

  void SetUp() override {
    // The store is set before a test can build a model, so credential access through it meets the
    // in-memory secrets from the start.
    CredentialStore::install(secrets);
    backend.answer("GET", me, jsonAnswer(R"({"user_id":"user-1"})"));
    backend.answer("GET", "/api/v1/contexts", jsonAnswer(fiveContexts()));
    backend.answer("GET", "/api/v1/away_mode", jsonAnswer(R"({"enabled":false})"));
    backend.answer("GET", health, jsonAnswer(fiveContexts()));
    backend.answer("POST", "/api/v1/playback/presence", jsonAnswer("{}"));
    // The credentials name the fake backend's own URL, so a model that signs in with them sends
    // its requests there.
    stored = Credentials{backend.url(), "user-1", "token-1"};
  }

  void TearDown() override {
    // The model goes first, while the doubles it uses still exist. Only then is it checked that no
    // work is left running, since a live model could still start some.
    model.reset();
    EXPECT_TRUE(testing::workSettled());
    CredentialStore::install(nullptr);
    HostManagerTest::TearDown();
  }

  AppEnvironment environment() {
    // The callback reads the stored credentials when it is called, not now, so a test may change
    // them after the model is built.
    AppEnvironment e = appEnvironment(stream, clock, [this] { return stored; });
    // No process starts: the command ends at once with empty output, and it is counted only if one
    // of its arguments is exactly "status".
    e.claudeRun = [this](runtime::RuntimeCommand command) -> QCoro::Task<std::string> {
      const auto& arguments = command.arguments;
      if (std::find(arguments.begin(), arguments.end(), "status") != arguments.end()) ++statusRuns;
      co_return std::string();
    };
    e.session.devices = devices;
    return e;
  }

  AppModel& makeModel() {
    // The new model is built before the old one is destroyed, so on a second call both exist for a
    // moment. References from the earlier call are then dangling.
    model = std::make_unique<AppModel>(environment());
    return *model;
  }

  std::size_t healthRequests() const { return backend.requests("GET", health).size(); }

  std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
  talvo::testing::FakeBackend backend;
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  // The stream has a manual clock of its own, so advancing the fixture's clock does not move the
  // stream's time.
  kit::LedgerStreamClient stream{std::make_shared<kit::ManualAsyncClock>()};
  std::shared_ptr<FakeVoiceDevices> devices = std::make_shared<FakeVoiceDevices>();
  Credentials stored;
  int statusRuns = 0;
  std::unique_ptr<AppModel> model;
};

}  // namespace talvo::mac::testing
