#include "TalvoMac/Platform/Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace talvo::mac {

Clipboard::~Clipboard() = default;

void Clipboard::clearIfOurs(Token token) {
  if (isStillOurs(token)) clear();
}

SystemClipboard::SystemClipboard(QObject* parent) : Clipboard(parent) {
  // Any change not made by our own write moves the count on, so an older token stops matching.
  connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] {
    if (!writing_) ++changes_;
  });
}

Clipboard::Token SystemClipboard::write(QMimeData* data) {
  oursText_ = data->text();
  writing_ = true;
  QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
  writing_ = false;
  ours_ = ++changes_;
  return ours_;
}

Clipboard::Token SystemClipboard::setText(const QString& text, bool concealed) {
  auto* data = new QMimeData;
  data->setText(text);
  if (concealed) {
    data->setData(QStringLiteral("org.nspasteboard.ConcealedType"), QByteArray());
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
  }
  return write(data);
}

Clipboard::Token SystemClipboard::setUrl(const QUrl& url) {
  auto* data = new QMimeData;
  data->setUrls({url});
  data->setText(url.toString());
  return write(data);
}

Clipboard::Token SystemClipboard::setImage(const QImage& image) {
  auto* data = new QMimeData;
  if (!image.isNull()) data->setImageData(image);
  return write(data);
}

bool SystemClipboard::isStillOurs(Token token) const {
  // The counter alone misses another program's copy when no change notice
  // reached us (a window in the background, some clipboard managers).
  return token == changes_ && token == ours_ && QGuiApplication::clipboard()->text() == oursText_;
}

void SystemClipboard::clear() {
  writing_ = true;
  QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
  writing_ = false;
  ++changes_;
}

}  // namespace talvo::mac
