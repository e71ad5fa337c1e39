#include "TalvoMac/App/AppEnvironment.h"

#include "TalvoMac/App/CredentialStore.h"

namespace talvo::mac {

AppEnvironment AppEnvironment::live() {
  AppEnvironment environment;
  environment.defaults = std::make_shared<FileDefaults>();
  environment.loadCredentials = [] { return CredentialStore::load(); };
  return environment;
}

}  // namespace talvo::mac
