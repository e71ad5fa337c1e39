#pragma once
// Handing links and files to the desktop (default browser, mail program, Files).
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <QDBusConnection>
#include <QString>
#include <QUrl>

namespace talvo::mac {

/// What may happen to a link from outside: http and https open directly,
/// other schemes only after the user confirmed the URL, file: never.
enum class LinkRule { open, confirm, refuse };
LinkRule linkRule(const QUrl& url);

class Opener {
 public:
  /// Told once, on the GUI thread, when a hand-over reported as made found no
  /// program after all (the desktop's opener gave up on it).
  using Failed = std::function<void()>;

  virtual ~Opener() = default;
  /// Hands the URL to its default handler, no questions asked; false when none
  /// took it. `failed` hears of a later failure, never of a false returned here.
  virtual bool openUrl(const QUrl& url, Failed failed) = 0;
  bool openUrl(const QUrl& url) { return openUrl(url, {}); }
  /// Opens a file or folder; false (and nothing opened) when it does not exist.
  virtual bool openFile(const std::filesystem::path& path, Failed failed) = 0;
  bool openFile(const std::filesystem::path& path) { return openFile(path, {}); }
  /// Shows the item selected in Files (its folder when Files cannot select);
  /// `failed` hears when the folder could not be opened either.
  virtual bool revealFile(const std::filesystem::path& path, Failed failed) = 0;
  bool revealFile(const std::filesystem::path& path) { return revealFile(path, {}); }
  /// How long after a hand-over reported as made `failed` may still be told;
  /// zero when the answer returned is final.
  virtual std::chrono::milliseconds lateFailureWindow() const { return std::chrono::milliseconds(0); }
};

/// The one sentence when nothing took a link or file: it names `target` (an
/// address or a path) so the user can open it by hand.
QString nothingOpenedSentence(const QString& target);

/// Opens an outside link by its rule: http and https at once, file: never; a
/// link of another scheme goes to `ask`, which opens it once the user agrees.
/// Returns whether the link was handed on now.
bool openLink(Opener& opener, const QUrl& url, const std::function<void(const QUrl&)>& ask);

/// Runs the desktop's opener `program` (xdg-open) with the URL and returns at
/// once. An exit with a failure code within `graceMs` (no program for the type,
/// a tool missing, the file gone) reaches `failed`; a program still running by
/// then is taken to have opened it (some openers wait on what they started).
/// False when the program could not be started at all. A run left at quit is
/// ended then, not waited on.
bool runDesktopOpener(const QString& program, const QUrl& url, int graceMs, Opener::Failed failed);

class DesktopOpener final : public Opener {
 public:
  /// Hands a URL to its default handler: xdg-open when there is one, else
  /// QDesktopServices::openUrl.
  using OpenUrl = std::function<bool(const QUrl&, Opener::Failed)>;

  /// Files is asked on `bus` (without one, the session bus when first needed)
  /// and given `revealTimeoutMs` to answer.
  explicit DesktopOpener(std::optional<QDBusConnection> bus = std::nullopt, OpenUrl openUrl = {},
                         int revealTimeoutMs = 3000);

  using Opener::openFile;
  using Opener::openUrl;
  using Opener::revealFile;
  bool openUrl(const QUrl& url, Failed failed) override;
  bool openFile(const std::filesystem::path& path, Failed failed) override;
  /// Asks Files to show the item and returns without waiting for it: Files
  /// may be slow or hung. Without a good answer in time the folder opens.
  bool revealFile(const std::filesystem::path& path, Failed failed) override;
  /// The desktop's opener's grace: a failure code within it means nothing opened.
  std::chrono::milliseconds lateFailureWindow() const override;

 private:
  std::optional<QDBusConnection> bus_;
  OpenUrl openUrl_;
  int revealTimeoutMs_;
};

}  // namespace talvo::mac
