#pragma once
// The setup window as the main window shows it: keeps SetupContent current
// from the app's models, refreshes the setup model while on screen (tools
// resolved once in the Bundled mode, then a refresh every 5 seconds, and one
// at once when the app's session ends or starts), lets
// the setup model note the current session's conversation and gives the
// try-it step the session's permission card.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include "TalvoKit/Backend/SlowAgentContext.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoKit/Support/Generation.h"
#include "TalvoMac/Setup/SetupActions.h"
#include "TalvoMac/Setup/SetupContent.h"

namespace talvo::mac {

class AppModel;
class ClaudeAccountModel;
class HostManager;
class LoginItem;
class Opener;
class Session;
class SetupModel;

/// What the setup window reaches outside the app's models; live ones when left empty.
struct SetupViewServices {
  Opener* opener = nullptr;
  /// The app's login item (the autostart entry of this executable).
  LoginItem* loginItem = nullptr;
  /// Paces the refresh and the permission card (BootClock).
  std::shared_ptr<kit::AsyncClock> clock;
  /// The link step's pairing screen; an empty column until the pairing screen is wired in.
  std::function<QWidget*()> pairing;
  /// A text as a QR code image (the pairing screen's QR maker when empty).
  std::function<QImage(const QString&)> qrImage;
  /// This computer's name (the pairing screen's provider when empty).
  std::function<QString()> hostname;
};

class SetupView : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds refreshInterval{5};

  /// The default context's health label; absent without a session (null) or
  /// without its row.
  static std::optional<std::string> talvoHealth(const std::vector<kit::SlowAgentContext>* health);

  /// The models must outlive the view.
  SetupView(AppModel* app, SetupModel* setup, ClaudeAccountModel* account, HostManager* host,
            std::function<void()> showSettings, SetupViewServices services = {}, QWidget* parent = nullptr);
  ~SetupView() override;

  SetupContent* content() const { return content_; }
  const SetupActions& actions() const { return actions_; }
  /// Whether the refresh task runs (the view is on screen).
  bool isRefreshing() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  SetupActions makeActions(std::function<void()> showSettings);
  void refreshContent();
  void followSession();
  QCoro::Task<void> refreshLoop(kit::Generation::Ticket ticket);

  QPointer<AppModel> app_;
  QPointer<SetupModel> setup_;
  QPointer<ClaudeAccountModel> account_;
  QPointer<HostManager> host_;
  SetupViewServices services_;
  std::unique_ptr<Opener> ownOpener_;
  std::unique_ptr<LoginItem> ownLoginItem_;
  SetupActions actions_;
  SetupContent* content_ = nullptr;

  QPointer<Session> session_;
  std::vector<QMetaObject::Connection> sessionConnections_;
  std::optional<std::string> restartError_;
  kit::Generation refresh_;
  bool refreshing_ = false;
};

}  // namespace talvo::mac
