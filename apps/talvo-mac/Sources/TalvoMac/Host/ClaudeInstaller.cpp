#include "TalvoMac/Host/ClaudeInstaller.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include <QCoreApplication>
#include <QDir>

#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/System/RuntimeHTTP.h"
#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoMac/App/AppTasks.h"
#include "TalvoMac/Host/HostError.h"
#include "TalvoPlatform/Identifiers.h"

#ifndef TALVO_CLAUDE_INSTALLER_URL
#define TALVO_CLAUDE_INSTALLER_URL "https://claude.ai/install.sh"
#endif
#ifndef TALVO_CLAUDE_INSTALLER_SHA256
#define TALVO_CLAUDE_INSTALLER_SHA256 ""
#endif
#ifndef TALVO_CLAUDE_UPGRADE_URL
#define TALVO_CLAUDE_UPGRADE_URL "https://claude.ai/upgrade"
#endif

namespace talvo::mac::ClaudeInstaller {

namespace fs = std::filesystem;

Source configured() {
  Source source{QUrl(QStringLiteral(TALVO_CLAUDE_INSTALLER_URL)), std::nullopt};
  const std::string pin = TALVO_CLAUDE_INSTALLER_SHA256;
  if (!pin.empty()) source.sha256 = pin;
  return source;
}

QUrl upgradePage() { return QUrl(QStringLiteral(TALVO_CLAUDE_UPGRADE_URL)); }

bool isAcceptedURL(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https")) return true;
  return scheme == QLatin1String("http") && kit::TalvoBackend::isLoopbackHost(url.host());
}

namespace {

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HostError scriptRefused() { return HostError(std::string(downloadFailed)); }

// Blocking: the runtime's own client, which tells a reply cut short (a close
// without TLS's goodbye where only the close ends the body, a short length)
// or a broken framing (a bad chunk size) from a whole one. Qt hands over what
// arrived in both cases, and bash would run a cut line as another command.
QByteArray fetchScript(std::string address, std::optional<std::string> sha256) {
  QUrl url(QString::fromStdString(address));
  const auto deadline = std::chrono::steady_clock::now() + downloadTimeout;
  for (int hop = 0;; ++hop) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    runtime::HTTPResponse response;
    try {
      response = runtime::sendHTTP(runtime::HTTPRequest{
          "GET", url.adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded).toStdString(), {}, "", left});
    } catch (const runtime::RuntimeReplyError&) {
      throw scriptRefused();
    } catch (const runtime::RuntimeTransportError& error) {
      throw HostError(error.what());
    }
    if (isRedirect(response.status)) {
      // Each hop is looked at: only https may follow.
      const std::optional<std::string> location = response.header("Location");
      if (!location || hop >= maxRedirects) throw scriptRefused();
      const QUrl target = url.resolved(QUrl(QString::fromStdString(*location)));
      if (!target.isValid() || target.host().isEmpty() ||
          target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
        throw scriptRefused();
      }
      url = target;
      continue;
    }
    if (response.status != 200 || response.body.size() > maximumSize) throw scriptRefused();
    // A TLS-intercepting proxy may pass on what it got of a reply cut short as
    // a whole one, and bash would run a line cut mid-way ("rm -rf ~/.local/share"
    // of a longer path) as a command of its own. A whole script ends its last line.
    if (response.body.empty() || response.body.back() != '\n') throw scriptRefused();
    if (sha256 && platform::sha256Hex(response.body) != lower(*sha256)) throw scriptRefused();
    return QByteArray::fromStdString(response.body);
  }
}

}  // namespace

QCoro::Task<QByteArray> download(Source source) {
  if (!isAcceptedURL(source.url)) throw HostError(std::string(downloadFailed));
  auto job = [address = source.url.toString(QUrl::FullyEncoded).toStdString(), sha256 = source.sha256](std::stop_token) {
    return fetchScript(address, sha256);
  };
  co_return co_await onRuntimeWorker(std::move(job));
}

