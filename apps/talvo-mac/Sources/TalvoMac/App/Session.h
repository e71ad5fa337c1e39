#pragma once
// Everything that lives while one account is linked and the backend has
// accepted its credentials: the backend client with the account's headers,
// the ledger stream's authorisation, the voice controller with its devices,
// the conversation store, the context picker, the recording hot key and a
// refresh of contexts, message hold and health every 20 seconds.
//
// A session is never restarted: the app model stops it and builds a new one.
// A stopped session starts nothing new and never reports its account as
// invalid, so a late answer cannot tear down the session that replaced it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <QCoro/QCoroTask>

#include "TalvoKit/Backend/ContextPickerModel.h"
#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Backend/SlowAgentContext.h"
#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoKit/Support/Generation.h"
#include "TalvoKit/Support/ModelState.h"
#include "TalvoKit/Voice/RecordingLevels.h"
#include "TalvoMac/App/AttachmentCache.h"
#include "TalvoMac/App/ConversationStore.h"
#include "TalvoMac/App/Credentials.h"
#include "TalvoMac/Voice/GlobalHotKey.h"
#include "TalvoMac/Voice/MacAudioController.h"
#include "TalvoMac/Voice/VoiceDevices.h"

class QNetworkAccessManager;

namespace talvo::mac {

/// What a session runs on. Every field left empty takes the live default:
/// the kit's shared network session and ledger stream, the boot clock (it
/// counts time asleep), the live voice devices, the application becoming
/// active, and the user's attachment cache.
struct SessionEnvironment {
  QNetworkAccessManager* network = nullptr;
  kit::LedgerStreamClient* stream = nullptr;
  std::shared_ptr<kit::AsyncClock> clock;
  std::shared_ptr<VoiceDevices> devices;
  kit::ContextPickerModel::ForegroundSignal foreground;
  std::optional<AttachmentCache> cache;
  /// This computer's host ID as the caller read it; read from the keyring when empty.
  std::optional<std::string> hostID;
};

class Session final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds refreshInterval{20};
  static constexpr const char* healthLeadIn = "Health unavailable: ";

  /// Builds and starts everything; `baseURL` is the credentials' backend URL,
  /// checked by the caller. Throws the keyring's error when the host ID
  /// cannot be read; the ledger stream then already carries this account.
  Session(const Credentials& credentials, QUrl baseURL, std::function<void()> onInvalidSession,
          SessionEnvironment environment = {}, QObject* parent = nullptr);
  /// Stops first when stop() was not called.
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  kit::ContextPickerModel& contexts() const { return *contexts_; }
  ConversationStore& conversation() const { return *conversation_; }
  MacAudioController& audio() const { return *audio_; }
  const kit::TalvoAPI& api() const { return api_; }
  const QUrl& baseURL() const { return baseURL_; }
  /// This computer's host ID, the voice controller's device ID.
  const std::string& hostID() const { return hostID_; }

  // Published; changed() follows each change.
  /// The recording hot key could not be had; see hotKeyProblem() for why.
  bool hotKeyUnavailable() const { return hotKeyUnavailable_; }
  std::optional<GlobalHotKey::Unavailable> hotKeyProblem() const { return hotKeyProblem_; }
  /// The contexts' health as the backend last reported it.
  const std::vector<kit::SlowAgentContext>& health() const { return health_; }
  /// The last failed health fetch; cleared by the next good one.
  const std::optional<std::string>& healthError() const { return healthError_; }

  bool isStopped() const { return stopped_; }

  /// One refresh of the context list, the message hold and the health. Does
  /// nothing once stopped; one begun before stop() still applies its health.
  QCoro::Task<void> refresh();
  /// Undoes what construction started. Once.
  void stop();

 Q_SIGNALS:
  void changed();

 private:
  /// `loop` is the refresh loop's ticket: once it is superseded the refresh
  /// goes no further and applies nothing.
  QCoro::Task<void> refreshOnce(std::optional<kit::Generation::Ticket> loop);
  QCoro::Task<void> runLoop(kit::Generation::Ticket ticket);
  QCoro::Task<void> grabHotKey();
  void hotKeyPressed();

  QUrl baseURL_;
  std::function<void()> onInvalidSession_;
  kit::TalvoAPI api_;
  QPointer<kit::LedgerStreamClient> stream_;
  // Whether the stream's authorize step still adds this account's headers.
  std::shared_ptr<bool> streamAuthorized_ = std::make_shared<bool>(true);
  std::shared_ptr<kit::AsyncClock> clock_;
  std::shared_ptr<VoiceDevices> devices_;
  std::string hostID_;
  kit::ModelState state_{[this] { Q_EMIT changed(); }};

  std::unique_ptr<kit::ContextPickerModel> contexts_;
  std::shared_ptr<kit::RecordingLevels> levels_;
  std::unique_ptr<MacRecording> recorder_;
  std::unique_ptr<MacPlaying> player_;
  std::unique_ptr<MacOutputRouting> output_;
  // Declared after the devices it borrows, so it goes first.
  std::unique_ptr<MacAudioController> audio_;
  std::unique_ptr<ConversationStore> conversation_;
  std::unique_ptr<GlobalHotKey> hotKey_;

  bool hotKeyUnavailable_ = false;
  std::optional<GlobalHotKey::Unavailable> hotKeyProblem_;
  std::vector<kit::SlowAgentContext> health_;
  std::optional<std::string> healthError_;
  kit::Generation loop_;
  bool stopped_ = false;
};

}  // namespace talvo::mac
