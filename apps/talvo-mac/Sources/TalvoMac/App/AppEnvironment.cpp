/*
 * Puts together the real services the app model runs on. live() fills the environment and calls
 * liveSetup() for the setup guide's part; fields it does not set keep their defaults.
 */
#include "TalvoMac/App/AppEnvironment.h"

#include <filesystem>

#include <QCoreApplication>

#include "TalvoMac/App/AppBundle.h"
#include "TalvoMac/App/CredentialStore.h"
#include "TalvoMac/App/UpdateChecker.h"
#include "TalvoMac/Platform/AgentService.h"
#include "TalvoMac/Platform/LoginItem.h"

namespace talvo::mac {

AppEnvironment AppEnvironment::live() {
  AppEnvironment environment;
  environment.defaults = std::make_shared<FileDefaults>();
  environment.loadCredentials = [] { return CredentialStore::load(); };
  environment.opener = std::make_shared<DesktopOpener>();
  // The opener must exist by now, as it is dereferenced here; the environment's shared pointer
  // keeps it alive for the login item.
  environment.setup = liveSetup(*environment.opener);
  environment.updates = &UpdateChecker::shared();
  return environment;
}

SetupModel::Options AppEnvironment::liveSetup(Opener& opener) {
  SetupModel::Options options;
  const auto runtimeDirectory = AppBundle::current().runtimeDirectory();
  // Without a packaged runtime the service is still created, with an empty path.
  options.agent = std::make_shared<SystemdAgentService>(runtimeDirectory ? *runtimeDirectory / "TalvoRuntime"
                                                                          : std::filesystem::path());
  options.loginItem = std::make_shared<AutostartLoginItem>(
      std::filesystem::path(QCoreApplication::applicationFilePath().toStdString()), opener);
  return options;
}

}  // namespace talvo::mac