namespace {

constexpr std::string_view folderPrefix = "talvo-claude-install-";

// An installer directory is created and locked in one step as far as the sweep
// in this process can tell.
std::mutex& foldersMutex() {
  static std::mutex mutex;
  return mutex;
}

// The directories of runs still going, for the quit; never destroyed, as a job left
// behind may still use it.
struct RunningFolders {
  std::mutex mutex;
  std::set<std::string> paths;
};

RunningFolders& runningFolders() {
  static auto* folders = new RunningFolders;
  return *folders;
}

void removeAtQuit() {
  static const bool watching = [] {
    if (auto* app = QCoreApplication::instance()) {
      // After the runtime worker's shutdown, which stops the run: a run that ends
      // within its grace removes its own directory.
      QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] {
        const std::lock_guard listed(runningFolders().mutex);
        for (const std::string& path : runningFolders().paths) {
          std::error_code ignored;
          fs::remove_all(path, ignored);
        }
      });
    }
    return true;
  }();
  (void)watching;
}

/// A new directory, locked, listed for the quit; removed with this object.
class InstallFolder {
 public:
  InstallFolder() {
    removeAtQuit();
    const std::lock_guard lock(foldersMutex());
    // Another instance's sweep may take the directory between its creation and
    // its lock; one lost that way is given up for a new one.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string pattern =
          (fs::path(QDir::tempPath().toStdString()) / (std::string(folderPrefix) + "XXXXXX")).string();
      if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "Cannot create a temporary directory");
      }
      const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;
      // Held while the run lasts; the lock goes with the process however it ends.
      int locked = 0;
      do {
        locked = ::flock(fd, LOCK_EX);
      } while (locked != 0 && errno == EINTR);
      struct stat status {};
      if (locked == 0 && ::fstat(fd, &status) == 0 && status.st_nlink > 0) {
        fd_ = fd;
        path_ = pattern;
        const std::lock_guard listed(runningFolders().mutex);
        runningFolders().paths.insert(path_);
        return;
      }
      ::close(fd);
    }
    errno = EBUSY;
    throw std::system_error(errno, std::generic_category(), "Cannot create a temporary directory");
  }
  ~InstallFolder() {
    {
      const std::lock_guard listed(runningFolders().mutex);
      runningFolders().paths.erase(path_);
    }
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    ::close(fd_);
  }
  InstallFolder(const InstallFolder&) = delete;
  InstallFolder& operator=(const InstallFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
};

}  // namespace

runtime::RuntimeResult run(const QByteArray& script, const std::string& home,
                           const runtime::RuntimeEnvironment& environment, std::stop_token stop) {
  const InstallFolder folder;
  const fs::path file = folder.path() / (std::string(folderPrefix) + platform::makeUuid() + ".sh");
  runtime::RuntimeFiles::data(std::string_view(script.constData(), script.size()), file.string());
  runtime::RuntimeCommand command{"/bin/bash", {file.string()}, home, environment};
  return runtime::RuntimeProcess::run(command, runTimeout, std::move(stop));
}

void removeLeftovers() {
  const std::lock_guard lock(foldersMutex());
  std::error_code error;
  for (fs::directory_iterator it(QDir::tempPath().toStdString(), error), end; !error && it != end;
       it.increment(error)) {
    const fs::path path = it->path();
    if (!path.filename().string().starts_with(folderPrefix)) continue;
    std::error_code ignored;
    if (!it->is_directory(ignored) || it->is_symlink(ignored)) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat status {};
    // Locked: a run still uses it, here or in another instance. Another user's is not ours to take.
    if (::fstat(fd, &status) == 0 && status.st_uid == ::getuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fs::remove_all(path, ignored);
    }
    ::close(fd);
  }
}

QCoro::Task<void> sweepLeftovers() {
  const auto sweep = [](std::stop_token) { removeLeftovers(); };
  co_await onRuntimeWorker(sweep);
}

}  // namespace talvo::mac::ClaudeInstaller
