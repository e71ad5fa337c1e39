#pragma once
// The live list of the account's contexts and the user's pick among them: the
// context that typed and spoken turns go to, or "auto" to let the backend route
// each turn. A switch shows at once and is undone when the backend refuses it;
// the latest pick wins, and the backend is asked for one switch at a time.
// Only picks the user just made here are sent: what the backend reports (an
// event, a list) says nothing of who switched, so the view follows it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QUuid>

#include <QCoro/QCoroTask>

#include "TalvoKit/Backend/LedgerEvent.h"
#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Backend/SlowAgentContext.h"
#include "TalvoKit/Backend/SlowAgentContextsService.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoKit/Support/ModelState.h"
#include "TalvoKit/Support/SlowSends.h"

namespace talvo::kit {

class ContextPickerModel final : public QObject {
  Q_OBJECT

 public:
  enum class LoadState { idle, loading, loaded, unavailable };

  /// Connects `onForeground` to whatever tells that the app became active and
  /// returns the connection, which stopObserving() breaks.
  using ForegroundSignal =
      std::function<QMetaObject::Connection(QObject* context, std::function<void()> onForeground)>;

  /// The application becoming active (QGuiApplication's state change); no
  /// connection where there is no GUI application.
  static ForegroundSignal applicationBecameActive();

  /// Without a service every backend operation returns at once without a
  /// change. `stream` defaults to the process-wide ledger stream client,
  /// `clock` (which tells a slow switch) to the live clock.
  explicit ContextPickerModel(std::shared_ptr<const SlowAgentContextsService> service = nullptr,
                              LedgerStreamClient* stream = nullptr, std::shared_ptr<AsyncClock> clock = nullptr,
                              QObject* parent = nullptr);
  /// Gives the stream lease back if the owner has not done so.
  ~ContextPickerModel() override;
  ContextPickerModel(const ContextPickerModel&) = delete;
  ContextPickerModel& operator=(const ContextPickerModel&) = delete;

