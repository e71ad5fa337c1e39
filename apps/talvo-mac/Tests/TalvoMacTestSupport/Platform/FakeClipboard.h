/*
 * Keeps the clipboard as plain fields and uses the change count as the token for ownership checks.
 */
#pragma once
#include "TalvoMac/Platform/Clipboard.h"

namespace talvo::mac {

class FakeClipboard final : public Clipboard {
  Q_OBJECT
 public:
  using Clipboard::Clipboard;

  Token setText(const QString& text, bool concealed) override;
  Token setUrl(const QUrl& url) override;
  Token setImage(const QImage& image) override;
  // A matching token is not enough: with empty text this is false, even while `url` or `image`
  // holds something.
  bool isStillOurs(Token token) const override { return token == changes_ && !text.isEmpty(); }
  Token changeCount() const override { return changes_; }
  /// Another program copied something.
  void copyElsewhere(const QString& other);

  QString text;
  QUrl url;
  QImage image;
  bool concealed = false;

 protected:
  void clear() override;

 private:
  Token changes_ = 0;
};

}  // namespace talvo::mac
