#pragma once
#include "TalvoMac/Platform/Opener.h"

namespace talvo::mac {

class FakeOpener final : public Opener {
 public:
  bool openUrl(const QUrl& url) override;
  bool openFile(const std::filesystem::path& path) override;
  bool revealFile(const std::filesystem::path& path) override;

  /// As a desktop with no program for files: openFile opens nothing.
  bool noFileHandler = false;
  /// As a desktop with no browser: openUrl opens nothing.
  bool noUrlHandler = false;

  std::vector<QUrl> openedUrls;
  std::vector<std::filesystem::path> openedFiles;
  std::vector<std::filesystem::path> revealedFiles;
};

}  // namespace talvo::mac
