/*
 * Records what would be opened or revealed; accepted requests can be failed later through
 * failPending().
 */
#include "TalvoMacTestSupport/Platform/FakeOpener.h"

#include <filesystem>
#include <system_error>

namespace talvo::mac {

bool FakeOpener::openUrl(const QUrl& url, Failed failed) {
  if (noUrlHandler) return false;
  openedUrls.push_back(url);
  if (failsLater) pendingFailures.push_back(std::move(failed));
  return true;
}

bool FakeOpener::openFile(const std::filesystem::path& path, Failed failed) {
  std::error_code error;
  // With an error_code, exists() returns false instead of throwing, so a path that cannot be
  // checked counts as missing.
  if (!std::filesystem::exists(path, error) || noFileHandler) return false;
  openedFiles.push_back(path);
  if (failsLater) pendingFailures.push_back(std::move(failed));
  return true;
}

void FakeOpener::failPending() {
  // Swapping first lets a callback open something again: its entry waits for the next
  // failPending() and does not disturb this loop.
  std::vector<Failed> waiting;
  waiting.swap(pendingFailures);
  for (const Failed& failed : waiting) {
    if (failed) failed();
  }
}

bool FakeOpener::revealFile(const std::filesystem::path& path, Failed failed) {
  std::error_code error;
  if (!std::filesystem::exists(path, error) || noFileHandler) return false;
  revealedFiles.push_back(path);
  if (failsLater) pendingFailures.push_back(std::move(failed));
  return true;
}

}  // namespace talvo::mac
