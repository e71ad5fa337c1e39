#pragma once
// Small row builders shared by the Claude Code account views.
#include <functional>

#include <QString>
#include <QUrl>

class QWidget;
class QPushButton;

namespace talvo::mac {

class Opener;

namespace ClaudeAccountRows {

/// "Label" on the leading edge, the value in the secondary colour on the
/// trailing edge; read as one element ("Label, value").
QWidget* labelled(const QString& label, const QString& value);
/// A label and a link on the trailing edge, read as one element.
QWidget* labelledLink(const QString& label, QPushButton* link);
/// Callout text in the secondary colour, wrapped.
QWidget* callout(const QString& text);
/// A small busy indicator and callout text, centred, read as one element.
QWidget* busy(const QString& text);
/// A flexible space and the button.
QWidget* trailing(QPushButton* button);
/// A flat button that opens `url` (https only) through the opener.
/// `nothingOpened` hears an empty text as each click begins, and the sentence
/// when nothing took the link, then or later.
QPushButton* link(const QString& title, const QUrl& url, Opener& opener,
                  std::function<void(const QString&)> nothingOpened);

}  // namespace ClaudeAccountRows
}  // namespace talvo::mac
