#pragma once
// Ledger events and a conversation store over the fake backend, for the
// conversation view tests.
#include <memory>
#include <string>

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "KitTestSupport.h"
#include "TalvoKit/Backend/LedgerEvent.h"
#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/App/ConversationStore.h"
#include "TalvoPlatform/Iso8601.h"
#include "TalvoPlatform/Json.h"
#include "testing/FakeBackend.h"

namespace talvo::mac::testing {

inline constexpr char kLedgerPath[] = "/api/v1/ledger";

/// A ledger entry as the backend sends it.
inline platform::Json ledgerEntry(const std::string& id, const std::string& type, const std::string& time,
                                  platform::Json payload) {
  return platform::Json{{"id", id}, {"event_type", type}, {"created_at", time}, {"payload", std::move(payload)}};
}

inline kit::LedgerEvent ledgerEvent(const std::string& id, const std::string& type, const std::string& time,
                                    const platform::Json& payload) {
  return *kit::LedgerEvent::fromDict(ledgerEntry(id, type, time, payload));
}

/// "2026-03-01T10:00:00Z" plus `seconds`.
inline std::string timeAfter(int seconds) {
  char text[40];
  std::snprintf(text, sizeof text, "2026-03-01T%02d:%02d:%02dZ", 10 + seconds / 3600, (seconds / 60) % 60,
                seconds % 60);
  return text;
}

inline talvo::testing::ScriptedAnswer pageOf(const platform::Json& entries, std::chrono::milliseconds delay = {}) {
  talvo::testing::ScriptedAnswer answer;
  answer.status = 200;
  answer.body = platform::dumpJson(entries);
  answer.delay = delay;
  return answer;
}

/// A store over a fake backend; pages are scripted with `serve`.
struct StoreFixture {
  /// `cacheFolder`: where attachment files are found (none: no files).
  explicit StoreFixture(std::optional<QString> cacheFolder = std::nullopt)
      : store(api(), &stream, clock, AttachmentCache(std::move(cacheFolder))) {
    // No live stream: the views' tests post the stream's events themselves, and an attempt of the
    // store's own against the fake backend would publish its refusal at any point.
    stream.setAccountID(std::nullopt);
    // Unscripted page loads find the start of the ledger.
    backend.answer("GET", kLedgerPath, pageOf(platform::Json::array()));
  }
  ~StoreFixture() {
    // A fetch still running when a test ends (a slow machine) would leave its
    // task suspended for good once the session goes: end it while it can finish.
    for (QNetworkReply* reply : session->findChildren<QNetworkReply*>()) reply->abort();
    EXPECT_TRUE(kit::testing::answersTakenIn(*session));
  }
  StoreFixture(const StoreFixture&) = delete;
  StoreFixture& operator=(const StoreFixture&) = delete;

  kit::TalvoAPI api() { return kit::TalvoAPI(QUrl(QString::fromStdString(backend.url())), session.get()); }
  /// Newest first, as the backend pages them.
  void serve(const platform::Json& entries, std::chrono::milliseconds delay = {}) {
    backend.answerOnce("GET", kLedgerPath, pageOf(entries, delay));
  }
  /// Loads one scripted page into the store now.
  void load(const platform::Json& entries) {
    serve(entries);
    kit::testing::runTask(store.loadOlder());
  }
  std::size_t pageRequests() const { return backend.requests("GET", kLedgerPath).size(); }

  talvo::testing::FakeBackend backend;
  std::unique_ptr<QNetworkAccessManager> session = std::make_unique<QNetworkAccessManager>();
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  kit::LedgerStreamClient stream{std::make_shared<kit::ManualAsyncClock>()};
  ConversationStore store;
};

}  // namespace talvo::mac::testing
