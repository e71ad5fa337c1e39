#pragma once
// The app's one live connection to the account's ledger: a server-sent-events
// stream shared through leases. Each holder names the event types it wants;
// one request carries the union of them. The stream resumes a dropped
// connection from the last delivered event, backs off between reconnections
// and ends an attempt that has gone 75 seconds without a complete line.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QUuid>

#include "TalvoKit/Backend/LedgerEvent.h"
#include "TalvoKit/Support/Async.h"

class QNetworkAccessManager;

namespace talvo::kit {

/// Names of the two notifications, which are the client's Qt signals
/// eventReceived and connectionChanged.
inline constexpr char kLedgerStreamEventReceived[] = "talvo.ledgerStream.eventReceived";
inline constexpr char kLedgerStreamConnectionChanged[] = "talvo.ledgerStream.connectionChanged";

/// A stream URL that cannot be built.
class LedgerStreamURLError : public std::runtime_error {
 public:
  LedgerStreamURLError() : std::runtime_error("bad URL") {}
};

class LedgerStreamClient final : public QObject {
  Q_OBJECT

 public:
  using EventTypes = std::set<std::string>;

  static constexpr std::chrono::seconds idleTimeout{75};
  /// Left out by the backend unless a lease asks for them.
  static const std::vector<std::string>& serverExcludedEventTypes();

  /// The process-wide client, created on first use and never released.
  static LedgerStreamClient& shared();

  /// Tests make their own clients on a manual clock.
  explicit LedgerStreamClient(std::shared_ptr<AsyncClock> clock = nullptr, QObject* parent = nullptr);
  ~LedgerStreamClient() override;
  LedgerStreamClient(const LedgerStreamClient&) = delete;
  LedgerStreamClient& operator=(const LedgerStreamClient&) = delete;

  /// Adds a lease; none (or only blank names) means every type. The base-URL
  /// function is called once per connection attempt.
  QUuid retain(std::function<QUrl()> backendBaseURL, std::optional<EventTypes> eventTypes = std::nullopt);
  /// Gives a lease back; an unknown token removes nothing but still reconciles.
  void release(const QUuid& token);
  /// Gives back one lease (the oldest); with none, does nothing at all.
  void release();
  /// Gates the stream on an account: once set, the stream runs only while the
  /// account is not none, and a change starts a fresh, non-resumed stream.
  void setAccountID(const std::optional<std::string>& accountID);

  /// The stream's own network session (from TalvoBackend::makeSession).
  QNetworkAccessManager* network() const { return network_; }

  /// The connection state last announced.
  bool isConnected() const { return isConnected_; }
  /// The backend answered again: a stream waiting out its back-off connects
  /// now, so that what happened meanwhile comes at once. Otherwise nothing.
  void reconnectNow();

  /// Called on every stream request just before it is sent (the session
  /// applies the account's auth headers here).
  void setAuthorizeRequest(Authorize authorize);
  /// Called with each accepted event just before eventReceived.
  void setEventPreprocessor(std::function<void(const LedgerEvent&)> preprocessor);

  /// The server exclusions that the included types do not name, in their order.
  static std::vector<std::string> excludedEventTypes(const std::optional<EventTypes>& included);
  /// The stream URL with its query; throws LedgerStreamURLError, also for a
  /// base URL the request policy refuses.
  static QUrl streamURL(const QUrl& baseURL, const std::optional<std::string>& resumeEventID,
                        const std::optional<EventTypes>& includedEventTypes,
                        const std::vector<std::string>& excludedEventTypes);

 Q_SIGNALS:
  /// "talvo.ledgerStream.eventReceived": events in the order the server sent them.
  void eventReceived(const talvo::kit::LedgerEvent& event);
  /// "talvo.ledgerStream.connectionChanged": `error` is null when no error text
  /// is given. Equal states are announced again.
  void connectionChanged(bool connected, const QString& error);

 private:
  class Attempt;
  friend class Attempt;

  struct StreamLease {
    std::function<QUrl()> backendBaseURL;
    std::optional<EventTypes> eventTypes;
  };

  /// How a connection attempt ended.
  struct Outcome {
    enum class Kind { ended, failed, cancelled };
    Kind kind = Kind::ended;
    QString description;
  };

  static std::optional<EventTypes> normalizedEventTypes(const std::optional<EventTypes>& types);
  std::optional<EventTypes> mergedEventTypesForActiveLeases() const;
  void reconcileStreamConfiguration();
  void invalidateStream();
  void postConnectionChanged(bool connected, const QString& error = QString());
  void runAttempt(int generation);
  void attemptEnded(int generation, const Outcome& outcome);

  // Hand-overs from an attempt; each checks the attempt's generation.
  std::optional<std::string> resumeEventID(int generation) const;
  void connectionOpened(int generation);
  bool isCurrent(int generation) const { return generation == streamGeneration_; }
  void deliverEvent(int generation, const LedgerEvent& event, const std::optional<std::string>& eventID);

  std::shared_ptr<AsyncClock> clock_;
  Authorize authorizeRequest_;
  std::function<void(const LedgerEvent&)> eventPreprocessor_;
  QNetworkAccessManager* network_ = nullptr;
  // Leases in the order they were taken.
  std::vector<std::pair<QUuid, StreamLease>> streamLeases_;
  std::optional<EventTypes> activeEventTypes_;
  int reconnectAttempt_ = 0;
  std::optional<std::string> lastEventID_;
  std::optional<std::string> accountID_;
  bool hasExplicitAccount_ = false;
  int streamGeneration_ = 0;
  bool isConnected_ = false;
  // Exists while a stream runs; its timers and queued steps die with it.
  std::unique_ptr<QObject> streamTask_;
  QPointer<Attempt> attempt_;
  // The wait before the next attempt, while there is one; deleting it ends the wait.
  QPointer<QObject> backOff_;
};

}  // namespace talvo::kit
