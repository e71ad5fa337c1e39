/*
 * Lists the contexts stored under one account's directory, reading the files afresh on each call,
 * and passes tmux commands to the runner it was given.
 */
#include "TalvoHostRuntime/Hosts/BundledRuntime.h"

#include <algorithm>
#include <filesystem>

#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"

namespace talvo::runtime {

BundledRuntime::BundledRuntime(RuntimeConnection connection, std::shared_ptr<RuntimeAuthReporter> authReporter,
                               RuntimeRunner run, HTTPSend send, std::shared_ptr<platform::Clock> clock)
    : connection_(std::move(connection)),
      authReporter_(std::move(authReporter)),
      run_(std::move(run)),
      send_(std::move(send)),
      clock_(std::move(clock)) {
  // Uses the members, since the parameters have been moved from by now.
  if (!authReporter_) authReporter_ = std::make_shared<RuntimeAuthReporter>(connection_, send_, clock_);
}

std::vector<RuntimeContext> BundledRuntime::contexts() const {
  namespace fs = std::filesystem;
  const fs::path account = connection_.accountDirectory();
  // An account without a directory has no contexts. The link itself is checked, so a dangling one
  // passes here and makes the iteration throw.
  if (!fs::exists(fs::symlink_status(account))) return {};
  std::vector<RuntimeContext> found;
  for (const auto& entry : fs::directory_iterator(account)) {
    const fs::path file = entry.path() / RuntimeWorkspace::contextFileName;
    if (!fs::exists(file)) continue;
    found.push_back(RuntimeContext::read(entry.path().string()));
  }
  // Directory order is unspecified, so sorting gives callers a steady list.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return found;
}

RuntimeResult BundledRuntime::tmux(const std::vector<std::string>& arguments) const {
  return run_(connection_.tmuxCommand(arguments), RuntimeProcess::defaultTimeout);
}

}  // namespace talvo::runtime
