#pragma once
// What the attachment rows do outside the app: copy a value or a link, open a
// link (a files link into the user's cloud documents opens the local item),
// and open, reveal or copy a cached image or video file. One object for the
// app, over the Clipboard and Opener seams.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include "TalvoKit/Backend/LedgerEvent.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoKit/Support/Generation.h"
#include "TalvoMac/Platform/Clipboard.h"
#include "TalvoMac/Platform/Opener.h"

class QWidget;

namespace talvo::mac {

/// Where a files link lives under `home`: the decoded path after the first
/// "/Library/Mobile Documents/" re-rooted at "<home>/Library/Mobile Documents/"
/// (a folder URL when it ends in "/"). None for any other link, without the
/// marker, or when the cleaned and resolved path leaves that folder ("..", a
/// symbolic link out). Nothing needs to exist there.
std::optional<QUrl> localFileURL(const kit::LedgerEvent::LinkAttachment& link, const QString& home);

class AttachmentActions : public QObject {
  Q_OBJECT
 public:
  /// Asked before a link of a scheme other than http or https is opened;
  /// calls `answer` once with the user's choice, later or at once (never
  /// when the question goes away unanswered).
  using Confirm = std::function<void(const QUrl& url, std::function<void(bool open)> answer)>;

  /// How long a sensitive value stays on the clipboard.
  static constexpr std::chrono::seconds sensitiveLifetime{120};

  /// `clock` defaults to the boot clock (time asleep counts), `confirm` to a
  /// question showing the URL, `home` to the user's home folder.
  AttachmentActions(Clipboard& clipboard, Opener& opener, std::shared_ptr<kit::AsyncClock> clock = nullptr,
                    Confirm confirm = {}, QString home = {}, QObject* parent = nullptr);
  /// Clears a sensitive value still on the clipboard.
  ~AttachmentActions() override;

  /// A plain value is copied as it is and stays. A sensitive one is copied
  /// concealed and cleared after sensitiveLifetime (or on quit) unless
  /// anything was copied since; a newer sensitive copy takes over that clear.
  void copy(const kit::LedgerEvent::CopyableAttachment& attachment);
  /// A files link whose local item exists: a folder opens, anything else is
  /// shown selected in Files. Any other link opens by the link rule.
  void open(const kit::LedgerEvent::LinkAttachment& link);
  /// The link as a URL on the clipboard; never cleared.
  void copyLink(const kit::LedgerEvent::LinkAttachment& link);
  /// A web link inside a message, by the link rule.
  void openWebLink(const QUrl& url);

  /// Cached media files: open in their default application, show in Files,
  /// copy as a picture, decoded off the GUI thread. The clipboard gets the
  /// picture only when no later copy was asked for here and nothing was copied
  /// anywhere meanwhile; one that does not decode changes nothing.
  void openFile(const QString& path);
  void revealFile(const QString& path);
  void copyImage(const QString& path);

  /// Clears the pending sensitive value now when it is still ours (on quit).
  void clearSensitiveNow();

  /// Shows a sentence when nothing could open a link or file; a message box
  /// over the active window unless replaced.
  using Tell = std::function<void(const QString& sentence)>;
  void setTell(Tell tell) { tell_ = std::move(tell); }
  static void tellWithDialog(const QString& sentence, QWidget* parent = nullptr);

  /// The question the app asks before opening a link of another scheme: a
  /// message box over `parent` (the active window when none), answered
  /// through `answer` when it closes. It never waits in a nested event loop.
  static void confirmWithDialog(const QUrl& url, std::function<void(bool open)> answer, QWidget* parent = nullptr);

 Q_SIGNALS:
  /// A copyImage() has ended: its picture is on the clipboard or was dropped.
  void imageCopyEnded();

 private:
  QCoro::Task<void> copyDecodedImage(QString path, kit::Generation::Ticket ticket, Clipboard::Token asked);
  /// Asks about the link and opens it on a yes, if this object is still there.
  void askThenOpen(const QUrl& url);
  /// Opens a link by its rule and says so when nothing took it.
  void openByRule(const QUrl& url);
  void openUrlOrTell(const QUrl& url);
  void openFileOrTell(const std::filesystem::path& path);
  void revealFileOrTell(const std::filesystem::path& path);
  /// Says `sentence` when a hand-over reported as made fails later.
  Opener::Failed tellLater(const QString& sentence);

  Clipboard& clipboard_;
  Opener& opener_;
  std::shared_ptr<kit::AsyncClock> clock_;
  Confirm confirm_;
  Tell tell_ = [](const QString& sentence) { tellWithDialog(sentence); };
  QString home_;
  std::optional<Clipboard::Token> sensitive_;
  /// Drawn by every copy: a picture decoded late lands only if still the latest.
  kit::Generation copies_;
};

}  // namespace talvo::mac
