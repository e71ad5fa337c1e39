#pragma once
// The system clipboard. A concealed copy is marked for clipboard managers
// ("org.nspasteboard.ConcealedType", "x-kde-passwordManagerHint: secret") and
// can later be cleared only if nothing else was copied since and the
// clipboard still holds its text.
#include <cstdint>

#include <QImage>
#include <QObject>
#include <QString>
#include <QUrl>

class QImage;
class QMimeData;

namespace talvo::mac {

class Clipboard : public QObject {
  Q_OBJECT
 public:
  /// Identifies one write of ours.
  using Token = std::uint64_t;

  using QObject::QObject;
  ~Clipboard() override;

  virtual Token setText(const QString& text, bool concealed) = 0;
  /// A link, as a URL (text/uri-list) and as its text.
  virtual Token setUrl(const QUrl& url) = 0;
  /// A picture; a null image leaves the clipboard empty.
  virtual Token setImage(const QImage& image) = 0;
  /// Whether the clipboard still holds exactly that write: nothing, from us or
  /// anyone else, was copied after it, and its text is still there.
  virtual bool isStillOurs(Token token) const = 0;
  /// Moves on with every change of the clipboard, ours or another program's.
  virtual Token changeCount() const = 0;
  /// Empties the clipboard when it still holds that write; otherwise leaves it alone.
  void clearIfOurs(Token token);

 protected:
  virtual void clear() = 0;
};

class SystemClipboard final : public Clipboard {
  Q_OBJECT
 public:
  explicit SystemClipboard(QObject* parent = nullptr);

  Token setText(const QString& text, bool concealed) override;
  Token setUrl(const QUrl& url) override;
  Token setImage(const QImage& image) override;
  bool isStillOurs(Token token) const override;
  Token changeCount() const override { return changes_; }

 protected:
  void clear() override;

 private:
  Token write(QMimeData* data);

  Token changes_ = 0;
  Token ours_ = 0;
  // The text of our last write: a change the app never heard of still shows here.
  QString oursText_;
  bool writing_ = false;
};

}  // namespace talvo::mac
