#include "TalvoMac/Host/ClaudeInstaller.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "TalvoHostRuntime/System/RuntimeFiles.h"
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

struct Download {
  QByteArray body;
  bool tooLarge = false;
  bool refusedRedirect = false;
};

struct LaterDelete {
  void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

QCoro::Task<QByteArray> download(QNetworkAccessManager* network, Source source) {
  if (network == nullptr || !isAcceptedURL(source.url)) throw HostError(std::string(downloadFailed));
  QNetworkRequest request(source.url);
  // Each hop is looked at: only https may follow.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  request.setTransferTimeout(60000);
  const std::unique_ptr<QNetworkReply, LaterDelete> reply(network->get(request));
  QNetworkReply* raw = reply.get();
  auto state = std::make_shared<Download>();
  QObject::connect(raw, &QNetworkReply::redirected, raw, [raw, state](const QUrl& target) {
    if (target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) {
      Q_EMIT raw->redirectAllowed();
    } else {
      state->refusedRedirect = true;
      kit::abortReply(raw);
    }
  });
  QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw, state] {
    if (state->tooLarge) return;
    state->body += raw->readAll();
    if (static_cast<std::size_t>(state->body.size()) > maximumSize) {
      state->tooLarge = true;
      kit::abortReply(raw);
    }
  });
  const bool ended = co_await awaitReply(raw);
  if (!ended) throw HostError(std::string(downloadFailed));
  if (!state->tooLarge && !state->refusedRedirect) state->body += raw->readAll();
  if (state->tooLarge || state->refusedRedirect || static_cast<std::size_t>(state->body.size()) > maximumSize) {
    throw HostError(std::string(downloadFailed));
  }
  const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid() && raw->error() != QNetworkReply::NoError) throw HostError(raw->errorString().toStdString());
  if (status.toInt() != 200) throw HostError(std::string(downloadFailed));
  if (raw->error() != QNetworkReply::NoError) throw HostError(raw->errorString().toStdString());
  if (source.sha256 &&
      platform::sha256Hex(std::string_view(state->body.constData(), state->body.size())) != lower(*source.sha256)) {
    throw HostError(std::string(downloadFailed));
  }
  co_return state->body;
}

runtime::RuntimeResult run(const QByteArray& script, const std::string& home,
                           const runtime::RuntimeEnvironment& environment, std::stop_token stop) {
  std::string pattern = (fs::path(QDir::tempPath().toStdString()) / "talvo-claude-install-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "Cannot create a temporary directory");
  }
  const fs::path directory = pattern;
  struct Removal {
    fs::path directory;
    ~Removal() {
      std::error_code ignored;
      fs::remove_all(directory, ignored);
    }
  } removal{directory};
  const fs::path file = directory / ("talvo-claude-install-" + platform::makeUuid() + ".sh");
  runtime::RuntimeFiles::data(std::string_view(script.constData(), script.size()), file.string());
  runtime::RuntimeCommand command{"/bin/bash", {file.string()}, home, environment};
  return runtime::RuntimeProcess::run(command, runTimeout, std::move(stop));
}

}  // namespace talvo::mac::ClaudeInstaller
