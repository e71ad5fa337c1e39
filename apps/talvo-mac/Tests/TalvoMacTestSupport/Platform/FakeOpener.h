#pragma once
#include "TalvoMac/Platform/Opener.h"

namespace talvo::mac {

class FakeOpener final : public Opener {
 public:
  using Opener::openFile;
  using Opener::openUrl;
  using Opener::revealFile;
  bool openUrl(const QUrl& url, Failed failed) override;
  bool openFile(const std::filesystem::path& path, Failed failed) override;
  bool revealFile(const std::filesystem::path& path, Failed failed) override;
  /// Five seconds while hand-overs may fail later, as the desktop's opener.
  std::chrono::milliseconds lateFailureWindow() const override {
    return failsLater ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(0);
  }

  /// As a desktop with no program for files: openFile and revealFile open nothing.
  bool noFileHandler = false;
  /// As a desktop with no browser: openUrl opens nothing.
  bool noUrlHandler = false;
  /// As a desktop opener that takes everything and finds no program later:
  /// each hand-over succeeds and waits in `pendingFailures` for failPending().
  bool failsLater = false;
  std::vector<Failed> pendingFailures;
  /// Reports every waiting hand-over as failed.
  void failPending();

  std::vector<QUrl> openedUrls;
  std::vector<std::filesystem::path> openedFiles;
  std::vector<std::filesystem::path> revealedFiles;
};

}  // namespace talvo::mac
