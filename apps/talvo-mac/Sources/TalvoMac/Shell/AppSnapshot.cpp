/*
 * Turns an environment request into a delayed grab of one window, encoded as PNG in memory and
 * then written out. The timer's callback hands the application's top-level widgets to take(),
 * which picks one and draws it. The Outcome that comes back decides both what is printed and
 * whether the event loop ends.
 */
#include "TalvoMac/Shell/AppSnapshot.h"

#include <cstdio>

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QMainWindow>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

namespace talvo::mac::AppSnapshot {

namespace {

QString describe(const QList<QWidget*>& windows) {
  QStringList entries;
  for (const QWidget* window : windows) {
    entries << QStringLiteral("%1(\"%2\")").arg(QString::fromLatin1(window->metaObject()->className()),
                                                 window->windowTitle());
  }
  return QLatin1Char('[') + entries.join(QStringLiteral(", ")) + QLatin1Char(']');
}

}  // namespace

// The title pass runs over the whole list before the type pass starts, so a later window with the
// right title beats an earlier QMainWindow. Visibility is not checked.
QWidget* pickWindow(const QList<QWidget*>& windows) {
  for (QWidget* window : windows) {
    if (window->isWindow() && window->windowTitle() == QStringLiteral("Talvo")) return window;
  }
  for (QWidget* window : windows) {
    if (qobject_cast<QMainWindow*>(window)) return window;
  }
  return nullptr;
}

Outcome take(const QList<QWidget*>& windows, const QString& path) {
  QWidget* window = pickWindow(windows);
  const QPixmap picture = window ? window->grab() : QPixmap();
  // Covers both no picked window and an empty grab. The missing exit code is what keeps the app
  // running.
  if (picture.isNull()) return {std::nullopt, QStringLiteral("snapshot: no window in ") + describe(windows) + QLatin1Char('\n')};

  const auto failed = [&path](const QString& reason) {
    return Outcome{1, QStringLiteral("snapshot: could not write %1: %2\n").arg(path, reason)};
  };
  // Encoded in memory first, so an encoding failure leaves a file already at the path untouched;
  // only the open below truncates it.
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  if (!writer.write(picture.toImage())) return failed(writer.errorString());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return failed(file.errorString());
  // The flush pushes out buffered bytes, so a write error such as a full disk shows here. The
  // reason is read before close() and remove(), which can replace it.
  if (file.write(png) != png.size() || !file.flush()) {
    const QString reason = file.errorString();
    file.close();
    file.remove();
    return failed(reason);
  }
  file.close();
  return {0, QString()};
}

void scheduleFromEnvironment() {
  if (!qEnvironmentVariableIsSet(variable)) return;
  const QString path = qEnvironmentVariable(variable);
  QTimer::singleShot(delay, qApp, [path] {
    const Outcome outcome = take(QApplication::topLevelWidgets(), path);
    if (!outcome.message.isEmpty()) {
      const QByteArray text = outcome.message.toUtf8();
      std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stderr);
      std::fflush(stderr);
    }
    // Tests for presence, not for non-zero: a status of 0 quits too.
    if (outcome.exitCode) QCoreApplication::exit(*outcome.exitCode);
  });
}

}  // namespace talvo::mac::AppSnapshot
