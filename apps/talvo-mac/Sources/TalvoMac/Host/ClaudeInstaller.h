#pragma once
// Claude Code's installer script: fetched from its maker's address (a build
// setting), checked, and run with bash from a private temporary directory.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QUrl>

#include <QCoro/QCoroTask>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/System/RuntimeProcess.h"

namespace talvo::mac::ClaudeInstaller {

inline constexpr std::string_view downloadFailed = "Could not download the Claude Code installer.";
/// A larger body is not an installer script.
inline constexpr std::size_t maximumSize = std::size_t{1} << 20;
inline constexpr std::chrono::seconds runTimeout{180};
/// The whole download, redirects included.
inline constexpr std::chrono::seconds downloadTimeout{60};
inline constexpr int maxRedirects = 10;

struct Source {
  /// https; http only to a loopback host.
  QUrl url;
  /// SHA-256 (hex) the script must have, when pinned.
  std::optional<std::string> sha256;
};

/// The address and pin this build was configured with.
Source configured();
/// The Claude plan upgrade page this build was configured with.
QUrl upgradePage();

/// https, or http to a loopback host.
bool isAcceptedURL(const QUrl& url);

/// GET on the runtime worker, with TLS verified, the proxy rule of every
/// request, and redirects followed only to https, all within downloadTimeout.
/// Anything but a whole 200 reply (never one cut short or broken in its
/// framing) with at most maximumSize bytes matching the pin, whose last byte
/// ends a line, throws HostError downloadFailed; a transport failure throws
/// HostError with its own text.
QCoro::Task<QByteArray> download(Source source);

/// Blocking (run it on the runtime worker): writes the script 0600 into a new
/// 0700 temporary directory, runs `/bin/bash <script>` in `home` with exactly
/// `environment` for at most runTimeout, and removes the directory whatever
/// happened. Returns the run's status and output. The directory is locked
/// while the run lasts: if this process dies first, the lock goes with it and
/// removeLeftovers() takes the directory later. The app's quit removes it too.
runtime::RuntimeResult run(const QByteArray& script, const std::string& home,
                           const runtime::RuntimeEnvironment& environment, std::stop_token stop);

/// Removes the installer directories in the temporary directory that no run
/// holds: what a crash, a kill or a quit without destructors left. Blocking.
void removeLeftovers();

/// removeLeftovers() on the runtime worker.
QCoro::Task<void> sweepLeftovers();

}  // namespace talvo::mac::ClaudeInstaller