  LoadState loadState() const { return loadState_; }
  const std::vector<SlowAgentContext>& contexts() const { return contexts_; }
  /// While automatic routing is on this is the default context's name.
  const std::optional<std::string>& active() const { return active_; }
  bool autoRouting() const { return auto_; }
  const std::optional<std::string>& lastRouted() const { return lastRouted_; }
  /// The newest pick while switches wait for the backend: a context name or "auto".
  const std::optional<std::string>& switchingTo() const { return switchingTo_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  /// The switch in flight has been waiting for the backend for
  /// SlowSends::after or longer.
  bool switchIsSlow() const { return slowSwitches_.isSlow(kSwitchSender); }
  /// Where the view went when it last moved to a pick the backend reported
  /// (an event, a list) rather than one just made here: another device's, or
  /// one of the user's own that failed without the backend's answer and was
  /// made after all. Replaced by the next such move, cleared by the next pick.
  struct Move {
    std::string pick;
    bool afterAll = false;
    /// Tells two moves to the same pick apart.
    std::uint64_t id = 0;
    bool operator==(const Move&) const = default;
  };
  const std::optional<Move>& moved() const { return moved_; }
  /// The voice catalog without the fast agent's voice.
  const std::vector<TTSVoice>& voices() const { return voices_; }

  /// "auto" while automatic routing is on, else the active context.
  std::optional<std::string> selectedPick() const;
  std::string autoDetail() const;
  /// "auto", or the active context unless it is the default one.
  std::optional<std::string> nonDefaultActive() const;

  /// Stores the service only when none is stored yet.
  void configure(std::shared_ptr<const SlowAgentContextsService> service);
  /// Follows the two context event types on the ledger stream and refreshes
  /// whenever the app becomes active. Does nothing while already observing.
  void startObserving(const QUrl& backendBaseURL, ForegroundSignal foreground = applicationBecameActive());
  /// Ends both observers and gives the stream lease back; harmless when repeated.
  void stopObserving();

  /// Fetches the context list; at most one fetch at a time, none during a switch.
  /// Asked while a fetch is in flight, it fetches once more after that one.
  QCoro::Task<void> refresh();
  /// Applies a "context_changed" or "context_routed" event; others change nothing.
  void handleLedgerEvent(const LedgerEvent& event);
  /// Switches to a context or to "auto" at once and undoes it if the backend
  /// refuses. A pick made while an earlier one waits for the backend replaces
  /// it: the backend is asked for it once the request in flight has ended, and
  /// the call returns at once.
  QCoro::Task<void> select(std::string pick);
  QCoro::Task<void> clear(std::string name, bool skipWrapUp);
  /// The default context is never deleted.
  QCoro::Task<void> deleteContext(std::string name);
  /// Fetches the voice catalog unless it is already loaded.
  QCoro::Task<void> loadVoices();
  /// No voice is sent as null.
  QCoro::Task<void> setVoice(std::string name, std::optional<std::string> voice);

 Q_SIGNALS:
  /// Once after each change of the state above.
  void changed();
  /// After every fetch of the list, changed or not: views that show more than
  /// the list beside each context read that again then.
  void refreshed();

 private:
  template <class T, class U>
  void assign(T& field, U&& value) {
    state_.assign(field, std::forward<U>(value));
  }
  void publish() { state_.publish(); }
  void apply(SlowAgentContextsResponse response);
  /// Applies a list fetched from the backend; a pick there other than the
  /// one shown is adopted as an event's is.
  void applyListed(SlowAgentContextsResponse response);
  /// The backend reported `pick` (normalised) and the view moved to it, from
  /// a pick it showed when `fromShown`.
  void adoptedBackendPick(const std::string& pick, bool fromShown);
  /// Any answer of the backend: it is awake again.
  void backendAnswered();
  /// Sends switchingTo_ until the backend has answered the newest pick;
  /// posting_ is set by the caller.
  QCoro::Task<void> post();

  struct Pick {
    std::optional<std::string> active;
    bool autoRouting = false;
  };
  static constexpr const char* kSwitchSender = "switch";

  LoadState loadState_ = LoadState::idle;
  std::vector<SlowAgentContext> contexts_;
  std::optional<std::string> active_;
  bool auto_ = false;
  std::optional<std::string> lastRouted_;
  std::optional<std::string> switchingTo_;
  std::optional<std::string> errorMessage_;
  std::vector<TTSVoice> voices_;
  std::optional<Move> moved_;

  std::shared_ptr<const SlowAgentContextsService> service_;
  bool refreshInFlight_ = false;
  bool refreshAgain_ = false;
  std::vector<QMetaObject::Connection> observers_;
  std::optional<QUuid> ledgerStreamToken_;

  QPointer<LedgerStreamClient> stream_;
  std::shared_ptr<AsyncClock> clock_;
  // Counts switches begun; a list fetched before a switch began is stale.
  std::uint64_t switchGeneration_ = 0;
  /// A switch request is in flight (switchingTo_ is then set).
  bool posting_ = false;
  /// What a switch that fails returns to: the pick before it began.
  Pick fallback_;
  /// The picks whose switches failed without the backend's answer, in the
  /// order sent (trimmed and lower-cased, as events are read): the backend
  /// may still carry each out. One it reports goes, with those sent before it.
  std::vector<std::string> unanswered_;
  std::uint64_t moves_ = 0;
  /// Counts "context_changed" events read outside a switch: a list fetched
  /// before one of them may be older than it.
  std::uint64_t eventsRead_ = 0;
  /// The pick the newest event named while a switch waited: read only once
  /// the switch has ended, by fetching the list.
  std::optional<std::string> reportedWhileSwitching_;
  ModelState state_{[this] { Q_EMIT changed(); }};
  SlowSends slowSwitches_{clock_, this, [this] {
                            state_.markChanged();
                            publish();
                          }};
};

}  // namespace talvo::kit
