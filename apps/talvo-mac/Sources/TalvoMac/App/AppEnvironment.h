#pragma once
// The seams the app model is built over: live() for the app, doubles in tests.
#include <functional>
#include <memory>

#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/App/Credentials.h"
#include "TalvoMac/App/Session.h"
#include "TalvoMac/Host/ClaudeAccountModel.h"
#include "TalvoMac/Host/HostManager.h"
#include "TalvoMac/Platform/Defaults.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMac/Setup/SetupModel.h"

class QNetworkAccessManager;

namespace talvo::mac {

class LaunchGate;
class UpdateChecker;

struct AppEnvironment {
  /// The user's settings; shared by the host manager and the setup model.
  std::shared_ptr<Defaults> defaults;
  /// Background services managed, live runners, unless changed.
  HostManager::Options host;
  /// Claude Code's command runner, sign-in child and clock; live when empty.
  ClaudeAccountModel::Run claudeRun;
  ClaudeAccountModel::MakeProcess claudeProcess;
  std::shared_ptr<kit::AsyncClock> claudeClock;
  /// The validation's and unlink's network session (and the session's, unless
  /// it names its own); the kit's shared one when null.
  QNetworkAccessManager* network = nullptr;
  SessionEnvironment session;
  /// The link at start-up; the keyring with its fallbacks when empty.
  std::function<Credentials()> loadCredentials;
  /// The model reads the link and starts its session at AppModel::start(), not
  /// when built: the window is built meanwhile, while the keyring answers.
  bool startLater = false;
  /// The desktop's opener (the login item shows its entry through it).
  std::shared_ptr<Opener> opener;
  /// The setup guide's agent service, login item and clock; live when empty.
  SetupModel::Options setup;
  /// The update checker started at launch; none when null. It must outlive the model.
  UpdateChecker* updates = nullptr;
  /// Holds the account check, the update checker and the host tools' first
  /// resolve until it opens; they start at once when null. It must outlive the model.
  LaunchGate* launch = nullptr;

  /// The user's settings file and every live default, the shared update checker included.
  static AppEnvironment live();
  /// The systemd user unit of the bundle's runtime and the autostart entry of
  /// this executable; `opener` must outlive them.
  static SetupModel::Options liveSetup(Opener& opener);
};

}  // namespace talvo::mac
