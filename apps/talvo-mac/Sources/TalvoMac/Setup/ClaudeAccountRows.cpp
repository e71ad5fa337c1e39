/*
 * Builds the small rows of the account views from labels, buttons and a progress bar. The widgets
 * are created without a parent, so the layout they are added to has to take them over. Rows that
 * combine a label with something else set an accessible name, so that they read as one. Only link
 * has behaviour: its click checks the URL, hands it to the Opener and reports when nothing took
 * it.
 */
#include "TalvoMac/Setup/ClaudeAccountRows.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>

#include "TalvoMac/Platform/Opener.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoStyle.h"

namespace talvo::mac::ClaudeAccountRows {

namespace {

QHBoxLayout* rowLayout(QWidget* row) {
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  return layout;
}

}  // namespace

// The accessible name joins both texts, as in "Plan, Pro". ClaudeAccountView also announces the
// account row by this name after a sign-in.
QWidget* labelled(const QString& label, const QString& value) {
  auto* row = new QWidget;
  auto* layout = rowLayout(row);
  layout->addWidget(new TalvoLabel(label, TextStyle::body));
  layout->addStretch(1);
  auto* valueLabel = new TalvoLabel(value, TextStyle::body, QFont::Normal, TalvoPalette::Role::text2);
  valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  valueLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  layout->addWidget(valueLabel);
  row->setAccessibleName(label + QStringLiteral(", ") + value);
  return row;
}

// The accessible name takes the link's text as it is now; a later setText does not reach it.
QWidget* labelledLink(const QString& label, QPushButton* link) {
  auto* row = new QWidget;
  auto* layout = rowLayout(row);
  layout->addWidget(new TalvoLabel(label, TextStyle::body));
  layout->addStretch(1);
  layout->addWidget(link);
  row->setAccessibleName(label + QStringLiteral(", ") + link->text());
  return row;
}

QWidget* callout(const QString& text) {
  auto* label = new TalvoLabel(text, TextStyle::callout, QFont::Normal, TalvoPalette::Role::text2);
  label->setWordWrap(true);
  return label;
}

// The label's minimum width is the text's own plus 2, capped at 300: a text 180 wide gets 182, one
// 450 wide gets 300 and wraps.
QWidget* busy(const QString& text) {
  auto* row = new QWidget;
  auto* layout = rowLayout(row);
  layout->addStretch(1);
  auto* spinner = new QProgressBar;
  spinner->setRange(0, 0);  // busy, no amount
  spinner->setTextVisible(false);
  spinner->setFixedSize(40, 6);
  layout->addWidget(spinner);
  auto* label = new TalvoLabel(text, TextStyle::callout);
  label->setWordWrap(true);
  // Wrapped labels between stretches shrink to their narrowest; keep a line's worth.
  label->setMinimumWidth(std::min(label->fontMetrics().horizontalAdvance(text) + 2, 300));
  layout->addWidget(label, 0);
  layout->addStretch(1);
  row->setAccessibleName(text);
  return row;
}

QWidget* trailing(QPushButton* button) {
  auto* row = new QWidget;
  auto* layout = rowLayout(row);
  layout->addStretch(1);
  layout->addWidget(button);
  return row;
}

QPushButton* link(const QString& title, const QUrl& url, Opener& opener,
                  std::function<void(const QString&)> nothingOpened) {
  auto* button = new QPushButton(title);
  setLinkAppearance(button);
  button->setToolTip(url.toString());
  // Held by address, so the opener has to outlive the button.
  Opener* target = &opener;
  QObject::connect(button, &QPushButton::clicked, button, [target, url, nothingOpened] {
    // Outside links open in the browser only when they are https, with a host.
    if (url.scheme() != QLatin1String("https") || linkRule(url) != LinkRule::open) return;
    if (nothingOpened) nothingOpened(QString());
    // Owns its copies, so a failure told after the button is gone still has its sentence.
    const auto tell = [nothingOpened, sentence = nothingOpenedSentence(url.toString())] {
      if (nothingOpened) nothingOpened(sentence);
    };
    if (!target->openUrl(url, tell)) tell();
  });
  return button;
}

}  // namespace talvo::mac::ClaudeAccountRows
