/*
 * Keeps the clipboard in memory. Each change replaces text, URL and image together and raises the
 * change count, whose new value the setters return as the token.
 */
#include "TalvoMacTestSupport/Platform/FakeClipboard.h"

namespace talvo::mac {

Clipboard::Token FakeClipboard::setText(const QString& newText, bool isConcealed) {
  text = newText;
  url = QUrl();
  image = QImage();
  concealed = isConcealed;
  return ++changes_;
}

Clipboard::Token FakeClipboard::setUrl(const QUrl& newUrl) {
  url = newUrl;
  text = newUrl.toString();
  image = QImage();
  concealed = false;
  return ++changes_;
}

Clipboard::Token FakeClipboard::setImage(const QImage& newImage) {
  text.clear();
  url = QUrl();
  image = newImage;
  concealed = false;
  return ++changes_;
}

// Acts as another program's copy: the count moves on but no token is returned, so earlier tokens
// no longer match it.
void FakeClipboard::copyElsewhere(const QString& other) {
  text = other;
  url = QUrl();
  image = QImage();
  concealed = false;
  ++changes_;
}

void FakeClipboard::clear() {
  text.clear();
  url = QUrl();
  image = QImage();
  concealed = false;
  ++changes_;
}

}  // namespace talvo::mac
