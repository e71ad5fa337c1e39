#include "TalvoMacTestSupport/Platform/FakeOpener.h"

#include <filesystem>
#include <system_error>

namespace talvo::mac {

bool FakeOpener::openUrl(const QUrl& url) {
  if (noUrlHandler) return false;
  openedUrls.push_back(url);
  return true;
}

bool FakeOpener::openFile(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error) || noFileHandler) return false;
  openedFiles.push_back(path);
  return true;
}

bool FakeOpener::revealFile(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return false;
  revealedFiles.push_back(path);
  return true;
}

}  // namespace talvo::mac
