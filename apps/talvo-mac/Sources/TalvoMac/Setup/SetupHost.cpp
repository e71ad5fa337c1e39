/*
 * Forwards the setup guide's calls to the app's host manager, one for one, keeping no state of its
 * own, so the guide's model can work against the SetupHost interface; the manager is held by
 * reference and must outlive this object.
 */
#include "TalvoMac/Setup/SetupHost.h"

#include "TalvoMac/Host/HostManager.h"

namespace talvo::mac {

runtime::RuntimeMode HostManagerSetupHost::mode() const { return host_.mode(); }
bool HostManagerSetupHost::keepAliveEnabled() const { return host_.keepAliveEnabled(); }
void HostManagerSetupHost::setKeepAliveEnabled(bool enabled) { host_.setKeepAliveEnabled(enabled); }
std::vector<std::string> HostManagerSetupHost::localContextNames() const { return host_.localContextNames(); }
QCoro::Task<bool> HostManagerSetupHost::start(ContextStartOptions options) { return host_.start(std::move(options)); }
std::optional<std::string> HostManagerSetupHost::lastError() const { return host_.lastError(); }
void HostManagerSetupHost::report(platform::Json body) { host_.report(body); }

}  // namespace talvo::mac
