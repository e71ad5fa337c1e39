#pragma once
// Handing links and files to the desktop (default browser, mail program, Files).
#include <filesystem>
#include <functional>
#include <vector>

#include <QString>
#include <QUrl>

namespace talvo::mac {

/// What may happen to a link from outside: http and https open directly,
/// other schemes only after the user confirmed the URL, file: never.
enum class LinkRule { open, confirm, refuse };
LinkRule linkRule(const QUrl& url);

class Opener {
 public:
  virtual ~Opener() = default;
  /// Hands the URL to its default handler, no questions asked; false when none took it.
  virtual bool openUrl(const QUrl& url) = 0;
  /// Opens a file or folder; false (and nothing opened) when it does not exist.
  virtual bool openFile(const std::filesystem::path& path) = 0;
  /// Shows the item selected in Files (its folder when Files cannot select).
  virtual bool revealFile(const std::filesystem::path& path) = 0;
};

/// Opens an outside link by its rule; `confirm` is asked (with the URL) only
/// for schemes that need it. Returns whether the link was handed on.
bool openLink(Opener& opener, const QUrl& url, const std::function<bool(const QUrl&)>& confirm);

class DesktopOpener final : public Opener {
 public:
  bool openUrl(const QUrl& url) override;
  bool openFile(const std::filesystem::path& path) override;
  bool revealFile(const std::filesystem::path& path) override;
};

}  // namespace talvo::mac
