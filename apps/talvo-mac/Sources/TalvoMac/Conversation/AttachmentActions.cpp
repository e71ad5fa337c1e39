/*
 * Carries out what attachment rows ask for through the Clipboard and Opener. A link is first tried
 * as a local item by localFileURL() and otherwise goes through linkRule(); a hand-over that fails,
 * at once or later, ends in tell_. Copies share the copies_ counter, so a slow picture decode can
 * tell that a later copy has overtaken it, and sensitive_ remembers the token of the value still
 * to be cleared. Callbacks that may run late hold a QPointer or use this object as their context.
 */
#include "TalvoMac/Conversation/AttachmentActions.h"

#include <system_error>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "TalvoKit/Support/Async.h"
#include "TalvoMac/Conversation/MediaThumbnails.h"
#include "TalvoMac/Platform/BootClock.h"

namespace talvo::mac {

namespace fs = std::filesystem;

namespace {

fs::path toPath(const QString& path) { return fs::path(path.toStdString()); }

// Compares text only, so both paths must already be cleaned. The added slash keeps siblings out:
// "/a/b" contains "/a/b/c" but not "/a/bc".
bool isInside(const QString& path, const QString& root) {
  return path == root || path.startsWith(root + QLatin1Char('/'));
}

/// The path with every symbolic link of its existing part resolved.
std::optional<QString> resolved(const QString& path) {
  std::error_code error;
  // weakly_canonical() also accepts a path whose end does not exist and only normalises that part,
  // so a missing item is no error here.
  const fs::path result = fs::weakly_canonical(toPath(path), error);
  if (error) return std::nullopt;
  // Trailing slashes are cut because isInside() adds its own; the size test keeps a lone "/".
  QString text = QString::fromStdString(result.string());
  while (text.size() > 1 && text.endsWith(QLatin1Char('/'))) text.chop(1);
  return text;
}

}  // namespace

std::optional<QUrl> localFileURL(const kit::LedgerEvent::LinkAttachment& link, const QString& home) {
  if (!link.isFilesLink()) return std::nullopt;
  static const QString marker = QStringLiteral("/Library/Mobile Documents/");
  QString host = link.url.host(QUrl::FullyEncoded);
  // The URL parser lower-cases hosts; a host that stands for the Library folder keeps its case.
  if (host.compare(QStringLiteral("library"), Qt::CaseInsensitive) == 0) host = QStringLiteral("Library");
  // A link written with two slashes before Library has that folder parsed as its host. Host
  // "library" and path "/Mobile Documents/Notes/a.txt" give "/Library/Mobile
  // Documents/Notes/a.txt", so the marker is found at 0 and the remainder is "Notes/a.txt".
  QString search = host.isEmpty() ? QString() : QLatin1Char('/') + host;
  search += link.url.path(QUrl::FullyDecoded);
  // What precedes the marker, such as a home folder on another machine, is discarded.
  const qsizetype at = search.indexOf(marker);
  if (at < 0) return std::nullopt;
  const QString remainder = search.mid(at + marker.size());
  // A decoded NUL would end the path early in file system calls, which would then see another path
  // than the one checked.
  if (remainder.contains(QChar(0))) return std::nullopt;
  // Noted now because cleanPath() strips the trailing slash.
  const bool folder = remainder.isEmpty() || remainder.endsWith(QLatin1Char('/'));

  const QString root = QDir::cleanPath(home + QStringLiteral("/Library/Mobile Documents"));
  // cleanPath() folds ".." by text, so a remainder of "../x" ends up outside root and is refused
  // before the disk is consulted.
  const QString cleaned = QDir::cleanPath(root + QLatin1Char('/') + remainder);
  if (!isInside(cleaned, root)) return std::nullopt;
  // The root is resolved too, since the home folder may itself be reached through a symbolic link;
  // comparing a resolved target with an unresolved root would then refuse valid items.
  const auto realRoot = resolved(root);
  const auto realTarget = resolved(cleaned);
  if (!realRoot || !realTarget || !isInside(*realTarget, *realRoot)) return std::nullopt;
  // The resolved path is returned, so the caller opens the very path that was compared.
  QString path = *realTarget;
  if (folder && !path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
  return QUrl::fromLocalFile(path);
}

AttachmentActions::AttachmentActions(Clipboard& clipboard, Opener& opener, std::shared_ptr<kit::AsyncClock> clock,
                                     Confirm confirm, QString home, QObject* parent)
    : QObject(parent),
      clipboard_(clipboard),
      opener_(opener),
      clock_(clock ? std::move(clock) : BootClock::shared()),
      confirm_(confirm ? std::move(confirm) : Confirm([](const QUrl& url, std::function<void(bool)> answer) {
        confirmWithDialog(url, std::move(answer));
      })),
      home_(home.isEmpty() ? QDir::homePath() : std::move(home)) {
  // Without an application object only the destructor clears.
  if (auto* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, &AttachmentActions::clearSensitiveNow);
  }
}

// The clipboard must outlive this object, since it may still be called here. After a clear on
// quit, sensitive_ is empty and this does nothing.
AttachmentActions::~AttachmentActions() { clearSensitiveNow(); }

void AttachmentActions::copy(const kit::LedgerEvent::CopyableAttachment& attachment) {
  // The ticket itself is not needed; drawing it makes the ticket of a picture still decoding out
  // of date.
  copies_.next();
  const QString text = QString::fromStdString(attachment.text);
  if (!attachment.sensitive) {
    clipboard_.setText(text, false);
    return;
  }
  const Clipboard::Token token = clipboard_.setText(text, true);
  sensitive_ = token;
  // With sensitive copies at 0 and 100 seconds, the timer at 120 finds a newer token and returns,
  // and the one at 220 clears. A plain copy in between leaves sensitive_ set, so clearIfOurs() is
  // then called with the older token.
  clock_->singleShot(sensitiveLifetime, this, [this, token] {
    // Only the newest sensitive copy clears, and only while it is still on the clipboard.
    if (sensitive_ != token) return;
    sensitive_.reset();
    clipboard_.clearIfOurs(token);
  });
}

void AttachmentActions::clearSensitiveNow() {
  if (!sensitive_) return;
  const Clipboard::Token token = *sensitive_;
  sensitive_.reset();
  clipboard_.clearIfOurs(token);
}

// When the local item is missing or its status cannot be read, control falls through to
// openByRule() with the original link.
void AttachmentActions::open(const kit::LedgerEvent::LinkAttachment& link) {
  if (const auto local = localFileURL(link, home_)) {
    const fs::path path = toPath(local->toLocalFile());
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (!error && fs::exists(status)) {
      // A folder opens; a file is only shown, never launched.
      if (fs::is_directory(status)) {
        openFileOrTell(path);
      } else {
        revealFileOrTell(path);
      }
      return;
    }
  }
  openByRule(link.url);
}

// Only LinkRule::open goes straight to the opener; for other links openLink() gets askThenOpen()
// as the way to put the question.
void AttachmentActions::openByRule(const QUrl& url) {
  if (linkRule(url) == LinkRule::open) {
    openUrlOrTell(url);
    return;
  }
  openLink(opener_, url, [this](const QUrl& asked) { askThenOpen(asked); });
}

// Failure has two routes to the same sentence: a false return tells at once, and the callback
// tells if the hand-over fails afterwards.
void AttachmentActions::openUrlOrTell(const QUrl& url) {
  const QString sentence = nothingOpenedSentence(url.toString());
  if (!opener_.openUrl(url, tellLater(sentence))) tell_(sentence);
}

void AttachmentActions::openFileOrTell(const fs::path& path) {
  const QString sentence = nothingOpenedSentence(QString::fromStdString(path.string()));
  if (!opener_.openFile(path, tellLater(sentence))) tell_(sentence);
}

Opener::Failed AttachmentActions::tellLater(const QString& sentence) {
  // The desktop's opener may give up after these actions are gone.
  return [self = QPointer(this), sentence] {
    if (self) self->tell_(sentence);
  };
}

void AttachmentActions::copyLink(const kit::LedgerEvent::LinkAttachment& link) {
  copies_.next();
  clipboard_.setUrl(link.url);
}

void AttachmentActions::openWebLink(const QUrl& url) { openByRule(url); }

void AttachmentActions::askThenOpen(const QUrl& url) {
  // The row that asked may be released before the answer: only copies and a guarded pointer wait.
  confirm_(url, [self = QPointer(this), url](bool open) {
    if (open && self) self->openUrlOrTell(url);
  });
}

void AttachmentActions::openFile(const QString& path) { openFileOrTell(toPath(path)); }

void AttachmentActions::revealFile(const QString& path) { revealFileOrTell(toPath(path)); }

void AttachmentActions::revealFileOrTell(const fs::path& path) {
  const QString sentence = nothingOpenedSentence(QString::fromStdString(path.string()));
  if (!opener_.revealFile(path, tellLater(sentence))) tell_(sentence);
}

// Both marks are taken before the decode starts: the ticket reveals later copies made here, the
// change count those of other programs. If the count was 7 and is 8 when the decode ends, the
// picture is dropped.
void AttachmentActions::copyImage(const QString& path) {
  const kit::Generation::Ticket ticket = copies_.next();
  const Clipboard::Token asked = clipboard_.changeCount();
  kit::detach(this, [this, path, ticket, asked] { return copyDecodedImage(path, ticket, asked); });
}

// The path is taken by value because the coroutine goes on after the caller's string may be gone.
QCoro::Task<void> AttachmentActions::copyDecodedImage(QString path, kit::Generation::Ticket ticket,
                                                      Clipboard::Token asked) {
  const QPointer self(this);
  const QImage picture = co_await loadPicture(path);
  if (!self) co_return;
  // A later copy wins, here or in any other program, however long this decode took;
  // a picture that does not decode leaves whatever the clipboard holds.
  if (copies_.isCurrent(ticket) && !picture.isNull() && clipboard_.changeCount() == asked) {
    clipboard_.setImage(picture);
  }
  // Emitted for a dropped picture too, but not once this object is gone.
  Q_EMIT imageCopyEnded();
}

void AttachmentActions::tellWithDialog(const QString& sentence, QWidget* parent) {
  auto* box = new QMessageBox(parent ? parent : QApplication::activeWindow());
  // open() returns at once, so the box has to delete itself when it closes.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setIcon(QMessageBox::Warning);
  // Plain text: the address comes from outside; selectable, to be opened by hand.
  box->setTextFormat(Qt::PlainText);
  box->setText(sentence);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  box->setStandardButtons(QMessageBox::Ok);
  box->open();
}

void AttachmentActions::confirmWithDialog(const QUrl& url, std::function<void(bool)> answer, QWidget* parent) {
  auto* box = new QMessageBox(parent ? parent : QApplication::activeWindow());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setIcon(QMessageBox::Question);
  box->setTextFormat(Qt::PlainText);
  // One plain-text label: the URL comes from outside.
  box->setText(QStringLiteral("Open this link in another app?\n\n") + url.toString(QUrl::FullyEncoded));
  QPushButton* openButton = box->addButton(QStringLiteral("Open"), QMessageBox::AcceptRole);
  QPushButton* cancel = box->addButton(QMessageBox::Cancel);
  // Cancel is both the default and the escape button, so Return or Escape on a fresh box does not
  // open the link.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  // The clicked button is compared because the result code of finished() is not a standard button
  // value for a custom button such as Open.
  QObject::connect(box, &QMessageBox::finished, box, [box, openButton, answer = std::move(answer)] {
    if (answer) answer(box->clickedButton() == openButton);
  });
  box->open();
}

}  // namespace talvo::mac
