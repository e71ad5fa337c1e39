#pragma once
// An app model over doubles and a fake backend that hands out pair codes, for
// the pairing screen's tests. Codes expire five minutes after the link's
// clock says they were made, unless a test says otherwise.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QWidget>

#include "../CredentialPrinting.h"
#include "../HostManagerTestSupport.h"
#include "KitTestSupport.h"
#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/App/AppModel.h"
#include "TalvoMac/App/CredentialStore.h"
#include "TalvoMac/Platform/LoginItem.h"
#include "TalvoMac/Platform/SecretStore.h"
#include "TalvoMac/Setup/DesktopLinkModel.h"
#include "TalvoMac/Voice/VoiceDevices.h"
#include "TalvoMacTestSupport/Platform/FakeSecretStore.h"
#include "TalvoPlatform/Iso8601.h"
#include "testing/FakeBackend.h"
#include "WorkSettled.h"

namespace talvo::mac::testing {

inline constexpr char kPairCodes[] = "/api/v1/desktop/pair_codes";
inline constexpr char kPoll[] = "/api/v1/desktop/pair_codes/poll";

using talvo::testing::answer;

/// Sends the poll requests of a job to a closed port while `refusing` is set:
/// the connection is refused, as when the network is down.
class RefusingNetwork final : public QNetworkAccessManager {
 public:
  RefusingNetwork() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    closedPort_ = probe.serverPort();
  }
  bool refusing = false;

 protected:
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* data) override {
    if (!refusing || !request.url().path().endsWith(QStringLiteral("/poll"))) {
      return QNetworkAccessManager::createRequest(op, request, data);
    }
    QNetworkRequest redirected(request);
    QUrl url = request.url();
    url.setPort(closedPort_);
    redirected.setUrl(url);
    return QNetworkAccessManager::createRequest(op, redirected, data);
  }

 private:
  quint16 closedPort_ = 0;
};

class DesktopLinkTest : public HostManagerTest {
 protected:
  void SetUp() override {
    CredentialStore::install(secrets);
    backend.answer("GET", "/api/v1/auth/me", answer(200, R"({"user_id":"user-7"})"));
    backend.answer("GET", "/api/v1/contexts", answer(200, R"({"active":"talvo","contexts":[]})"));
    backend.answer("GET", "/api/v1/away_mode", answer(200, R"({"enabled":false})"));
    backend.answer("GET", "/api/v1/contexts/health", answer(200, R"({"contexts":[]})"));
    backend.answer("POST", "/api/v1/playback/presence", answer(200));
    backend.answer("GET", kPoll, answer(200, R"({"status":"pending"})"));
    answerCodes(std::chrono::minutes(5));
    stored = Credentials{backend.url(), "", ""};
  }

  void TearDown() override {
    views.clear();
    links.clear();
    app.reset();
    EXPECT_TRUE(testing::workSettled());
    CredentialStore::install(nullptr);
    HostManagerTest::TearDown();
  }

  /// Every code made from now on expires `lifetime` after the link's clock's now.
  void answerCodes(std::chrono::milliseconds lifetime) {
    const std::string expiresAt = platform::formatIso8601(clock->now() + lifetime);
    backend.answerWith("POST", kPairCodes, [this, expiresAt](const talvo::testing::RecordedRequest&) {
      const int made = ++codesMade;
      const std::string code = std::to_string(100000 + made * 11111);
      return answer(200, R"({"code":")" + code + R"(","qr_payload":"talvo://desktop/pair?code=)" + code +
                             R"(","poll_secret":"secret-)" + std::to_string(made) + R"(","expires_at":")" + expiresAt +
                             R"("})");
    });
  }

  AppEnvironment environment() { return appEnvironment(stream, appClock, [this] { return stored; }); }

  AppModel& appModel() {
    if (!app) app = std::make_unique<AppModel>(environment());
    return *app;
  }

  DesktopLinkModel::Environment linkEnvironment() {
    DesktopLinkModel::Environment e;
    e.clock = clock;
    e.hostname = [] { return QStringLiteral("Ada’s Workstation"); };
    e.appVersion = [this] { return appVersion; };
    e.network = &refusing;
    return e;
  }

  DesktopLinkModel& makeLink() {
    links.push_back(std::make_unique<DesktopLinkModel>(appModel(), linkEnvironment()));
    return *links.back();
  }

  /// Every request of the link so far has been answered and taken in.
  bool answersTakenIn() const { return kit::testing::answersTakenIn(refusing); }

  std::size_t polls() const { return backend.requests("GET", kPoll).size(); }
  std::size_t creations() const { return backend.requests("POST", kPairCodes).size(); }

  /// Moves the clock to the next poll and waits until its answer was taken in
  /// (the next wait began, or the job ended as `ended` says).
  bool pollOnce(const std::function<bool()>& ended = [] { return false; }) {
    const std::size_t before = polls();
    clock->advance(std::chrono::seconds(2));
    return kit::testing::waitUntil([&] { return polls() > before && (!clock->pendingDelays().empty() || ended()); });
  }

  std::optional<Credentials> keyringCredentials() const {
    const auto item = secrets->items().find({QStringLiteral("io.talvo.mac"), QStringLiteral("credentials")});
    if (item == secrets->items().end()) return std::nullopt;
    return Credentials::fromJson(item->second);
  }

  std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
  talvo::testing::FakeBackend backend;
  std::shared_ptr<kit::ManualAsyncClock> appClock = std::make_shared<kit::ManualAsyncClock>();
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  kit::LedgerStreamClient stream{std::make_shared<kit::ManualAsyncClock>()};
  RefusingNetwork refusing;
  Credentials stored;
  QString appVersion = QStringLiteral("0.1.0");
  std::atomic<int> codesMade = 0;
  std::unique_ptr<AppModel> app;
  std::vector<std::unique_ptr<DesktopLinkModel>> links;
  std::vector<std::unique_ptr<QWidget>> views;
};

}  // namespace talvo::mac::testing
