#include "TalvoMacTestSupport/Platform/FakeOpener.h"

namespace talvo::mac {

bool FakeOpener::openUrl(const QUrl& url) {
  openedUrls.push_back(url);
  return true;
}

bool FakeOpener::openFile(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) return false;
  openedFiles.push_back(path);
  return true;
}

bool FakeOpener::revealFile(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) return false;
  revealedFiles.push_back(path);
  return true;
}

}  // namespace talvo::mac
